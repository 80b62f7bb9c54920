/*
 * Decides whether a file carries an embedded signature from an accepted publisher whose
 * certificate chains to one of the given root thumbprints. IsSignedBy opens the signature and
 * walks its signers; a signer has to pass NameAccepted, ChainTest and FileTest, in that order, and
 * the first to pass all three ends the search with true. A failure along the way simply counts as
 * not signed, so the caller learns no reason. ParseThumbprints turns hexadecimal text into the
 * binary thumbprints that IsPinned compares. Nothing is kept between calls.
 */
#include "etwlogging/ControllerSignerCheck.h"

// The module trust check's signing-time reader, file verdict and handle types.
#include "moduletrust/FileTrust.h"
#include "moduletrust/SignerCheck.h"
#include "moduletrust/TrustHandles.h"

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <cwctype>
#include <memory>

namespace ETWLogging {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kCodeSigningOid[] = "1.3.6.1.5.5.7.3.3";
// Hash only, no revocation check, no policy usage.
constexpr DWORD kFileTestProviderFlags = WTD_HASH_ONLY_FLAG | WTD_REVOCATION_CHECK_NONE | WTD_NO_POLICY_USAGE_FLAG;
// 0x200 for hash only, 0x10 for no revocation check and 0x4 for no policy usage add up to 0x214,
// so a changed flag stops the build.
static_assert(kFileTestProviderFlags == 0x214, "provider flags of the file test");

// Asks for the size first, then for the data. An empty result stands for failure as well as for a
// parameter without data. A structure read this way can hold pointers into the same buffer, so the
// vector has to outlive its use.
std::vector<std::uint8_t> MessageParam(HCRYPTMSG message, DWORD param, DWORD index) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, param, index, nullptr, &size) || size == 0) return {};
    std::vector<std::uint8_t> data(size);
    if (!CryptMsgGetParam(message, param, index, data.data(), &size)) return {};
    data.resize(size);
    return data;
}

bool IsPinned(PCCERT_CONTEXT root, std::span<const Thumbprint> pinned) {
    Thumbprint thumbprint{};
    DWORD size = static_cast<DWORD>(thumbprint.size());
    if (!CertGetCertificateContextProperty(root, CERT_SHA1_HASH_PROP_ID, thumbprint.data(), &size) ||
        size != thumbprint.size()) {
        return false;
    }
    for (const Thumbprint& candidate : pinned)
        if (candidate == thumbprint) return true;
    return false;
}

bool ChainEndsAtPinnedRoot(PCCERT_CHAIN_CONTEXT chain, std::span<const Thumbprint> pinned) {
    for (DWORD i = 0; i < chain->cChain; ++i) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
        // The last element is the root end of the chain; without this test cElement - 1 would wrap
        // around for an empty one.
        if (simple->cElement == 0) continue;
        if (IsPinned(simple->rgpElement[simple->cElement - 1]->pCertContext, pinned)) return true;
    }
    return false;
}

// A null time has the chain judged as of now; with a signing time, a certificate that has expired
// since can still pass. The store offers the certificates carried in the signature for building
// the chain.
bool ChainTest(PCCERT_CONTEXT certificate, HCERTSTORE store, const FILETIME* at, std::span<const Thumbprint> pinned) {
    LPSTR usages[] = {const_cast<LPSTR>(kCodeSigningOid)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    ModuleTrust::UniqueChainContext chain;
    // FILETIME is taken by pointer and not changed by the engine.
    if (!CertGetCertificateChain(nullptr, certificate, const_cast<FILETIME*>(at), store, &para, 0, nullptr,
                                 chain.Put())) {
        return false;
    }
    // Expiry at the chosen time, a wrong usage or an untrusted root show up here as error bits,
    // and a single bit is enough to refuse.
    if (chain.Get()->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;
    if (!ChainEndsAtPinnedRoot(chain.Get(), pinned)) return false;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The call's own result only says that the policy could be evaluated; the verdict is in
    // dwError, so both are needed.
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain.Get(), &policy, &status) &&
           status.dwError == 0;
}

// Revocation is not checked: the maker's own signatures must verify on machines that are offline;
// the pinned roots carry the decision.
bool FileTest(const std::wstring& path) {
    return ModuleTrust::VerifyFileTrust(path.c_str(), kFileTestProviderFlags) == 0;
}

bool NameAccepted(PCCERT_CONTEXT certificate, std::span<const std::wstring_view> publishers) {
    const DWORD chars = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    // The count includes the terminator, so 1 means no name. For "Torvan" it is 7, and the resize
    // to 6 below keeps the terminator out of the comparison.
    if (chars <= 1) return false;
    std::wstring name(chars, L'\0');
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), chars);
    name.resize(chars - 1);
    for (std::wstring_view publisher : publishers)
        if (!publisher.empty() && publisher == name) return true;
    return false;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

}  // namespace

