// What the library's C exports do, callable in process: one file by path, one file described by a
// request record (with its result record, or with the certificate chains of its signatures), the
// modules of a process, and the records they hand out. The DLL's exports wrap these.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "validation/core/ValidationRecords.h"

namespace validation {

// The request record a caller describes one file with (little-endian, no size of its own).
constexpr size_t kRequestTagOffset = 8;
constexpr size_t kRequestVersionOffset = 20;
constexpr size_t kRequestOptionsOffset = 24;
constexpr size_t kRequestPathLengthOffset = 40;
constexpr size_t kRequestFileKeyOffset = 48;
constexpr size_t kRequestPathOffset = 56;
constexpr uint32_t kRequestVersion = 1;

// The fields of a request that passed the checks; `path` points into the request.
struct ValidationRequest {
    uint64_t requestTag;
    uint32_t options;
    uint32_t pathLength;
    uint64_t fileKey;
    const wchar_t* path;
};

// Version 1, a path of 1 to 1023 characters, not empty, NUL at index path length. The length is
// checked before any unit of the path is read: the record carries no size, so a larger length
// would send the reader past the caller's record.
bool ReadValidationRequest(const void* request, ValidationRequest* fields);

// The certificate-chain record and its elements.
constexpr uint32_t kCertChainRecordKind = 4;
constexpr uint32_t kCertChainElementKind = 5;
constexpr uint32_t kChainKindEmbedded = 1;
constexpr uint32_t kChainKindCatalog = 2;
constexpr uint32_t kChainKindNested = 4;
constexpr size_t kCertChainHeaderSize = 40;
constexpr size_t kChainListHeaderSize = 16;
constexpr size_t kChainHeaderSize = 32;
constexpr size_t kChainCertificateHeaderSize = 12;
// The catalog path a chain carries, in characters.
constexpr uint32_t kChainPathCharacters = 260;
// List flags.
constexpr uint32_t kChainListEmbeddedNotVerified = 0x1;
constexpr uint32_t kChainListCatalogNotAccepted = 0x2;
constexpr uint32_t kChainListNestedNotVerified = 0x4;

// TRUE when Windows trusts the file through its embedded signature or a catalog (undetermined
// answers included); a chain with an untrusted root or a gap counts only when it runs into one of
// the library's stores. Initialises the engine around the call when the host has not.
BOOL ValidateModuleUserApp(const wchar_t* path);

// The engine's verdict on the request's file in a fresh record of one entry, handed out (also on
// FALSE) once allocated. `outStatus` may be null; FALSE with nothing done when the other outputs
// are. Needs an initialised engine.
BOOL ValidateOneFile(const void* request, uint32_t* outPrivileges, uint32_t* outStatus,
                     ValidationResultsHeader** outRecord, uint32_t options);

// The file's verdict and the certificate chains of the catalogs that hold it, in a record of kind
// 4; nothing handed out unless the file was verified and the whole record built. Needs an
// initialised engine.
BOOL ValidateAndGetCertChains(const void* request, void** outRecord);

// TRUE when every module of the process verified and the aggregate carries a privilege.
// Initialises the engine around the call when the host has not.
BOOL ValidateProcessUserApp(DWORD processId);

// Frees any record the functions above handed out; null is allowed.
void FreeValidationResults(void* record);

// Builds the library's stores from the store table it carries, through the engine's trust table;
// TRUE when they exist already. FALSE while the engine is not initialised.
BOOL InitializeEmbeddedMemoryStores();

}  // namespace validation
