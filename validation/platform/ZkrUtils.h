// The utility object handed out as "ZkrUtils": the certificate list's search path and loading,
// trusted certificates, version strings and file hashes, all answered through its engine.
#pragma once

#include <windows.h>

#include "validation/platform/DriverLinkInterfaces.h"

namespace validation {

struct IZkrUtils {
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual const wchar_t* STDMETHODCALLTYPE GetLinkInfoText() = 0;
    virtual DWORD STDMETHODCALLTYPE SetCertificateSearchPath(const wchar_t* path) = 0;
    virtual DWORD STDMETHODCALLTYPE GetCertificateSearchPath(wchar_t* buffer, DWORD capacity) = 0;
    virtual DWORD STDMETHODCALLTYPE LoadCertificateListFile(const wchar_t* folder) = 0;
    virtual DWORD STDMETHODCALLTYPE AddTrustedCertificate(DWORD length, const BYTE* element, DWORD privilegeMask) = 0;
    virtual DWORD STDMETHODCALLTYPE GetVersionString(const wchar_t* path, DWORD queryLength, const BYTE* query,
                                                     IResultBlob** out, DWORD kind) = 0;
    virtual DWORD STDMETHODCALLTYPE HashFile(const wchar_t* path, DWORD hashKind, DWORD bufferSize, BYTE* buffer,
                                             DWORD flags) = 0;
    virtual DWORD STDMETHODCALLTYPE SendEmptyRequest() = 0;
    virtual DWORD STDMETHODCALLTYPE LoadCertificateListText(const char* xml) = 0;

protected:
    ~IZkrUtils() = default;
};

// The object with 0 in `code`, or null with 14 or 31.
IZkrUtils* CreateZkrUtils(DWORD* code);

// For tests: an object without an engine, which no factory hands out; its version-string and
// hash slots then read the file themselves.
IZkrUtils* CreateZkrUtilsWithoutEngine();

}  // namespace validation
