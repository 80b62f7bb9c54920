/*
 * Decides whether a file is signed by an accepted publisher, and supplies the narrower signature
 * check that the trusted list itself must pass. The message and certificate store embedded in the
 * file are opened once; each signer is then tested on serial number, name, time stamp, certificate
 * chain and root before the trust provider verifies the file. A process-wide list replaces the
 * caller's lists once it is loaded; until then the caller's lists are tried first. A cabinet that
 * fails may bring a new list and gets a second try. Most failures surface as a plain false,
 * including running out of memory while signers are checked.
 */
#include "moduletrust/SignerCheck.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/CabExtractor.h"
#include "moduletrust/FileTrust.h"
#include "moduletrust/TrustHandles.h"
#include "moduletrust/TrustedList.h"

#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ModuleTrust {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Chain building uses cached data instead of fetching over the network. The second flag is what
// fills the lower quality contexts that FindPinnedRootAnyContext walks; without it that loop would
// have nothing to look at.
constexpr DWORD kChainFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS;
constexpr DWORD kVerifyFlags =
    WTD_NO_POLICY_USAGE_FLAG | WTD_REVOCATION_CHECK_NONE | WTD_HASH_ONLY_FLAG | WTD_CACHE_ONLY_URL_RETRIEVAL;

// The comparison is ordinal, so the result does not change with the user's locale. The length -1
// means both strings must be null-terminated.
bool EqualsNoCase(const wchar_t* a, const wchar_t* b)
{
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

bool InList(const wchar_t* const* list, const wchar_t* text)
{
    for (; *list; ++list)
        if (EqualsNoCase(*list, text)) return true;
    return false;
}

// A CryptMsgGetParam value in a buffer of its own size.
bool GetMessageParam(HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE>& out)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size) || size == 0) return false;
    out.resize(size);
    if (!CryptMsgGetParam(message, type, index, out.data(), &size)) return false;
    out.resize(size);
    return true;
}

// Store and message come from one query and belong together: a signer read from the message is
// looked up in the store. Members are destroyed in reverse order, so the message is closed before
// the store.
struct EmbeddedSignature {
    UniqueCertStore store;
    UniqueCryptMsg message;
    DWORD signerCount = 0;
};

bool OpenEmbeddedSignature(const wchar_t* path, EmbeddedSignature& signature)
{
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store,
                          &message, nullptr))
        return false;
    // Ownership passes to the wrappers before the signer count is read, so a failure there still
    // closes both handles.
    signature.store.Reset(store);
    signature.message.Reset(message);
    DWORD size = sizeof(signature.signerCount);
    return CryptMsgGetParam(message, CMSG_SIGNER_COUNT_PARAM, 0, &signature.signerCount, &size) != FALSE;
}

// The signer's certificate, found in the message's store by issuer and serial number.
UniqueCertContext FindSignerCertificate(HCERTSTORE store, const CMSG_SIGNER_INFO& signer)
{
    CERT_INFO identity{};
    identity.Issuer = signer.Issuer;
    identity.SerialNumber = signer.SerialNumber;
    return UniqueCertContext(CertGetSubjectCertificateFromStore(store, kEncoding, &identity));
}

// Writes the serial as upper-case hex, two digits a byte, starting at the last byte. The bytes 2A
// 01 become "012A", so a list entry needs the leading zero: "12A" would not match. A null list
// denies nothing.
bool IsSerialDenied(const CRYPT_INTEGER_BLOB& serial, const wchar_t* const* serials)
{
    if (!serials) return false;
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    // The blob holds the number least significant byte first.
    for (DWORD i = serial.cbData; i > 0; --i) {
        const BYTE b = serial.pbData[i - 1];
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return InList(serials, text.c_str());
}

bool CheckSignerName(PCCERT_CONTEXT certificate, const wchar_t* const* names)
{
    // The length counts the terminating null, so 1 means the certificate has no display name. Such
    // a signer fails even when `names` is null and would accept any name.
    const DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1) return false;
    std::wstring name(length, L'\0');
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    name.resize(wcslen(name.c_str()));
    if (name.empty()) return false;
    return !names || InList(names, name.c_str());
}

