/*
 * Checks a parsed signed-data blob in two stages: the message functions test the signature over
 * the message, then WinVerifyTrust judges the signer. For an entry already marked verified, a
 * cached certificate can answer before either stage. The decoded SignerInfo, the in-memory store
 * of the message's certificates and the array of store handles must outlive the WinVerifyTrust
 * calls that point at them. Judge turns the provider's result into status flags and needs the
 * trust state open, so it runs before CloseTrustState.
 */
#include "validation/platform/EmbeddedSigner.h"

#include <wintrust.h>
#include <softpub.h>

#include <memory>
#include <new>

#include "validation/core/DerReader.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CertificateNames.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns true when the signer is in the cache, even if its names were not copied; *named carries
// that second answer and is left alone on a miss.
bool NamesFromCache(const TrustApiTable& api, CatalogCache* cache, ValidationEntry* entry, bool* named)
{
    CertificateRecord* record = FindCachedCertificate(cache, entry->signerKey);
    if (!record)
        return false;
    *named = CopySignerNames(record, FormatCertificateName, const_cast<TrustApiTable*>(&api), entry->signerSubject,
                             entry->signerIssuer);
    ReleaseRecord(record);
    return true;
}

// The first SignerInfo of the set, header included.
bool FirstSignerInfo(const ParsedSignedData& parsed, const uint8_t** data, uint64_t* length)
{
    DerHeader header;
    if (!parsed.signerInfos.data || ReadDerHeader(parsed.signerInfos.data, parsed.signerInfos.length, &header) != 0)
        return false;
    // An indefinite header gives no size, so the end-of-contents mark is searched for instead. A
    // total of 0 or one past the set is refused, which keeps the returned length within the set's
    // bytes.
    uint64_t total = header.totalLength;
    if (header.indefinite && !FindEndOfContents(parsed.signerInfos.data, parsed.signerInfos.length, &total))
        return false;
    if (total == 0 || total > parsed.signerInfos.length)
        return false;
    *data = parsed.signerInfos.data;
    *length = total;
    return true;
}

// S_OK and the group after it set the flags afresh and go on to AcceptExaminedSigner; the other
// cases return early. An expired certificate, for example, clears the flags to 0 and leaves
// acceptance to the examination, while an unlisted result leaves the flags as they were.
void Judge(const TrustApiTable& api, LONG result, HANDLE state, ValidationEntry* entry, uint32_t options,
           CatalogCache* cache)
{
    switch (static_cast<HRESULT>(result)) {
    case S_OK:
        entry->statusFlags = kStatusChainTrusted;
        break;
    case CRYPT_E_SECURITY_SETTINGS:
    case TRUST_E_TIME_STAMP:
    case CERT_E_EXPIRED:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_REVOKED:
    case CERT_E_REVOCATION_FAILURE:
    case CERT_E_WRONG_USAGE:
        entry->statusFlags = 0;
        break;
    case TRUST_E_SYSTEM_ERROR:
        if (options & kOptionStrict) {
            MarkNotTrusted(entry->statusFlags);
        } else {
            entry->statusFlags |= kStatusSystemError;
            MarkPrivilegeUndetermined(*entry);
        }
        return;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_EXPLICIT_DISTRUST:
        entry->statusFlags = kStatusNotTrusted;
        return;
    default:
        Trace(TraceLevel::Info, L"embedded signer: not judged (0x%08X)", static_cast<unsigned>(result));
        return;
    }
    AcceptExaminedSigner(api, state, entry, cache);
}

struct Store {
    explicit Store(const TrustApiTable& api) : api(api) {}
    // The force flag frees the store's certificates even while contexts are held, so no context
    // from it may be used after this.
    ~Store()
    {
        if (handle)
            api.CertCloseStore(handle, CERT_CLOSE_STORE_FORCE_FLAG);
    }
    const TrustApiTable& api;
    HCERTSTORE handle = nullptr;
};

}  // namespace

