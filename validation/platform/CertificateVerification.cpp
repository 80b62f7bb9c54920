/*
 * Verifies a single certificate with WinVerifyTrust and records the verdict in a ValidationEntry.
 * VerifyCertificate offers the privileged stores to the chain, retries without them if a signature
 * in the chain fails, and passes the result to Judge while the trust state is open.
 * VerifyCertificateRecord wraps this for callers holding a complete one-entry results record.
 */
#include "validation/platform/CertificateVerification.h"

#include <wintrust.h>
#include <softpub.h>

#include <memory>
#include <new>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

// Keeps the check off the network: URL retrieval is limited to the local cache and revocation is
// not checked.
constexpr DWORD kNoRevocationCheck = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;

// Results that break lead to the signer examination and TRUE; the others return at once. Unlisted
// results leave the entry's flags as they were.
BOOL Judge(const TrustApiTable& api, LONG result, HANDLE state, ValidationEntry* entry, uint32_t options,
           BOOL acceptExpired, CatalogCache* cache)
{
    switch (static_cast<HRESULT>(result)) {
    case S_OK:
        entry->statusFlags = kStatusChainTrusted;
        break;
    case CERT_E_EXPIRED:
        entry->statusFlags = 0;
        // Accepting expiry also clears the trustResult stored by VerifyCertificate, so the entry
        // reads as a success instead of CERT_E_EXPIRED.
        if (acceptExpired) {
            entry->statusFlags |= kStatusChainTrusted;
            entry->trustResult = 0;
        }
        break;
    case CRYPT_E_SECURITY_SETTINGS:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_REVOCATION_FAILURE:
    case CERT_E_WRONG_USAGE:
        entry->statusFlags = 0;
        break;
    case TRUST_E_SYSTEM_ERROR:
        if (options & kOptionStrict) {
            MarkNotTrusted(entry->statusFlags);
            return FALSE;
        }
        // Outside strict mode a system error is answered TRUE with undetermined privileges, and no
        // signer is examined.
        entry->statusFlags |= kStatusSystemError;
        MarkPrivilegeUndetermined(*entry);
        return TRUE;
    case TRUST_E_NOSIGNATURE:
        Trace(TraceLevel::Info, L"VerifyCertificate: no signature (%u)", GetLastError());
        entry->statusFlags = kStatusNotTrusted;
        return FALSE;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
    case TRUST_E_EXPLICIT_DISTRUST:
        entry->statusFlags = kStatusNotTrusted;
        return FALSE;
    default:
        Trace(TraceLevel::Info, L"VerifyCertificate: not accepted (0x%08X)", static_cast<unsigned>(result));
        return FALSE;
    }
    AcceptExaminedSigner(api, state, entry, cache);
    return TRUE;
}

}  // namespace

BOOL VerifyCertificate(const TrustApiTable& api, PCCERT_CONTEXT certificate, ValidationEntry* entry,
                       uint32_t options, BOOL acceptExpired, CatalogCache* cache)
{
    // The first call only counts, to size the array; the second fills it and its return value
    // becomes the count handed to WinVerifyTrust.
    uint32_t storeCount = GetPrivilegedStores(nullptr, 0);
    std::unique_ptr<HCERTSTORE[]> stores;
    if (storeCount) {
        stores.reset(new (std::nothrow) HCERTSTORE[storeCount]);
        if (!stores)
            return FALSE;
        storeCount = GetPrivilegedStores(stores.get(), storeCount);
    }
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // Runs at most twice, since the retry below requires attempt 0. The second pass leaves the
    // store fields zeroed.
    for (int attempt = 0;; ++attempt) {
        WINTRUST_CERT_INFO certInfo{};
        certInfo.cbStruct = sizeof certInfo;
        certInfo.psCertContext = const_cast<CERT_CONTEXT*>(certificate);
        if (attempt == 0) {
            certInfo.chStores = storeCount;
            certInfo.pahStores = stores.get();
        }
        WINTRUST_DATA data;
        InitTrustData(&data);
        data.dwUnionChoice = WTD_CHOICE_CERT;
        data.pCert = &certInfo;
        data.dwProvFlags = kNoRevocationCheck;
        LONG result = api.WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        entry->trustResult = result;
        // A store certificate that spoils the chain's signature must not decide the verdict.
        if (result == TRUST_E_CERT_SIGNATURE && attempt == 0) {
            // The next pass starts with a new WINTRUST_DATA, so this state has to be closed now or
            // its handle would be lost.
            CloseTrustState(api, &action, &data);
            continue;
        }
        // Judge reads the signer from the open state, so closing waits until it has returned.
        BOOL accepted = Judge(api, result, data.hWVTStateData, entry, options, acceptExpired, cache);
        CloseTrustState(api, &action, &data);
        return accepted;
    }
}

// The size must match exactly, as the record holds a header and one entry. It verifies with no
// options and without accepting expired certificates.
BOOL VerifyCertificateRecord(const TrustApiTable& api, PCCERT_CONTEXT certificate, uint32_t recordSize,
                             ValidationResultsHeader* record, CatalogCache* cache)
{
    if (recordSize != kSingleEntryRecordSize || !record)
        return FALSE;
    ValidationEntry* entry = ResultsEntries(record);
    // Cleared first because some verdicts add to the flags or leave them alone, and old values
    // would show through.
    entry->statusFlags = 0;
    entry->privilegeMask = 0;
    BOOL accepted = VerifyCertificate(api, certificate, entry, 0, FALSE, cache);
    // The header mirrors its one entry, on rejection as well as acceptance.
    record->statusFlags = entry->statusFlags;
    record->privilegeMask = entry->privilegeMask;
    return accepted;
}

}  // namespace validation
