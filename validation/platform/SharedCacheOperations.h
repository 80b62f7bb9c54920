// What the local engine asks of the shared trust cache and writes into it in its assisted mode: a
// file's digest, its signer's names, and the signer chain of a verified file. Each operation does
// nothing while the cache is not connected.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/core/SharedCacheRecord.h"
#include "validation/core/ValidationRecords.h"

namespace validation {

// The cache's code for a query that ends the file's validation.
constexpr int kSharedCacheStop = -15;
// The cache's code for a file it holds no answer for.
constexpr int kSharedCacheNoEntry = -13;

// Only with the validation driver's handle and while the cache is in use. TRUE with the digest
// flags and the digest (kCacheDigestSize bytes) of the path's record; FALSE with the cache's code
// (0 when it was not asked).
BOOL QuerySharedCacheEntry(const wchar_t* path, uint64_t fileKey, uint32_t* digestFlags, uint8_t* digest,
                           int* code);

// The signer names the cache holds for the path into the entry's subject and issuer: 0, the
// cache's code, or ERROR_NO_DATA when it holds no signer.
int ReadSharedCacheSigner(const wchar_t* path, ValidationEntry* entry);

// Writes the signer chain of a verified entry, as the catalog cache holds it, into the path's
// record: the write's code; 0 with nothing written for an entry that is not verified, whose
// signer the catalog cache does not hold, or while the cache is not in use.
int StoreChainInSharedCache(const wchar_t* path, const ValidationEntry* entry);

}  // namespace validation
