/*
 * Turns the process's command line into one command object and runs it against the service object.
 * MainServiceThread installs the crash filter, splits the command line, asks CreateConsoleCommand
 * for the command and returns its result. When the process crashes, the filter stores the details
 * and starts the same program again with the "report" verb, whose command reads them back and
 * hands them to the service. Commands see the full argument list, so their own arguments begin at
 * index 2.
 */
#include "core/TvConsoleCommands.h"

#include "core/TvCrashReportStore.h"
#include "core/TvInstallQELService.h"
#include "core/TvServiceControl.h"
#include "etwlogging/TvQELLogger.h"

#include <shellapi.h>

#include <ctime>
#include <cwctype>
#include <string>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kHostModule = L"TvQELServiceHost.exe";

// The command of a start without arguments: it connects the process to the service control manager
// through the dispatcher.
class CTvServiceCommand final : public ITvConsoleCmd {
public:
    explicit CTvServiceCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int, const wchar_t* const*) override {
        return ServiceControlState::Instance().StartDispatcher(&m_service, kServiceName) ? 0 : -1;
    }

private:
    ITvQELService& m_service;
};

class CTvInstallCommand final : public ITvConsoleCmd {
public:
    explicit CTvInstallCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int, const wchar_t* const*) override {
        return CTvInstallQELService(m_service).Install() ? 0 : -1;
    }

private:
    ITvQELService& m_service;
};

// Takes the shallow flag at index 2 and the application id at index 3; with fewer arguments
// nothing is uninstalled.
class CTvUninstallCommand final : public ITvConsoleCmd {
public:
    explicit CTvUninstallCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int argc, const wchar_t* const* argv) override {
        if (argc < 4) return -1;
        const bool shallow = IsShallowUninstallArgument(argv[2]);
        return CTvInstallQELService(m_service).Uninstall(shallow, argv[3]) ? 0 : -1;
    }

private:
    ITvQELService& m_service;
};

// Runs the service in an ordinary process, without the service dispatcher, and keeps the thread in
// a message loop.
class CTvRunAsUserCommand final : public ITvConsoleCmd {
public:
    explicit CTvRunAsUserCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int, const wchar_t* const*) override {
        ServiceControlState::Instance().StartService(&m_service);
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop
        // on both.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return 0;
    }

private:
    ITvQELService& m_service;
};

// Takes the name of a shared memory block and its size in decimal, and returns what the service's
// callback returns.
class CTvCallbackCommand final : public ITvConsoleCmd {
public:
    explicit CTvCallbackCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int argc, const wchar_t* const* argv) override {
        static constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCallbackCommand::Execute";
        if (argc < 4) {
            QELLOG_ERROR(kMethod, L"CmdSendCallBack::Execute:insufficient command line arguments");
            return 1;
        }
        const std::wstring sizeText = argv[3];
        // Text that does not start with a number parses as 0 and fails the check below, as an
        // empty text does with -1. "51200" is the largest size that passes; "51201" is refused.
        const long size = sizeText.empty() ? -1 : std::wcstol(sizeText.c_str(), nullptr, 10);
        if (size < 1 || size > static_cast<long>(kMaxCallbackSize)) {
            QELLOG_ERROR(kMethod, L"Invalid buffer size passed as argument %d", static_cast<int>(size));
            return 1;
        }
        return m_service.CallbackPP(argv[2], static_cast<std::uint32_t>(size));
    }

private:
    ITvQELService& m_service;
};

class CTvReportQELError final : public ITvConsoleCmd {
public:
    explicit CTvReportQELError(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int, const wchar_t* const*) override {
        std::wstring message, module;
        std::int64_t time = -1;
        // A report needs both the message and the module. A missing time does not stop it and goes
        // on as -1.
        if (!CrashReportStore::Read(message, module, time) || message.empty() || module.empty()) return -1;
        return m_service.ReportError(message.c_str(), module.c_str(), time) ? 0 : -1;
    }

private:
    ITvQELService& m_service;
};

// The exit code is 1 when the state was updated, 0 when it was not and -1 for a wrong argument
// count, so the caller must not read it like that of the install verbs.
class CTvAppStateUpdaterCommand final : public ITvConsoleCmd {
public:
    explicit CTvAppStateUpdaterCommand(ITvQELService& service) : m_service(service) {}
    std::int32_t Execute(int argc, const wchar_t* const* argv) override {
        if (argc != 3) {
            QELLOG_ERROR(L"Torvan::TVQEL::CTvAppStateUpdaterCommand::Execute",
                         L"wrong number of arguments for updateappstate: %d", argc);
            return -1;
        }
        return m_service.UpdateAppState(argv[2]) ? 1 : 0;
    }

private:
    ITvQELService& m_service;
};

std::wstring Lowered(const wchar_t* text) {
    std::wstring result = text ? text : L"";
    for (auto& c : result) c = static_cast<wchar_t>(std::towlower(c));
    return result;
}

