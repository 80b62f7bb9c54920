/*
 * Passes each call's arguments to the system unchanged and returns its result as is.
 */
#include "Logging/SystemApiAdapters.h"

#include <shlobj.h>

namespace Ostrel {

HRESULT ShlObjAPI::GetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path) {
    return SHGetKnownFolderPath(folderId, flags, token, path);
}

BOOL WinOSVersionAPI::VerifyVersionInfo(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, DWORDLONG conditionMask) {
    // windows.h makes VerifyVersionInfo a macro, so in a Unicode build this call without :: would
    // recurse.
    return ::VerifyVersionInfoW(versionInfo, typeMask, conditionMask);
}

}  // namespace Ostrel
