// The engine's embedded-signature step: WinVerifyTrust's generic verify action on an open file,
// and what each of its answers makes of the entry.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// TRUE when the embedded signature settled the file (accepted, or undetermined by a provider
// system error); FALSE leaves the file to the catalog step. The result lands in `trustResult`.
bool VerifyEmbeddedSignature(const TrustApiTable& api, HANDLE file, const wchar_t* path, ValidationEntry* entry,
                             uint32_t options, CatalogCache* cache);

}  // namespace validation