// True when this process runs the "report" verb: its own crash must not start another reporter.
bool IsReportProcess() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // The verb is lower-cased here just as in CreateConsoleCommand, so both agree on which process
    // is the reporter.
    const bool report = argv && argc >= 2 && Lowered(argv[1]) == L"report";
    if (argv) LocalFree(argv);
    return report;
}

// Continuing execution makes RaiseException return to NameThisThread. Every other exception code
// is passed on, because a vectored handler sees exceptions from all threads of the process.
LONG CALLBACK SwallowThreadName(EXCEPTION_POINTERS* exception) {
    return exception->ExceptionRecord->ExceptionCode == 0x406D1388 ? EXCEPTION_CONTINUE_EXECUTION
                                                                    : EXCEPTION_CONTINUE_SEARCH;
}

// Names the thread for debuggers the classic way; the exception never reaches the crash filter.
void NameThisThread(const char* name) {
#pragma pack(push, 8)
    // The layout, the type 0x1000 and the 8-byte packing are what debuggers expect of this
    // exception; a thread id of -1 means the calling thread.
    struct {
        DWORD type;
        LPCSTR name;
        DWORD threadId;
        DWORD flags;
    } info{0x1000, name, static_cast<DWORD>(-1), 0};
#pragma pack(pop)
    PVOID handler = AddVectoredExceptionHandler(1, SwallowThreadName);
    // Without the handler the raise would end in the unhandled exception filter and be recorded as
    // a crash, so the thread stays unnamed instead.
    if (!handler) return;
    RaiseException(0x406D1388, 0, sizeof(info) / sizeof(ULONG_PTR), reinterpret_cast<const ULONG_PTR*>(&info));
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace

bool IsShallowUninstallArgument(const wchar_t* argument) { return argument && std::wstring(argument) == L"1"; }

std::shared_ptr<ITvConsoleCmd> CreateConsoleCommand(int argc, const wchar_t* const* argv, ITvQELService& service) {
    if (argc < 2) return std::make_shared<CTvServiceCommand>(service);
    const std::wstring verb = Lowered(argv[1]);
    if (verb == L"install") return std::make_shared<CTvInstallCommand>(service);
    if (verb == L"uninstall") return std::make_shared<CTvUninstallCommand>(service);
    if (verb == L"runasuser") return std::make_shared<CTvRunAsUserCommand>(service);
    if (verb == L"callback") return std::make_shared<CTvCallbackCommand>(service);
    if (verb == L"report") return std::make_shared<CTvReportQELError>(service);
    if (verb == L"updateappstate") return std::make_shared<CTvAppStateUpdaterCommand>(service);
    // MainServiceThread turns this null into the exit code -1.
    return nullptr;
}

std::int32_t MainServiceThread(ITvQELService& service) {
    // The filter goes in first, so that a crash while the command line is split or the command is
    // built is recorded too.
    SetUnhandledExceptionFilter(&CTvServiceHostInternalMain::QELUnhandledExceptionFilter);
    NameThisThread("MainServiceThread");
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::int32_t result = -1;
    if (argv) {
        if (auto command = CreateConsoleCommand(argc, argv, service)) result = command->Execute(argc, argv);
        LocalFree(argv);
    }
    return result;
}

// Runs in the crashed process. It logs the arguments, stores the crash and only then starts the
// reporter, which would otherwise find no values or those of an earlier crash.
LONG WINAPI CTvServiceHostInternalMain::QELUnhandledExceptionFilter(EXCEPTION_POINTERS* exception) {
    std::wstring arguments;
    int argc = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) arguments += std::wstring(argv[i]) + L" ";
        LocalFree(argv);
    }
    QELLOG_ERROR(L"Torvan::TVQEL::CTvServiceHostInternalMain::QELUnhandledExceptionFilter",
                 L"Unhandled exception encoutered in QEL ServiceHost : %s", arguments.c_str());
    wchar_t text[96] = {};
    // An access violation, for example, is written with the code 3221225477, the decimal form of
    // 0xC0000005.
    swprintf(text, 96, L"Address:%llx, ExceptionCode:%u",
             static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(exception->ExceptionRecord->ExceptionAddress)),
             static_cast<unsigned>(exception->ExceptionRecord->ExceptionCode));
    CrashReportStore::Write(text, kHostModule, static_cast<std::int64_t>(std::time(nullptr)));
    if (!IsReportProcess()) {
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        // A length equal to MAX_PATH means the path was cut off, and no reporter is started from
        // it.
        if (length > 0 && length < MAX_PATH) {
            std::wstring commandLine = L"\"" + std::wstring(path) + L"\" report";
            STARTUPINFOW startup{};
            startup.cb = sizeof(startup);
            PROCESS_INFORMATION process{};
            // CreateProcessW may write to its command line, which is why it gets a modifiable
            // buffer. The crashing process does not wait for the reporter.
            if (CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process)) {
                CloseHandle(process.hThread);
                CloseHandle(process.hProcess);
            }
        }
    }
    // The system's normal handling of the crash still follows.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace Torvan::TVQEL
