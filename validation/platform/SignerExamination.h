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

// Walks every signer's chain from the signer upwards. False when the provider data, a signer or
// a first certificate's name is missing; the entry keeps what was written until then. `cache`
// may be null; otherwise each fully walked chain is handed to it.
bool ExamineCertificates(const TrustApiTable& api, HANDLE trustState, ValidationEntry* entry, uint32_t options,
                         CatalogCache* cache);

}  // namespace validation
