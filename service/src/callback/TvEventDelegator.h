// Calls an export of an application's library without loading it into the service: the call goes
// as JSON through a named section to a new callback process of the host program, whose exit code
// is the result (see CallbackResult.h).
#pragma once

#include "callback/CallbackResult.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

// The file name of the host program in the install folder.
inline constexpr const wchar_t* kHostProgramName = L"TvQELServiceHost.exe";

class CTvEventDelegator {
public:
    // Blocks until the callback process has ended, at most the time limit; then the process is
    // ended and the result is kCallbackTimedOut.
    static std::int32_t CallMethod(const std::wstring& library, const std::wstring& function, std::int32_t type,
                                   const std::wstring& message);

    // The limit of every callback process in milliseconds (the build's setting unless changed).
    static DWORD GetTimeLimit();
    // For tests, which cannot wait the deployed limit out; 0 restores the build's setting.
    static void SetTimeLimit(DWORD milliseconds);
};

// Starts the program after its trust check and waits for it, at most `limitMs`: its exit code,
// kCallbackInternalError when it is not trusted or cannot start, kCallbackTimedOut when it had to
// be ended.
std::int32_t LaunchProcess(const std::wstring& path, const std::wstring& arguments, DWORD limitMs);

}  // namespace Torvan::TVQEL