BOOL VerifyEmbeddedSigner(const TrustApiTable& api, ParsedSignedData* parsed, ValidationEntry* entry,
                          uint32_t options, CatalogCache* cache)
{
    bool named = false;
    if ((entry->statusFlags & kStatusVerified) && cache && NamesFromCache(api, cache, entry, &named))
        return named ? TRUE : FALSE;

    const uint8_t* signerInfo = nullptr;
    uint64_t signerInfoLength = 0;
    CertificateList* certificates = nullptr;
    CertificateList borrowed;
    if (!parsed || !FirstSignerInfo(*parsed, &signerInfo, &signerInfoLength) ||
        GetCertificateList(parsed, false, &borrowed) != 0)
        return FALSE;
    certificates = &borrowed;

    CryptMessageApi& messages = CryptMessages();
    if (!messages.CryptVerifyMessageSignature && !messages.Load())
        return FALSE;
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEncodings;
    DWORD decoded = 0;
    DWORD blobSize = static_cast<DWORD>(parsed->blob.length);
    // Signer index 0 in both calls matches the first SignerInfo taken above. The first call asks
    // for the content size, and 0 is refused; the second takes no output and just checks the
    // signature.
    if (!messages.CryptVerifyMessageSignature(&para, 0, parsed->blob.data, blobSize, nullptr, &decoded, nullptr) ||
        decoded == 0 ||
        !messages.CryptVerifyMessageSignature(&para, 0, parsed->blob.data, blobSize, nullptr, nullptr, nullptr)) {
        Trace(TraceLevel::Info, L"embedded signer: message signature does not hold (%u)", GetLastError());
        return FALSE;
    }

    CMSG_SIGNER_INFO* decodedSigner = nullptr;
    DWORD decodedSize = 0;
    if (!messages.CryptDecodeObjectEx(kEncodings, PKCS7_SIGNER_INFO, signerInfo, static_cast<DWORD>(signerInfoLength),
                                      CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NOCOPY_FLAG, nullptr, &decodedSigner,
                                      &decodedSize)) {
        Trace(TraceLevel::Info, L"embedded signer: SignerInfo not decoded (%u)", GetLastError());
        return FALSE;
    }
    // The allocating decode returns a LocalAlloc block, hence LocalFree. With the no-copy flag the
    // structure can point into the blob's own bytes, so the blob must stay in place while it is
    // used.
    std::unique_ptr<CMSG_SIGNER_INFO, decltype(&LocalFree)> signerOwner(decodedSigner, &LocalFree);

    Store message(api);
    message.handle = api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!message.handle)
        return FALSE;
    for (CertificateNode* node = certificates->first; node; node = node->next) {
        // CERT_STORE_ADD_ALWAYS does not look for an equal certificate, so a message that repeats
        // one does not fail here.
        if (!messages.CertAddEncodedCertificateToStore(message.handle, X509_ASN_ENCODING, node->der,
                                                       static_cast<DWORD>(node->size), CERT_STORE_ADD_ALWAYS,
                                                       nullptr))
            return FALSE;
    }

    // This call just counts; the one below fills the slots after the message's own store.
    uint32_t privileged = GetPrivilegedStores(nullptr, 0);
    std::unique_ptr<HCERTSTORE[]> stores(new (std::nothrow) HCERTSTORE[1 + privileged]);
    if (!stores)
        return FALSE;
    stores[0] = message.handle;
    privileged = GetPrivilegedStores(stores.get() + 1, privileged);

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    // Runs at most twice. With 3 privileged stores the first attempt offers 4 stores; if it ends
    // in TRUST_E_CERT_SIGNATURE, the second offers the message's store alone and its result is
    // judged whatever it is.
    for (int attempt = 0;; ++attempt) {
        WINTRUST_SGNR_INFO signerChoice{};
        signerChoice.cbStruct = sizeof signerChoice;
        signerChoice.psSignerInfo = decodedSigner;
        signerChoice.chStores = attempt == 0 ? 1 + privileged : 1;
        signerChoice.pahStores = stores.get();
        WINTRUST_DATA data;
        InitTrustData(&data);
        data.dwUnionChoice = WTD_CHOICE_SIGNER;
        data.pSgnr = &signerChoice;
        SetRevocationChecks(&data, options);
        LONG result = api.WinVerifyTrust(noWindow, &action, &data);
        entry->trustResult = result;
        bool retry = result == TRUST_E_CERT_SIGNATURE && attempt == 0;
        if (!retry)
            Judge(api, result, data.hWVTStateData, entry, options, cache);
        CloseTrustState(api, &action, &data);
        if (!retry)
            return TRUE;
    }
}

}  // namespace validation
