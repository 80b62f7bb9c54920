// The library's small registry helpers. They return a null key or FALSE on failure; where noted
// the registry's error is left as the thread's last error.
#pragma once

#include <windows.h>

namespace validation {

HKEY OpenKeyForWrite(HKEY root, const wchar_t* path);   // last error set
HKEY OpenKeyForRead(HKEY root, const wchar_t* path);
HKEY OpenKeyForRead32(HKEY root, const wchar_t* path);  // the 32-bit view
HKEY CreateKeyForWrite(HKEY root, const wchar_t* path); // last error set
BOOL SetRegistryValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size);  // last error set
BOOL QueryRegistryValue(HKEY key, const wchar_t* name, DWORD* type, void* data, DWORD* inOutSize);

// Closes the key unless it is null, INVALID_HANDLE_VALUE or one of the predefined roots.
void CloseRegistryKey(HKEY key);

// Only a REG_DWORD of exactly 4 bytes.
bool ReadRegistryDword(HKEY key, const wchar_t* name, DWORD* value);
// REG_SZ or REG_EXPAND_SZ that fits whole, terminated, in `capacity` units; a longer one is not
// read, since a cut text names something else.
bool ReadRegistryString(HKEY key, const wchar_t* name, wchar_t* buffer, DWORD capacity);

}  // namespace validation
