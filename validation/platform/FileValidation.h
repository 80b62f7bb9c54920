// The engine's whole decision for one file: its embedded signature, then the catalogs, with the
// catalog cache in front and Windows File Protection as the last word; and the path rules it
// applies first.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "validation/core/DriverReplies.h"
#include "validation/core/ValidationRecords.h"
#include "validation/platform/OwnedHandle.h"

namespace validation {

// What the validation driver and the shared trust cache told about a file. Without a device
// handle they tell nothing, and the steps that ask them do nothing.
struct AssistedAnswer {
    bool driverAnswered = false;
    // The driver said trusted or not trusted.
    bool driverDefinite = false;
    bool answeredWhileCacheInUse = false;
    bool digestFromCache = false;
    bool driverVerifyAttempted = false;
    uint32_t digestFlags = 0;
    uint8_t digest[kDriverDigestBytes] = {};
};

bool SharedCacheInUse();

// The driver-assisted first step: the driver's trust answer for `path` into the entry, and its
// digest; with `followPath` its resolved path replaces `path` (*pathFollowed tells whether it did).
// The request carries the shared-cache option while `cacheInUse`. False when the request failed.
bool RequestDriverAnswer(std::unique_ptr<wchar_t[]>* path, uint32_t* pathLength, uint64_t fileKey,
                         ValidationEntry* entry, uint32_t options, bool cacheInUse, bool followPath,
                         AssistedAnswer* assisted, bool* pathFollowed = nullptr);

// The shared-cache step: the shared trust cache's digest for the file into `assisted`, nothing
// while the cache is not in use; a sharing violation after a driver answer given while the cache
// was in use asks the driver once more on its own. True when the cache's answer ends the request.
bool SharedCacheEndsRequest(const wchar_t* path, uint64_t callerKey, ValidationEntry* entry, uint32_t options,
                            AssistedAnswer* assisted);

// The file opened for judging: read access, read and delete sharing only, so that no writer can
// change it between the steps that judge it, and a file some process is writing is not judged at
// all. Null (traced) when it cannot be opened so.
OwnedHandle OpenForCheck(const wchar_t* path);

// TRUE when a step verified the file (undetermined answers included); the entry always carries
// the details. `path` holds `pathLength` characters and need not be NUL-terminated.
BOOL ValidateFile(const wchar_t* path, uint32_t pathLength, uint64_t requestTag, uint64_t fileKey,
                  ValidationEntry* entry, uint32_t options);

// ValidateFile for a caller that reads the file again afterwards: the handle the judgement opens
// (read and delete sharing only, so no writer can change the file while it is held) is left in
// `*file`, and an open `*file` is judged in place of opening the path again.
BOOL ValidateFileThrough(OwnedHandle* file, const wchar_t* path, uint32_t pathLength, uint64_t requestTag,
                         uint64_t fileKey, ValidationEntry* entry, uint32_t options);

// Whether a digest the validation driver or the shared trust cache supplied with these flags is a
// SHA-1 digest that stands for the file's catalog hash.
bool SuppliedDigestIsCatalogHash(uint32_t digestFlags, bool cacheInUse);

// Quotes removed and device paths mapped to drive paths. 0 with `resolved` set, or 0 with it null
// when the path stays as given (a device path of no mounted drive); 8 for a broken quote or
// without memory; otherwise the driver's code.
DWORD ResolveFilePath(const wchar_t* path, size_t length, std::unique_ptr<wchar_t[]>* resolved);

}  // namespace validation
