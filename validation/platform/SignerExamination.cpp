/*
 * Turns the state a WinVerifyTrust call left behind into facts about its signers. InitTrustData
 * and then SetRevocationChecks prepare the trust data, the caller makes the verify call, and
 * ExamineCertificates reads the provider data behind the state handle. That walk fills the entry's
 * privilege mask, signer names and signer key, and collects chain items for the catalog cache. It
 * has to finish before CloseTrustState, because the provider data and the certificates belong to
 * the open state.
 */
#include "validation/platform/SignerExamination.h"

#include <cstring>
#include <memory>
#include <new>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/FileHashing.h"
#include "validation/platform/MemoryStores.h"

namespace validation {
namespace {

// A certificate carrying either bit ends the gathering of privileges for its signer and marks its
// own chain item as trusted.
constexpr uint32_t kPrivilegedFlags = 0x1 | 0x8;
constexpr uint32_t kInlineChainItems = 5;
constexpr uint32_t kMd5 = 0;

// The count CertNameToStrW returns includes the terminating null, so 1 means an empty name, which
// is treated as a failure.
bool WriteName(const TrustApiTable& api, CERT_NAME_BLOB* name, Utf16Unit* out)
{
    DWORD written = api.CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, name, CERT_X500_NAME_STR, out,
                                       kTextUnits);
    return written > 1;
}

// Every earlier item of the chain takes this certificate's flags; its direct subject learns its
// issuer's key.
void LinkChainItem(CachedChainItem* items, uint32_t index)
{
    // Run once per new item, this leaves each item with its own flags plus those of everything
    // above it. With flags 0, 0 and 8 for items 0 to 2, linking item 2 turns items 0 and 1 into 8
    // as well.
    for (uint32_t earlier = 0; earlier < index; ++earlier) {
        items[earlier].privilegeFlags |= items[index].privilegeFlags;
        items[earlier].chainFlags |= items[index].chainFlags;
    }
    // The topmost item has no successor, so its issuerKey keeps the value CachedChainItem{} gave
    // it.
    if (index > 0)
        std::memcpy(items[index - 1].issuerKey, items[index].key, sizeof items[index].key);
}

}  // namespace

void InitTrustData(WINTRUST_DATA* data)
{
    // Zeroing also leaves hWVTStateData null, which CloseTrustState takes to mean that there is
    // nothing to close.
    std::memset(data, 0, sizeof *data);
    data->cbStruct = kTrustDataSize;
    data->dwUIChoice = WTD_UI_NONE;
    data->fdwRevocationChecks = WTD_REVOKE_NONE;
    data->dwStateAction = WTD_STATEACTION_VERIFY;
}

void SetRevocationChecks(WINTRUST_DATA* data, uint32_t options)
{
    // Both branches assign dwProvFlags instead of adding to it, so a caller's own provider flags
    // must be set after this call. Both also restrict URL retrieval to the local cache.
    if (options & kOptionRevocationWholeChain) {
        data->fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data->dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    } else {
        data->fdwRevocationChecks = WTD_REVOKE_NONE;
        data->dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
    }
}

void CloseTrustState(const TrustApiTable& api, GUID* action, WINTRUST_DATA* data)
{
    if (!data->hWVTStateData)
        return;
    data->dwStateAction = WTD_STATEACTION_CLOSE;
    api.WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), action, data);
    // Forgetting the handle makes a second call return at once instead of closing the same state
    // twice.
    data->hWVTStateData = nullptr;
}

void AcceptExaminedSigner(const TrustApiTable& api, HANDLE state, ValidationEntry* entry, CatalogCache* cache)
{
    // With options 0 the driver-signing shortcut cannot apply, so the mask is not replaced by 1
    // here.
    ExamineCertificates(api, state, entry, 0, cache);
    if (HoldsAnyPrivilege(entry->privilegeMask)) {
        entry->statusFlags |= kStatusChainTrusted;
        entry->trustResult = 0;
    }
    entry->statusFlags |= kStatusVerified;
}

