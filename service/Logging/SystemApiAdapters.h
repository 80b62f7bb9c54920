// One-call adapters over the system functions that the version readers use, so that another
// implementation (a test's, say) can stand in for the system's answer.
#pragma once

#include <windows.h>
#include <shtypes.h>

namespace Ostrel {

// SHGetKnownFolderPath. The caller frees the returned path with CoTaskMemFree.
class ShlObjAPI {
public:
    virtual ~ShlObjAPI() = default;
    virtual HRESULT GetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);
};

// VerifyVersionInfoW.
class WinOSVersionAPI {
public:
    virtual BOOL VerifyVersionInfo(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, DWORDLONG conditionMask);
};

}  // namespace Ostrel
