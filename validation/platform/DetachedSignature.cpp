/*
 * Checks a detached PKCS #7 signature in two stages: CRYPT32 verifies the message over the
 * caller's parts and hands out the signer's certificate, then the engine judges that certificate
 * in a one-entry results record. On older Windows a provider is picked first and lives until the
 * message check returns. The signer context passes from the first stage to the second, which must
 * free it whether or not the judgement can be made.
 */
#include "validation/platform/DetachedSignature.h"

#include <wintrust.h>

#include <cstring>
#include <memory>
#include <new>

#include "validation/core/ValidationRecords.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CertificateVerification.h"
#include "validation/platform/OsVersion.h"

namespace validation {
namespace {

constexpr uint32_t kFirstVersionWithoutProvider = 6000;
constexpr DWORD kVerifyOnlySilent = CRYPT_VERIFYCONTEXT | CRYPT_SILENT;
constexpr char kBaseProvider[] = "Microsoft Base Cryptographic Provider v1.0";

struct Provider {
    ~Provider()
    {
        if (handle)
            CryptReleaseContext(handle, 0);
    }
    HCRYPTPROV handle = 0;
};

// Before 6.0 the signature is checked with the default full RSA provider; the base provider
// cannot check the digests in use, so it gives no usable answer. 0 when `provider` may be used.
DWORD ChooseProvider(Provider* provider)
{
    uint32_t version = GetOsVersionCode(nullptr, nullptr, nullptr);
    // An unknown version counts as a new one: the handle stays 0 and CryptoAPI picks its own
    // provider.
    if (version == 0 || version >= kFirstVersionWithoutProvider)
        return 0;
    if (!CryptAcquireContextW(&provider->handle, nullptr, nullptr, PROV_RSA_FULL, kVerifyOnlySilent)) {
        provider->handle = 0;
        DWORD error = GetLastError();
        // NTE_BAD_FLAGS becomes TRUST_E_FAIL, the code for which VerifyDetachedSignature zeroes
        // its outputs; other acquisition errors leave them untouched.
        return error == static_cast<DWORD>(NTE_BAD_FLAGS) ? static_cast<DWORD>(TRUST_E_FAIL) : error;
    }
    char name[200] = {};
    // One byte is held back so the zeroed buffer stays terminated for the comparison.
    DWORD size = sizeof name - 1;
    if (!CryptGetProvParam(provider->handle, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0) ||
        lstrcmpiA(name, kBaseProvider) == 0) {
        Trace(TraceLevel::Info, L"detached signature: no provider that can check it");
        return static_cast<DWORD>(TRUST_E_FAIL);
    }
    return 0;
}

}  // namespace

DWORD VerifyDetachedMessage(DWORD partCount, const BYTE* const* parts, const DWORD* partSizes, DWORD blobSize,
                            const BYTE* blob, PCCERT_CONTEXT* signer, bool* noProvider)
{
    *signer = nullptr;
    if (noProvider)
        *noProvider = false;
    if (partCount == 0 || !parts || !partSizes || !blob)
        return ERROR_INVALID_PARAMETER;
    CryptMessageApi& messages = CryptMessages();
    if (!messages.CryptVerifyDetachedMessageSignature && !messages.Load())
        return messages.LastError() ? messages.LastError() : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    Provider provider;
    if (DWORD refused = ChooseProvider(&provider)) {
        if (noProvider)
            *noProvider = true;
        return refused;
    }
    // The zeroed fields leave the signer lookup to CRYPT32's default, which takes the certificate
    // from the message itself; index 0 in the call below is the first signer.
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.hCryptProv = provider.handle;
    if (!messages.CryptVerifyDetachedMessageSignature(&para, 0, blob, blobSize, partCount,
                                                      const_cast<const BYTE**>(parts),
                                                      const_cast<DWORD*>(partSizes), signer)) {
        // Read before the trace, which could change it. A zero error still becomes a failure code
        // at the return, so a failed check cannot look like success.
        DWORD error = GetLastError();
        *signer = nullptr;
        Trace(TraceLevel::Info, L"detached signature: does not hold (0x%08X)", static_cast<unsigned>(error));
        return error ? error : static_cast<DWORD>(TRUST_E_FAIL);
    }
    if (!*signer)
        return static_cast<DWORD>(TRUST_E_NO_SIGNER_CERT);
    return 0;
}

DWORD VerifyDetachedSignature(const TrustApiTable& api, DWORD partCount, const BYTE* const* parts,
                              const DWORD* partSizes, DWORD blobSize, const BYTE* blob, uint32_t* outStatus,
                              uint32_t* outPrivileges, CatalogCache* cache)
{
    if (!outStatus || !outPrivileges)
        return ERROR_INVALID_PARAMETER;
    PCCERT_CONTEXT signer = nullptr;
    bool noProvider = false;
    if (DWORD refused = VerifyDetachedMessage(partCount, parts, partSizes, blobSize, blob, &signer, &noProvider)) {
        // TRUST_E_FAIL can also come from a signature that does not hold, so the flag is needed to
        // tell the two apart; in that other case the outputs stay as they were.
        if (noProvider && refused == static_cast<DWORD>(TRUST_E_FAIL)) {
            *outStatus = 0;
            *outPrivileges = 0;
        }
        return refused;
    }
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[kSingleEntryRecordSize]());
    if (!record) {
        api.CertFreeCertificateContext(signer);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* header = reinterpret_cast<ValidationResultsHeader*>(record.get());
    BOOL accepted = VerifyCertificateRecord(api, signer, kSingleEntryRecordSize, header, cache);
    api.CertFreeCertificateContext(signer);
    // An undetermined certificate passes here too, so a caller must read `outStatus` and not take
    // a return of 0 alone as a good verdict.
    if (!accepted)
        return static_cast<DWORD>(TRUST_E_FAIL);
    *outStatus = header->statusFlags;
    *outPrivileges = ResultsEntries(header)->privilegeMask;
    return 0;
}

}  // namespace validation
