// The engine's catalog step: the file's catalog hash looked up in both catalog subsystems, each
// catalog that holds it verified, with the catalog cache in front and Windows File Protection
// behind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "validation/core/ValidationRecords.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

// TRUE when a catalog verified the file or the answer is undetermined (all-ones privileges).
BOOL VerifyCatalogSignature(const wchar_t* path, const uint8_t* hash, uint32_t hashLength, ValidationEntry* entry,
                            uint32_t options);

// The catalog hash of an open file; false with the thread's last error set.
bool CalcCatalogHash(const TrustApiTable& api, HANDLE file, std::unique_ptr<uint8_t[]>* hash, DWORD* length);

}  // namespace validation
