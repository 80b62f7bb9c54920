// What a finished WinVerifyTrust call tells about its signers: the privilege flags their chains
// earn from the library's stores, the first signer's names and key, and the chain items the
// catalog cache keeps. Also the trust data every WinVerifyTrust call of the engine starts from.
#pragma once

#include <windows.h>

#include <wintrust.h>

#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// The size the engine announces: the structure up to the signer settings it never uses.
constexpr DWORD kTrustDataSize = 80;

// No user interface, no revocation checks, state action verify; the caller sets the union.
void InitTrustData(WINTRUST_DATA* data);

// Revocation as the options ask: with 0x4000 the whole chain from cached data only, otherwise
// no revocation check at all.
void SetRevocationChecks(WINTRUST_DATA* data, uint32_t options);

// Closes the state a verify call left, if any.
void CloseTrustState(const TrustApiTable& api, GUID* action, WINTRUST_DATA* data);

// The accepting end of a certificate or signer judgement: the chain is examined, a chain that
// reaches the library's stores counts as trusted with result 0, and the entry is verified.
void AcceptExaminedSigner(const TrustApiTable& api, HANDLE state, ValidationEntry* entry, CatalogCache* cache);

// An accepted answer whose chain neither Windows (an untrusted root, a broken chain) nor the
// library's stores vouch for: trusted by nobody, so a check that asks for no privilege must
// refuse it, and the catalog cache, which keeps no trust result, must not keep it.
inline bool VouchedForByNobody(const ValidationEntry& entry)
{
    const HRESULT result = entry.trustResult;
    return (result == CERT_E_UNTRUSTEDROOT || result == CERT_E_CHAINING) && !HoldsAnyPrivilege(entry.privilegeMask);
}

// Walks every signer's chain from the signer upwards. False when the provider data, a signer or
// a first certificate's name is missing; the entry keeps what was written until then. `cache`
// may be null; otherwise each fully walked chain is handed to it.
bool ExamineCertificates(const TrustApiTable& api, HANDLE trustState, ValidationEntry* entry, uint32_t options,
                         CatalogCache* cache);

}  // namespace validation
