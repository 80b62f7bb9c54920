// The engine's whole decision for one file: its embedded signature, then the catalogs, with the
// catalog cache in front and Windows File Protection as the last word; and the path rules it
// applies first.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "validation/core/ValidationRecords.h"
#include "validation/platform/OwnedHandle.h"

namespace validation {

// TRUE when a step verified the file (undetermined answers included); the entry always carries
// the details. `path` holds `pathLength` characters and need not be NUL-terminated.
BOOL ValidateFile(const wchar_t* path, uint32_t pathLength, uint64_t requestTag, uint64_t fileKey,
                  ValidationEntry* entry, uint32_t options);

// ValidateFile for a caller that reads the file again afterwards: the handle the judgement opens
// (read and delete sharing only, so no writer can change the file while it is held) is left in
// `*file`, and an open `*file` is judged in place of opening the path again.
BOOL ValidateFileThrough(OwnedHandle* file, const wchar_t* path, uint32_t pathLength, uint64_t requestTag,
                         uint64_t fileKey, ValidationEntry* entry, uint32_t options);

// The file opened as the judgement opens it: read access, read and delete sharing, existing only.
OwnedHandle OpenFileForJudgement(const wchar_t* path);

// Whether a digest the validation driver or the shared trust cache supplied with these flags is a
// SHA-1 digest that stands for the file's catalog hash.
bool SuppliedDigestIsCatalogHash(uint32_t digestFlags, bool cacheInUse);

// Quotes removed and device paths mapped to drive paths. 0 with `resolved` set, or 0 with it null
// when the path stays as given (a device path of no mounted drive); 8 for a broken quote or
// without memory; otherwise the driver's code.
DWORD ResolveFilePath(const wchar_t* path, size_t length, std::unique_ptr<wchar_t[]>* resolved);

}  // namespace validation
