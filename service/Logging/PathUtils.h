// Library loading that never goes through the DLL search path, and small path helpers.
#pragma once

#include <windows.h>

namespace Ostrel {

// Loads `name` from the Windows system folder (LOAD_WITH_ALTERED_SEARCH_PATH is dropped).
HMODULE LoadSystemLibrary(const wchar_t* name, DWORD flags = 0);
// Loads a library only by a full path (drive or UNC root, a file name with an extension).
HMODULE LoadLibraryFullPath(const wchar_t* path, DWORD flags = 0);
// True when `path` is a full path that LoadLibraryFullPath accepts.
bool IsFullLibraryPath(const wchar_t* path);

}  // namespace Ostrel
