// Keeps CRYPT32 off the network while the library is initialised: two import-table hooks in the
// already loaded CRYPT32, one answering "RootAutoUpdate" with 0 and one refusing to load
// cryptnet.dll. They change CRYPT32 for the whole host process while in place.
#pragma once

#include <windows.h>

namespace validation {

// True when the cryptnet hook went in; a missing registry hook is only traced.
bool InstallCryptHooks();
void RemoveCryptHooks();

// Swaps the first import address table entry of `module` equal to `target` for `replacement`;
// the previous entry, or null when the module is no PE image or imports no such entry.
void* PatchImport(HMODULE module, void* target, void* replacement);

// The two hooks, with the signatures of the entries they replace: "RootAutoUpdate" (any case)
// reads as a REG_DWORD 0, and "cryptnet.dll" (any case) fails to load with ERROR_NOT_FOUND;
// every other call goes to the real function.
LSTATUS WINAPI RootAutoUpdateHook(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
HMODULE WINAPI CryptnetLoadHook(LPCSTR name);

}  // namespace validation