// Two digits make one byte: for A9, high is 10 and the byte is 10 * 16 + 9 = 169. A stray
// character, a 41st digit or an odd digit left over drops the whole entry, so the result can be
// shorter than the input. With an empty result IsSignedBy finds no pinned root and returns false.
std::vector<Thumbprint> ParseThumbprints(std::span<const std::wstring_view> hex) {
    std::vector<Thumbprint> out;
    for (std::wstring_view text : hex) {
        Thumbprint value{};
        std::size_t count = 0;
        bool valid = true;
        int high = -1;
        for (wchar_t c : text) {
            if (c == L' ' || c == L':') continue;
            const int digit = HexDigit(c);
            if (digit < 0 || count >= value.size()) {
                valid = false;
                break;
            }
            if (high < 0) {
                high = digit;
            } else {
                value[count++] = static_cast<std::uint8_t>(high * 16 + digit);
                high = -1;
            }
        }
        if (valid && high < 0 && count == value.size()) out.push_back(value);
    }
    return out;
}

bool IsSignedBy(const std::wstring& path, std::span<const std::wstring_view> publishers,
                std::span<const Thumbprint> pinnedRoots) {
    if (path.empty()) return false;
    ModuleTrust::UniqueCertStore store;
    ModuleTrust::UniqueCryptMsg message;
    DWORD encoding = 0, contentType = 0, formatType = 0;
    // Only a signature embedded in the file is looked for; a file signed through a catalog alone
    // fails here.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, store.Put(),
                          message.Put(), nullptr)) {
        return false;
    }
    DWORD signers = 0;
    DWORD size = sizeof signers;
    if (!CryptMsgGetParam(message.Get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) return false;

    for (DWORD index = 0; index < signers; ++index) {
        const std::vector<std::uint8_t> info = MessageParam(message.Get(), CMSG_SIGNER_INFO_PARAM, index);
        if (info.empty()) continue;
        const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
        // Issuer and serial number are what the lookup needs to find the signer's certificate.
        // Both point into info, which lives until the end of this pass.
        CERT_INFO identity{};
        identity.Issuer = signer->Issuer;
        identity.SerialNumber = signer->SerialNumber;
        ModuleTrust::UniqueCertContext certificate(
            CertGetSubjectCertificateFromStore(store.Get(), kEncoding, &identity));
        if (!certificate) continue;
        if (!NameAccepted(certificate.Get(), publishers)) continue;
        // The time of a counter-signature (or time stamp) the signer carries; without a readable
        // one the chain is judged now.
        FILETIME signedAt{};
        bool hasTime = false;
        if (!ModuleTrust::GetCounterSignatureTime(message.Get(), index, signedAt, hasTime)) hasTime = false;
        if (!ChainTest(certificate.Get(), store.Get(), hasTime ? &signedAt : nullptr, pinnedRoots)) continue;
        if (!FileTest(path)) continue;
        return true;
    }
    return false;
}

}  // namespace ETWLogging
