// The engine's judgement of the signer of a PKCS #7 signed-data blob from a file's certificate
// table: the message signature is checked, then WinVerifyTrust's generic verify action judges the
// signer with the message's certificates and the library's privileged stores.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/core/SignedDataReader.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// TRUE once the trust provider judged the signer (the verdict is in `statusFlags`), or when a
// verified entry's signer is already in `cache` (then only its names are filled in); FALSE when
// the signer could not be judged.
BOOL VerifyEmbeddedSigner(const TrustApiTable& api, ParsedSignedData* parsed, ValidationEntry* entry,
                          uint32_t options, CatalogCache* cache);

}  // namespace validation