bool IsHashInList(const BYTE* hash, const BYTE* const* thumbprints, DWORD count)
{
    for (DWORD i = 0; i < count; ++i)
        if (thumbprints[i] && memcmp(thumbprints[i], hash, kThumbprintSize) == 0) return true;
    return false;
}

// The last element of a simple chain is its end, where the root stands, so that certificate's
// SHA-1 hash is compared. A hash that cannot be read ends the search with false instead of moving
// on to the next chain.
bool FindPinnedRoot(PCCERT_CHAIN_CONTEXT chain, const BYTE* const* thumbprints, DWORD count)
{
    for (DWORD i = 0; i < chain->cChain; ++i) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
        if (!simple || simple->cElement == 0) continue;
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        BYTE hash[kThumbprintSize];
        DWORD size = sizeof(hash);
        if (!CertGetCertificateContextProperty(root, CERT_SHA1_HASH_PROP_ID, hash, &size) ||
            size != kThumbprintSize)
            return false;
        if (IsHashInList(hash, thumbprints, count)) return true;
    }
    return false;
}

// One certificate can lead to several roots, for example through cross-signing, and the preferred
// chain may end at one that is not pinned. The alternatives are therefore searched after the main
// context.
bool FindPinnedRootAnyContext(PCCERT_CHAIN_CONTEXT chain, const BYTE* const* thumbprints, DWORD count)
{
    if (!thumbprints || count == 0) return true;
    if (FindPinnedRoot(chain, thumbprints, count)) return true;
    for (DWORD i = 0; i < chain->cLowerQualityChainContext; ++i)
        if (FindPinnedRoot(chain->rgpLowerQualityChainContext[i], thumbprints, count)) return true;
    return false;
}

// Skips empty values. The result points into the attribute's own buffer and is left unchanged when
// the function returns false.
bool FirstValue(const CRYPT_ATTRIBUTE& attribute, const CRYPT_ATTR_BLOB*& value)
{
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        if (attribute.rgValue[i].cbData > 0) {
            value = &attribute.rgValue[i];
            return true;
        }
    }
    return false;
}

bool TwoDigits(const BYTE* p, WORD& out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    out = static_cast<WORD>((p[0] - '0') * 10 + (p[1] - '0'));
    return true;
}

// Signing time (1.2.840.113549.1.9.5) of a counter-signer as a DER UTCTime YYMMDDHHMMSSZ.
bool GetSigningTimeAttribute(const CMSG_SIGNER_INFO& signer, FILETIME& time, bool& hasTime)
{
    hasTime = false;
    for (DWORD i = 0; i < signer.AuthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = signer.AuthAttrs.rgAttr[i];
        if (!attribute.pszObjId || strcmp(attribute.pszObjId, szOID_RSA_signingTime) != 0) continue;
        // Fifteen bytes are a tag byte, a length byte and the 13 characters of the time, hence the
        // step of 2 to the first digit. A value of another length is passed over as if there were
        // no time, whereas bad digits in a value of this length are an error.
        if (attribute.cValue == 0 || attribute.rgValue[0].cbData != 15) continue;
        const BYTE* digits = attribute.rgValue[0].pbData + 2;
        SYSTEMTIME st{};
        WORD year = 0;
        if (!TwoDigits(digits, year) || !TwoDigits(digits + 2, st.wMonth) || !TwoDigits(digits + 4, st.wDay) ||
            !TwoDigits(digits + 6, st.wHour) || !TwoDigits(digits + 8, st.wMinute) ||
            !TwoDigits(digits + 10, st.wSecond))
            return false;
        // Two-digit years below 70 fall in the 2000s: 24 becomes 2024 and 99 becomes 1999.
        // SystemTimeToFileTime then rejects impossible dates such as month 13.
        st.wYear = static_cast<WORD>(year < 70 ? 2000 + year : 1900 + year);
        if (!SystemTimeToFileTime(&st, &time)) return false;
        hasTime = true;
        return true;
    }
    return true;
}

// The older kind of counter-signature is a bare encoded signer record. Decoding allocates one
// block that the record points into, so `owner` frees it only after the time has been copied out.
bool DecodeCounterSigner(const CRYPT_ATTR_BLOB& value, FILETIME& time, bool& hasTime)
{
    void* decoded = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(kEncoding, PKCS7_SIGNER_INFO, value.pbData, value.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &decoded, &size))
        return false;
    UniqueLocalMemory owner(decoded);
    return GetSigningTimeAttribute(*static_cast<const CMSG_SIGNER_INFO*>(decoded), time, hasTime);
}

