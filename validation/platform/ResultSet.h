// The result objects of the validation-control interfaces: a process's set of module results
// with its verdict, one file's result over a driver reply, and a detached copy of a file's verdict.
// A file result and a verdict begin with the same fields, so the two words can be read from
// either without knowing which one it is.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/RefCounted.h"

namespace validation {

struct IFileResult {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE GetChainCount() = 0;
    virtual IChainRecord* STDMETHODCALLTYPE NextChain(IChainRecord* previous) = 0;
    virtual DWORD STDMETHODCALLTYPE GetTrustResult() = 0;

protected:
    ~IFileResult() = default;
};

struct IResultSet {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual DWORD STDMETHODCALLTYPE Reserved2() = 0;
    virtual DWORD STDMETHODCALLTYPE GetCount() = 0;
    virtual IFileResult* STDMETHODCALLTYPE NextResult(IFileResult* previous) = 0;
    // {statusFlags, privilegeMask} of the whole set.
    virtual const DWORD* STDMETHODCALLTYPE GetVerdict() = 0;

protected:
    ~IResultSet() = default;
};

// The fields a file result and a verdict share, in this order right after the table; each one's
// reference count (RefCounted) follows them.
struct FileResultFields : IFileResult {
    const wchar_t* path = nullptr;
    uint8_t isMainImage = 0;
    const wchar_t* subject = nullptr;
    const uint8_t* signerKey = nullptr;
    uint32_t statusFlags = 0;
    uint32_t privilegeMask = 0;
    const wchar_t* issuer = nullptr;

protected:
    ~FileResultFields() = default;
};

// A result for entry `index` of the list (which it references, as it does the engine); 14 without
// memory, 1359 when the entry cannot be read.
DWORD CreateFileResult(IVldTrustControl* engine, IValidationResultList* list, DWORD index, FileResultFields** out);
// A detached copy of one entry's verdict; 14 without memory, 1359 when the path copy fails.
DWORD CreateFileVerdict(const wchar_t* path, uint32_t statusFlags, uint32_t privilegeMask, uint32_t trustResult,
                        FileResultFields** out);
// A set over a list (referenced, as is the engine); null without memory.
IResultSet* CreateResultSet(IVldTrustControl* engine, IValidationResultList* list);

}  // namespace validation
