// The exports of the log-controller library "Logvane.dll" as its callers bind them by name; each
// returns a Win32 code.
#pragma once

#include <windows.h>

namespace ETWLogging {

inline constexpr const wchar_t* kLogControllerFileName = L"Logvane.dll";

using LogControllerStartFn = DWORD (WINAPI*)(LPCWSTR appId);
using LogControllerStopFn = DWORD (WINAPI*)(BOOL stopSession, LPCWSTR appId);
using LogControllerRestartSessionFn = DWORD (WINAPI*)(LPCWSTR appId);
using LogControllerFlushBuffersFn = DWORD (WINAPI*)(LPCWSTR appId);
// Optional; called when present.
using LogControllerRefFn = void (WINAPI*)();

}  // namespace ETWLogging
