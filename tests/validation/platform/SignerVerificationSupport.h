// A scripted trust provider for the signer tests: WinVerifyTrust answers a chosen result and
// leaves a trust state whose provider data holds chains of real certificate contexts, so every
// outcome row can be shown without a file Windows judges that way.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <memory>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/platform/TrustApiTable.h"

namespace validation::testing {

// A certificate context of its own over DER bytes.
struct Certificate {
    explicit Certificate(const Bytes& der)
        : context(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())))
    {
    }
    ~Certificate()
    {
        if (context)
            CertFreeCertificateContext(context);
    }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    Bytes Element() const
    {
        DWORD size = 0;
        CertSerializeCertificateStoreElement(context, 0, nullptr, &size);
        Bytes element(size);
        CertSerializeCertificateStoreElement(context, 0, element.data(), &size);
        return element;
    }
    Bytes Md5() const
    {
        Bytes digest(16);
        DWORD size = 16;
        CryptHashCertificate(0, CALG_MD5, 0, context->pbCertEncoded, context->cbCertEncoded, digest.data(), &size);
        return digest;
    }

    PCCERT_CONTEXT context;
};

struct ScriptedTrust {
    LONG result = 0;
    std::vector<LONG> results;  // when given, one answer per verify call and `result` after them
    bool leaveState = true;
    bool noProviderData = false;
    std::vector<std::vector<PCCERT_CONTEXT>> chains;  // one per signer, signer first

    // What the library asked for.
    unsigned verifyCalls = 0;
    unsigned closeCalls = 0;
    WINTRUST_DATA seen{};
    WINTRUST_FILE_INFO seenFile{};
    std::vector<DWORD> seenStoreCounts;  // additional stores of each certificate or signer call
    GUID seenAction{};

    // The provider data the state points at.
    CRYPT_PROVIDER_DATA provider{};
    std::vector<CRYPT_PROVIDER_SGNR> signers;
    std::vector<std::vector<CRYPT_PROVIDER_CERT>> certs;
};

inline ScriptedTrust*& Script()
{
    static ScriptedTrust* script = nullptr;
    return script;
}

inline LONG WINAPI ScriptedWinVerifyTrust(HWND, GUID* action, LPVOID raw)
{
    ScriptedTrust& s = *Script();
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        ++s.closeCalls;
        data->hWVTStateData = nullptr;
        return 0;
    }
    ++s.verifyCalls;
    s.seen = *data;
    s.seenAction = *action;
    if (data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile)
        s.seenFile = *data->pFile;
    if (data->dwUnionChoice == WTD_CHOICE_CERT && data->pCert)
        s.seenStoreCounts.push_back(data->pCert->chStores);
    if (data->dwUnionChoice == WTD_CHOICE_SIGNER && data->pSgnr)
        s.seenStoreCounts.push_back(data->pSgnr->chStores);
    s.signers.assign(s.chains.size(), CRYPT_PROVIDER_SGNR{});
    s.certs.assign(s.chains.size(), {});
    for (size_t i = 0; i < s.chains.size(); ++i) {
        for (PCCERT_CONTEXT c : s.chains[i]) {
            CRYPT_PROVIDER_CERT cert{};
            cert.cbStruct = sizeof cert;
            cert.pCert = c;
            s.certs[i].push_back(cert);
        }
        s.signers[i].cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
        s.signers[i].csCertChain = static_cast<DWORD>(s.certs[i].size());
        s.signers[i].pasCertChain = s.certs[i].data();
    }
    s.provider.csSigners = static_cast<DWORD>(s.signers.size());
    s.provider.pasSigners = s.signers.data();
    data->hWVTStateData = s.leaveState ? reinterpret_cast<HANDLE>(&s.provider) : nullptr;
    return s.verifyCalls <= s.results.size() ? s.results[s.verifyCalls - 1] : s.result;
}

inline CRYPT_PROVIDER_DATA* WINAPI ScriptedProvData(HANDLE state)
{
    return Script()->noProviderData ? nullptr : reinterpret_cast<CRYPT_PROVIDER_DATA*>(state);
}

inline CRYPT_PROVIDER_SGNR* WINAPI ScriptedSigner(CRYPT_PROVIDER_DATA* data, DWORD index, BOOL counter, DWORD)
{
    return !counter && index < data->csSigners ? &data->pasSigners[index] : nullptr;
}

inline CRYPT_PROVIDER_CERT* WINAPI ScriptedCert(CRYPT_PROVIDER_SGNR* signer, DWORD index)
{
    return index < signer->csCertChain ? &signer->pasCertChain[index] : nullptr;
}

// The real table with the trust provider replaced by the script.
inline TrustApiTable ScriptedTable(const TrustApiTable& real)
{
    TrustApiTable table = real;
    table.WinVerifyTrust = ScriptedWinVerifyTrust;
    table.WTHelperProvDataFromStateData = ScriptedProvData;
    table.WTHelperGetProvSignerFromChain = ScriptedSigner;
    table.WTHelperGetProvCertFromChain = ScriptedCert;
    return table;
}

}  // namespace validation::testing
