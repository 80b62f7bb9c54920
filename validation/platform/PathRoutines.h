// Path routines the library's loaders share: the NT form of a Win32 path, existence tests,
// splitting and joining, and the install folder of the maker's system-core product. No path is
// ever cut to fit: a shortened path names another file, so such a call fails instead.
#pragma once

#include <windows.h>

#include <cstddef>

namespace validation {

constexpr size_t kJoinUnits = 300;
constexpr size_t kInstallDirUnits = 300;

// A new text (FreeMemory) or null for a path of one unit or less, or without memory.
wchar_t* ToNtPath(const wchar_t* path);

bool PathExists(const wchar_t* path, bool* isFolder);
bool GetPathAttributes(const wchar_t* path, DWORD* attributes);

bool SplitPath(const wchar_t* path, size_t* rootLength, bool* absolute, const wchar_t** lastComponent,
               const wchar_t** extension);
bool JoinPath(const wchar_t* folder, const wchar_t* name, wchar_t* out, size_t capacity);

// The folder of "szInstallDir32" (flag 1) or "szInstallDir64" (flag 0) under HKLM
// "Software\Torvan\Mirrow" (32-bit view), with "\" and the optional file name behind it.
bool GetMirrowInstallDir(int flag, const wchar_t* fileName, wchar_t* buffer, size_t capacity);

// Test seams; production never sets them. The device lookup replaces QueryDosDeviceW; the cache
// reset forgets the install folders read so far.
using DosDeviceLookupFn = DWORD (*)(const wchar_t* device, wchar_t* target, DWORD capacity);
void SetDosDeviceLookup(DosDeviceLookupFn lookup);
void ForgetInstallDirs();

}  // namespace validation
