// Library loading that never goes through the DLL search path, and small path helpers: module
// path splitting, the directory test and the directory-tree creator.
#pragma once

#include <windows.h>

#include <string>

namespace Ostrel {

// Loads `name` from the Windows system folder (LOAD_WITH_ALTERED_SEARCH_PATH is dropped).
HMODULE LoadSystemLibrary(const wchar_t* name, DWORD flags = 0);
// Loads a library only by a full local path: a drive root, then a file name with an extension.
// Refused without any load, with the thread's last error set: null 87; a path of MAX_PATH
// characters or more 206; a network or device path (beginning with two separators) 50; any
// other path that is not a full path to a file 161.
HMODULE LoadLibraryFullPath(const wchar_t* path, DWORD flags = 0);
// True when `path` is a full path that LoadLibraryFullPath accepts.
bool IsFullLibraryPath(const wchar_t* path);

// Splits the module's file path (no module: the process's executable) at its last backslash.
// With `withSeparator` both parts keep that backslash: C:\a\ and \b.exe; without it, C:\a and
// b.exe. False, with the outputs untouched, when the path has no backslash.
bool SplitModulePath(HMODULE module, std::wstring& folder, bool withSeparator, std::wstring& name);
bool SplitModulePath(HMODULE module, std::wstring& folder, bool withSeparator);
bool SplitModulePath(std::wstring& folder, bool withSeparator, std::wstring& name);
bool SplitModulePath(std::wstring& folder, bool withSeparator);

// True when `path` names an existing directory.
bool IsDirectory(const wchar_t* path);

// Creates the directory with every missing parent. True when it exists afterwards; `error`
// (may be null) receives 0 when it was created, 183 when it already existed, 87 for a null or
// empty path, 267 when a file of that name (or of a parent's) is in the way, or the system's
// error. A relative path is taken from the current directory (a path that begins with a
// backslash, from its drive); "\\?\" and network paths are used as they are.
bool CreateDirectoryTree(const wchar_t* path, DWORD* error);

}  // namespace Ostrel
