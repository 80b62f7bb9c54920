// The host's command line: the verbs that make the process the Windows service, the installer's
// tool, a console run of the service, the callback process or the crash reporter.
#pragma once

#include "core/ITvQELService.h"

#include <windows.h>

#include <cstdint>
#include <memory>

namespace Torvan::TVQEL {

class ITvConsoleCmd {
public:
    virtual ~ITvConsoleCmd() = default;
    virtual std::int32_t Execute(int argc, const wchar_t* const* argv) = 0;
};

inline constexpr const wchar_t* kServiceName = L"tvqelsvc";
inline constexpr std::uint32_t kMaxCallbackSize = 51200;

// The uninstall verb's shallow flag: exactly "1".
bool IsShallowUninstallArgument(const wchar_t* argument);

// Null for a verb that is not one of ours (exact match after lower-casing).
std::shared_ptr<ITvConsoleCmd> CreateConsoleCommand(int argc, const wchar_t* const* argv, ITvQELService& service);

// The host's main thread: installs the crash filter, splits the command line and runs its command.
std::int32_t MainServiceThread(ITvQELService& service);

namespace CTvServiceHostInternalMain {
LONG WINAPI QELUnhandledExceptionFilter(EXCEPTION_POINTERS* exception);
}

}  // namespace Torvan::TVQEL
