// A catalog of the tests' own, made at run time: a certificate trust list naming one file's catalog
// hash, as the catalog databases keep them, in DER written here and signed by the build's signer
// through CryptoAPI; and its installation into the prefix's catalog database for one test.
#pragma once

#include <windows.h>

#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"

namespace validation::testing {

constexpr char kCatalogList[] = "1.3.6.1.4.1.311.12.1.1";
constexpr char kCatalogListMember[] = "1.3.6.1.4.1.311.12.1.2";

// A catalog of the test's own: a certificate trust list naming one file's catalog hash, as the
// catalog databases keep them, in DER written here and signed by the build's signer.
inline Bytes Oid(const char* dotted)
{
    std::vector<uint32_t> arcs;
    for (const char* p = dotted; *p;) {
        arcs.push_back(static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == '.')
            ++p;
    }
    Bytes body{static_cast<uint8_t>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        Bytes arc{static_cast<uint8_t>(arcs[i] & 0x7F)};
        for (uint32_t v = arcs[i] >> 7; v; v >>= 7)
            arc.insert(arc.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
        body.insert(body.end(), arc.begin(), arc.end());
    }
    return Der(0x06, body);
}

inline Bytes Attribute(const char* type, const Bytes& value)
{
    return Der(0x30, Cat({Oid(type), Der(0x31, value)}));
}

inline Bytes CatalogList(const Bytes& hash, const std::wstring& tag)
{
    Bytes guid;
    for (wchar_t unit : std::wstring(L"{C689AAB8-8E78-11D0-8C47-00C04FC295EE}")) {
        guid.push_back(static_cast<uint8_t>(unit >> 8));
        guid.push_back(static_cast<uint8_t>(unit));
    }
    Bytes memberInfo = Der(0x30, Cat({Der(0x1E, guid), Der(0x02, {0x02, 0x00})}));
    Bytes indirectData = Der(0x30, Cat({Der(0x30, Cat({Oid(SPC_PE_IMAGE_DATA_OBJID), Der(0x30, {0x03, 0x01, 0x00})})),
                                        Der(0x30, Cat({Der(0x30, Cat({Oid(szOID_OIWSEC_sha1), {0x05, 0x00}})),
                                                       Der(0x04, hash)}))}));
    Bytes identifier;
    for (wchar_t unit : tag + L'\0') {
        identifier.push_back(static_cast<uint8_t>(unit));
        identifier.push_back(static_cast<uint8_t>(unit >> 8));
    }
    Bytes entry = Der(0x30, Cat({Der(0x04, identifier),
                                 Der(0x31, Cat({Attribute(CAT_MEMBERINFO_OBJID, memberInfo),
                                                Attribute(SPC_INDIRECT_DATA_OBJID, indirectData)}))}));
    std::string now = "261227000000Z";
    return Der(0x30, Cat({Der(0x30, Oid(kCatalogList)), Der(0x04, Bytes(16, 0x51)),
                          Der(0x17, Bytes(now.begin(), now.end())),
                          Der(0x30, Cat({Oid(kCatalogListMember), {0x05, 0x00}})), Der(0x30, entry)}));
}

// The list as the content of a signed message of the build's signer; empty, with the step that
// failed in `failure`, when it cannot be made.
inline Bytes SignCatalogList(const Bytes& list, std::string* failure)
{
    auto failed = [failure](const char* step) {
        *failure = std::string(step) + " " + std::to_string(GetLastError());
    };
    Bytes pfx = ReadWholeFile(FixturePath(L"signer.pfx"));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, L"", 0);
    if (!store) {
        failed("PFXImportCertStore");
        return {};
    }
    Bytes signedList;
    PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL freeKey = FALSE;
    if (!certificate || !CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &key, &keySpec, &freeKey)) {
        failed("CryptAcquireCertificatePrivateKey");
    } else {
        // Wine names another key type for an imported key; the key it holds is the exchange key.
        HCRYPTKEY exchange = 0;
        if (CryptGetUserKey(key, AT_KEYEXCHANGE, &exchange)) {
            keySpec = AT_KEYEXCHANGE;
            CryptDestroyKey(exchange);
        }
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = certificate->pCertInfo;
        signer.hCryptProv = key;
        signer.dwKeySpec = keySpec;
        signer.HashAlgorithm.pszObjId = const_cast<char*>(szOID_OIWSEC_sha1);
        CERT_BLOB encoded{certificate->cbCertEncoded, certificate->pbCertEncoded};
        CMSG_SIGNED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.cSigners = 1;
        info.rgSigners = &signer;
        info.cCertEncoded = 1;
        info.rgCertEncoded = &encoded;
        HCRYPTMSG message = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info,
                                                 const_cast<char*>(szOID_CTL), nullptr);
        DWORD size = 0;
        if (message && CryptMsgUpdate(message, list.data(), static_cast<DWORD>(list.size()), TRUE) &&
            CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
            signedList.resize(size);
            if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, signedList.data(), &size))
                signedList.clear();
            signedList.resize(size);
        } else {
            failed("CryptMsg");
        }
        if (message)
            CryptMsgClose(message);
        if (freeKey)
            CryptReleaseContext(key, 0);
    }
    if (certificate)
        CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    return signedList;
}