// An RFC 3161 value is a complete signed message of its own, so it is opened as a message and the
// time is taken from its first signer. The final TRUE says that the whole token is supplied in one
// update.
bool DecodeTimestampSigner(const CRYPT_ATTR_BLOB& value, FILETIME& time, bool& hasTime)
{
    UniqueCryptMsg token(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (!token || !CryptMsgUpdate(token.Get(), value.pbData, value.cbData, TRUE)) return false;
    std::vector<BYTE> signer;
    if (!GetMessageParam(token.Get(), CMSG_SIGNER_INFO_PARAM, 0, signer)) return false;
    return GetSigningTimeAttribute(*reinterpret_cast<const CMSG_SIGNER_INFO*>(signer.data()), time, hasTime);
}

// The steps run from cheap to costly: serial and name need no chain, and the file itself is
// verified last. All of them must pass for this one signer. `signer` points into `buffer`, which
// therefore has to outlive each use of it.
bool CheckOneSigner(const EmbeddedSignature& signature, DWORD index, const wchar_t* path, const wchar_t* const* names,
                    const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials)
{
    std::vector<BYTE> buffer;
    if (!GetMessageParam(signature.message.Get(), CMSG_SIGNER_INFO_PARAM, index, buffer)) return false;
    const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    if (IsSerialDenied(signer.SerialNumber, serials)) return false;
    UniqueCertContext certificate = FindSignerCertificate(signature.store.Get(), signer);
    if (!certificate) return false;
    if (!CheckSignerName(certificate.Get(), names)) return false;

    FILETIME signingTime{};
    bool hasTime = false;
    // A time stamp that cannot be read rejects the signer; a missing one does not, and the chain
    // is then judged at the current time. With a time from 2022, a certificate valid from 2020 to
    // 2023 still passes in 2025, while without one it would have expired.
    if (!GetCounterSignatureTime(signature.message.Get(), index, signingTime, hasTime)) return false;

    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    UniqueChainContext chain;
    if (!CertGetCertificateChain(nullptr, certificate.Get(), hasTime ? &signingTime : nullptr,
                                 signature.store.Get(), &para, kChainFlags, nullptr, chain.Put()) ||
        !chain)
        return false;
    // Any error bit rejects the signer before its root is compared, so a pinned root does not make
    // up for an expired or incomplete chain.
    if (chain.Get()->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;
    if (!FindPinnedRootAnyContext(chain.Get(), thumbprints, count)) return false;

    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The return value says whether the policy could be checked, and the verdict is in `dwError`.
    // Both have to be tested.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.Get(), &policy, &status) ||
        status.dwError != 0)
        return false;

    // The file's signature as the trust provider judges it: digest, structure and signer certificate.
    return VerifyFileTrust(path, kVerifyFlags) == 0;
}

// The dot must follow the last backslash, so a folder name does not count: "C:\a.cab\setup" fails,
// while "C:\a\setup.CAB" passes.
bool HasCabExtension(const wchar_t* path)
{
    const wchar_t* dot = wcsrchr(path, L'.');
    const wchar_t* slash = wcsrchr(path, L'\\');
    return dot && (!slash || dot > slash) && EqualsNoCase(dot, L".cab");
}

}  // namespace

