// Runs the log-controller loader or the service's ETW set-up in a process of its own, from
// whatever folder a test copied it to, and writes what happened into a file:
//   logcontroller_probe <machine-key|-> controller <appId> <out>
//   logcontroller_probe <machine-key|-> init <out>
// <machine-key> is a key under HKCU that stands in for HKLM in this process.
#include "etwlogging/AutoLogController.h"
#include "etwlogging/ETWLogging.h"
#include "EtwTestSupport.h"
#include "etwlogging/LoggingApi.h"
#include "etwlogging/qelETWLoggingHelpers.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring Calls() {
    wchar_t calls[8192] = {};
    const DWORD n = GetEnvironmentVariableW(L"QEL_STANDIN_CALLS", calls, 8192);
    return n > 0 && n < 8192 ? std::wstring(calls, n) : std::wstring();
}

void Write(const std::wstring& path, const std::wstring& text) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    const std::string utf8(text.begin(), text.end());
    out << utf8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    if (std::wstring(argv[1]) != L"-" && !etwtest::RedirectMachineKeyTo(argv[1])) return 3;
    const std::wstring mode = argv[2];
    if (mode == L"controller" && argc == 5) {
        std::uint32_t result = 0;
        std::wstring path;
        {
            ETWLogging::AutoLogController controller(argv[3]);
            result = controller.Result();
            path = controller.LibraryPath();
        }
        Write(argv[4], std::to_wstring(result) + L"\n" + path + L"\n" + Calls() + L"\n");
        return 0;
    }
    if (mode == L"init" && argc == 4) {
        const bool on = Torvan::TVQEL::InitializeETWLogging();
        std::wstring app;
        if (on) {
            ETWLogging::LoggerHolder* holder = ETWLogging::GetLogger();
            if (auto* etw = holder ? dynamic_cast<ETWLogging::CETWLogging*>(holder->Logger()) : nullptr)
                app = etw->Properties().applicationName;
        }
        Write(argv[3], std::wstring(on ? L"1" : L"0") + L"\n" + app + L"\n" + Calls() + L"\n");
        return 0;
    }
    return 2;
}