// The member tag of a hash: upper-case hexadecimal.
inline std::wstring MemberTagOf(const Bytes& hash)
{
    std::wstring tag;
    for (uint8_t byte : hash) {
        wchar_t pair[3];
        swprintf(pair, 3, L"%02X", byte);
        tag += pair;
    }
    return tag;
}

// A signed catalog of one hash, added to the catalog database's generic subsystem and removed
// again at the end.
class InstalledCatalog {
public:
    explicit InstalledCatalog(const Bytes& hash)
    {
        Bytes catalog = SignCatalogList(CatalogList(hash, MemberTagOf(hash)), &failure);
        if (catalog.empty())
            return;
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, L"qk", 0, name);
        source_ = name;
        WriteWholeFile(source_, catalog);
        static const GUID kGeneric = {0x127D0A1D, 0x4EF2, 0x11D1, {0x86, 0x08, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
        if (!CryptCATAdminAcquireContext(&admin_, &kGeneric, 0)) {
            failure = "CryptCATAdminAcquireContext " + std::to_string(GetLastError());
            return;
        }
        baseName_ = L"qel-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L".cat";
        HCATINFO added = CryptCATAdminAddCatalog(admin_, const_cast<wchar_t*>(source_.c_str()),
                                                 const_cast<wchar_t*>(baseName_.c_str()), 0);
        if (!added) {
            failure = "CryptCATAdminAddCatalog " + std::to_string(GetLastError());
            return;
        }
        CATALOG_INFO info{};
        info.cbStruct = sizeof info;
        if (CryptCATCatalogInfoFromContext(added, &info, 0))
            path = info.wszCatalogFile;
        CryptCATAdminReleaseCatalogContext(admin_, added, 0);
    }
    ~InstalledCatalog()
    {
        if (!path.empty() && !CryptCATAdminRemoveCatalog(admin_, baseName_.c_str(), 0))
            DeleteFileW(path.c_str());
        if (admin_)
            CryptCATAdminReleaseContext(admin_, 0);
        if (!source_.empty())
            DeleteFileW(source_.c_str());
    }
    InstalledCatalog(const InstalledCatalog&) = delete;
    InstalledCatalog& operator=(const InstalledCatalog&) = delete;

    bool Installed() const { return !path.empty(); }

    std::wstring path;     // inside the catalog database
    std::string failure;  // the step that failed, when not installed

private:
    HCATADMIN admin_ = nullptr;
    std::wstring baseName_;
    std::wstring source_;
};

}  // namespace validation::testing