bool GetCounterSignatureTime(HCRYPTMSG message, DWORD signerIndex, FILETIME& time, bool& hasTime)
{
    hasTime = false;
    std::vector<BYTE> buffer;
    DWORD size = 0;
    // This call asks for the size. A signer without unauthenticated attributes is normal and gives
    // true with `hasTime` false; other errors give false.
    if (!CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, nullptr, &size))
        return GetLastError() == static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING);
    // Wine reports a signer without such attributes as an empty value rather than as missing.
    if (size < sizeof(CRYPT_ATTRIBUTES)) return true;
    buffer.resize(size);
    if (!CryptMsgGetParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, buffer.data(), &size)) return false;
    const auto& attributes = *reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = attributes.rgAttr[i];
        if (!attribute.pszObjId) continue;
        const bool counterSignature = strcmp(attribute.pszObjId, szOID_RSA_counterSign) == 0;
        const bool timestamp = strcmp(attribute.pszObjId, szOID_RFC3161_counterSign) == 0;
        if (!counterSignature && !timestamp) continue;
        const CRYPT_ATTR_BLOB* value = nullptr;
        if (!FirstValue(attribute, value)) continue;
        // The first counter-signature or time stamp with a non-empty value decides the result.
        // Later attributes are not tried, even when this one fails to decode or carries no time.
        return counterSignature ? DecodeCounterSigner(*value, time, hasTime)
                                : DecodeTimestampSigner(*value, time, hasTime);
    }
    return true;
}

bool VerifyAuthenticodeSigner(const wchar_t* path, const wchar_t* const* names, const BYTE* const* thumbprints,
                              DWORD count, const wchar_t* const* serials)
{
    if (!path || !*path) return false;
    try {
        EmbeddedSignature signature;
        if (!OpenEmbeddedSignature(path, signature)) return false;
        // One accepted signer is enough, and a signer that fails just passes the turn to the next.
        // A file with no signers falls through to false.
        for (DWORD index = 0; index < signature.signerCount; ++index)
            if (CheckOneSigner(signature, index, path, names, thumbprints, count, serials)) return true;
    } catch (const std::bad_alloc&) {
    }
    return false;
}

bool VerifyListSignature(const wchar_t* path)
{
    if (!path || !*path) return false;
    try {
        EmbeddedSignature signature;
        // With exactly one signer there is no doubt whose certificate is compared below. Here the
        // signer's own certificate is pinned by its hash, so neither a chain nor a publisher name
        // is consulted.
        if (!OpenEmbeddedSignature(path, signature) || signature.signerCount != 1) return false;
        std::vector<BYTE> buffer;
        if (!GetMessageParam(signature.message.Get(), CMSG_SIGNER_INFO_PARAM, 0, buffer)) return false;
        UniqueCertContext certificate =
            FindSignerCertificate(signature.store.Get(), *reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data()));
        if (!certificate) return false;
        BYTE hash[kThumbprintSize];
        DWORD size = sizeof(hash);
        if (!CertGetCertificateContextProperty(certificate.Get(), CERT_SHA1_HASH_PROP_ID, hash, &size) ||
            size != kThumbprintSize || !IsPinnedListSigner(hash))
            return false;
        return VerifyFileTrust(path, kVerifyFlags) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CheckSignerOrTrustedList(const wchar_t* path, DWORD builtInVersion, const wchar_t* const* names,
                              const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials)
{
    TrustedList& list = TrustedList::ProcessList();
    if (list.IsLoaded()) {
        // Once a list is loaded it alone decides and the caller's lists are no longer consulted.
        // After a failure, the global atom tells that some process has installed another list, so
        // this copy is reloaded and asked once more; without the atom the failure stands.
        if (list.VerifySigner(path)) return true;
        if (GlobalFindAtomW(kListChangeAtom) == 0 || !list.Reload()) return false;
        return list.VerifySigner(path);
    }
    if (VerifyAuthenticodeSigner(path, names, thumbprints, count, serials)) return true;
    if (!list.Load()) return false;
    // The freshly loaded list counts here only if its version is above the caller's: with
    // `builtInVersion` 8, a list of version 8 is refused and one of version 9 is used.
    return list.VerifySigner(path, &builtInVersion);
}

bool CheckSignerList(const wchar_t* path, DWORD builtInVersion, const wchar_t* const* names,
                     const BYTE* const* thumbprints, DWORD count, const wchar_t* const* serials)
{
    if (CheckSignerOrTrustedList(path, builtInVersion, names, thumbprints, count, serials)) return true;
    if (!path || !HasCabExtension(path)) return false;
    CabExtractor extractor;
    if (!extractor.ExtractTrustedList(path)) return false;
    // The same cabinet is checked again, now that the list it carried may accept its signer. There
    // is no further retry after this.
    return CheckSignerOrTrustedList(path, builtInVersion, names, thumbprints, count, serials);
}

}  // namespace ModuleTrust