bool ExamineCertificates(const TrustApiTable& api, HANDLE trustState, ValidationEntry* entry, uint32_t options,
                         CatalogCache* cache)
{
    CRYPT_PROVIDER_DATA* provider = api.WTHelperProvDataFromStateData(trustState);
    if (!provider) {
        Trace(TraceLevel::Warning, L"signer examination: no provider data");
        return false;
    }
    for (DWORD s = 0; s < provider->csSigners; ++s) {
        CRYPT_PROVIDER_SGNR* signer = api.WTHelperGetProvSignerFromChain(provider, s, FALSE, 0);
        if (!signer) {
            Trace(TraceLevel::Warning, L"signer examination: signer %u missing", s);
            return false;
        }
        CachedChainItem inlineItems[kInlineChainItems];
        std::unique_ptr<CachedChainItem[]> allocated;
        CachedChainItem* items = inlineItems;
        uint32_t capacity = kInlineChainItems;
        // Items are written only for a cache, so without one even a long chain needs no
        // allocation. With one, six certificates already exceed the inline array.
        if (cache && signer->csCertChain > kInlineChainItems) {
            allocated.reset(new (std::nothrow) CachedChainItem[signer->csCertChain]);
            if (!allocated)
                return false;
            items = allocated.get();
            capacity = signer->csCertChain;
        }
        bool privileged = false;
        uint32_t count = 0;
        for (DWORD c = 0;; ++c) {
            CRYPT_PROVIDER_CERT* link = api.WTHelperGetProvCertFromChain(signer, c);
            if (!link || !link->pCert)
                break;
            PCCERT_CONTEXT certificate = link->pCert;
            uint8_t key[16] = {};
            // The digest covers the whole encoded certificate, so it identifies this certificate
            // and not merely its public key.
            HashBuffer(kMd5, certificate->pbCertEncoded, certificate->cbCertEncoded, key, sizeof key);
            uint32_t flags = 0;
            GetStorePrivileges(certificate, &flags);
            // Flags are added up to and including the first certificate that makes the mask
            // privileged. From an empty mask, links with 0x2, 0x8 and 0x1 give 0xA, and the last
            // 0x1 is ignored. The switch restarts for each signer, so a later signer's first
            // certificate still adds its flags.
            if (!privileged) {
                entry->privilegeMask |= flags;
                privileged = (entry->privilegeMask & kPrivilegedFlags) != 0;
            }
            // The bound matters because the loop ends at the first missing link and not at
            // csCertChain.
            if (cache && count < capacity) {
                CachedChainItem& item = items[count];
                item = CachedChainItem{};
                item.privilegeFlags = flags;
                std::memcpy(item.key, key, sizeof key);
                // A certificate with a privileged flag is trusted on its own account; otherwise it
                // inherits the trust the entry already has.
                item.chainFlags =
                    (flags & kPrivilegedFlags) ? kStatusChainTrusted : entry->statusFlags & kStatusChainTrusted;
                // This points into the certificate context without copying, so the items may be
                // handed on only while the trust state is open.
                item.der = certificate->pbCertEncoded;
                item.size = certificate->cbCertEncoded;
                LinkChainItem(items, count);
                ++count;
            }
            if (c == 0) {
                // A name that cannot be formatted ends the walk before AddCachedChain, so this
                // signer's chain is not cached.
                if (!WriteName(api, &certificate->pCertInfo->Subject, entry->signerSubject) ||
                    !WriteName(api, &certificate->pCertInfo->Issuer, entry->signerIssuer)) {
                    Trace(TraceLevel::Warning, L"signer examination: signer name not formatted");
                    return false;
                }
                std::memcpy(entry->signerKey, key, sizeof key);
            }
            // The driver-signing policy takes a chain Windows fully trusts as it is.
            if ((options & kOptionDriverSigningPolicy) && (entry->statusFlags & kStatusChainTrusted)) {
                // The mask is replaced, not extended, so flags gathered so far are dropped.
                // Returning here also leaves out the remaining signers and the hand-over to the
                // cache.
                entry->privilegeMask = 1;
                return true;
            }
        }
        if (cache && count)
            AddCachedChain(cache, items, count);
    }
    return true;
}

}  // namespace validation
