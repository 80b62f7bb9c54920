// The trusted load every library load of the message-bus library goes through: the module-core
// trust loader "zkrloader.dll" vouches for a file when it is installed, and this library's own
// signer allow-list decides otherwise.
#pragma once

#include <windows.h>

namespace ModuleTrust {

// Version of the message-bus library's built-in signer lists.
inline constexpr DWORD kMessageBusListVersion = 8;

// 0 trusted, 5 not trusted, 87 null or empty path.
DWORD IsLibraryFileTrusted(const wchar_t* path);
// The module, or null with the thread's last error set to the trust result (or the load's error).
HMODULE LoadLibraryIfTrusted(const wchar_t* path, DWORD flags);
// The trust loader's verdict: its "ValidateModule" result, or 5 while the loader or its
// export is not available (tried again on the next call).
DWORD ValidateThroughLoader(const wchar_t* path);
// The signer allow-list check with the message-bus library's built-in lists.
bool CheckMessageBusSigner(const wchar_t* path);

}  // namespace ModuleTrust
