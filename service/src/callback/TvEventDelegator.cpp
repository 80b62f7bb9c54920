/*
 * Runs a function of an application's library in a separate process and turns that process's exit
 * code into the result. CallMethod packs the call as JSON, puts its UTF-8 bytes into a named
 * section and has LaunchProcess start the host program with the GUID behind the section's name and
 * the byte count as arguments. The section stays open until LaunchProcess returns, so the child
 * can open it at any time during its run. The time limit is the one value shared between calls.
 */
#include "callback/TvEventDelegator.h"

#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "callback/CallbackMessages.h"
#include "callback/TvSharedMemory.h"
#include "etwlogging/TvQELLogger.h"
#include "moduletrust/ModuleTrust.h"
#include "telemetrysession/SessionWrap.h"

#include "Logging/UniqueHandle.h"

#include <qel/BuildConfig.h>

#include <atomic>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kCallLocation = L"Torvan::TVQEL::CTvEventDelegator::CallMethod";
constexpr const wchar_t* kLaunchLocation = L"Torvan::TVQEL::LaunchProcess";
// How long a process that was told to end may take before we stop waiting for it.
constexpr DWORD kTerminateWaitMs = 10000;

// Zero means that no limit was set and GetTimeLimit falls back to the build's setting. It is
// atomic because callbacks may read it on other threads than the one that sets it.
std::atomic<DWORD> g_timeLimitMs{0};

std::wstring HostProgramPath() {
    std::wstring folder;
    {
        const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The folder is copied under the record lock, and the path is put together after the lock
        // is released.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        folder = config.m_installFolder;
    }
    return stringutils::EnsureTrailingBackslash(folder) + kHostProgramName;
}

}  // namespace

DWORD CTvEventDelegator::GetTimeLimit() {
    // Read once, so that the value tested and the value returned are the same even if SetTimeLimit
    // runs in between. The build's setting is in seconds: 30 would give 30000.
    const DWORD limit = g_timeLimitMs.load();
    return limit ? limit : static_cast<DWORD>(BuildConfig::kCallbackTimeLimitSeconds) * 1000u;
}

void CTvEventDelegator::SetTimeLimit(DWORD milliseconds) { g_timeLimitMs.store(milliseconds); }

std::int32_t LaunchProcess(const std::wstring& path, const std::wstring& arguments, DWORD limitMs) {
    // Zero is the result for a trusted file; any other value stops the launch before a process
    // exists.
    if (ModuleTrust::IsFileTrusted(path.c_str()) != 0) {
        QELLOG_ERROR(kLaunchLocation, L"LaunchProcess :exe %s is not Torvan signed. So not launching.", path.c_str());
        return kCallbackInternalError;
    }
    // CreateProcessW gets no separate application name and takes the program from the start of
    // this line. The quotes keep a path with spaces whole: without them C:\Program Files\... would
    // first be tried as C:\Program.
    std::wstring commandLine = L"\"" + path + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it needs this string's own modifiable
    // buffer. Handles are not inherited; the child finds the section by name.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        QELLOG_ERROR(kLaunchLocation, L"LaunchProcess: Path %s failed", commandLine.c_str());
        return kCallbackInternalError;
    }
    QELLOG_INFO(kLaunchLocation, L"LaunchProcess: Path %s success", commandLine.c_str());
    Ostrel::UniqueKernelHandle thread(process.hThread);
    Ostrel::UniqueKernelHandle child(process.hProcess);
    thread.Reset();

    const DWORD waited = WaitForSingleObject(child.Get(), limitMs);
    // A wait that fails is treated like one that runs out: the process is ended in both cases.
    if (waited != WAIT_OBJECT_0) {
        // A callback that never returns would hold its caller (command router, scheduler or
        // event dispatcher) for good.
        QELLOG_ERROR(kLaunchLocation, L"LaunchProcess: %s did not end within %u ms, ending it", path.c_str(),
                     static_cast<unsigned>(limitMs));
        TerminateProcess(child.Get(), static_cast<UINT>(kCallbackTimedOut));
        // TerminateProcess returns before the process is gone. This second, bounded wait lets it
        // finish before the caller closes the section, and its outcome does not change the result.
        WaitForSingleObject(child.Get(), kTerminateWaitMs);
        return kCallbackTimedOut;
    }
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(child.Get(), &exitCode)) return kCallbackInternalError;
    // The unsigned exit code is read as a signed result, so 0xFFFFFFFF becomes -1.
    return static_cast<std::int32_t>(exitCode);
}

std::int32_t CTvEventDelegator::CallMethod(const std::wstring& library, const std::wstring& function,
                                           std::int32_t type, const std::wstring& message) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"core", L"eventcallback", kCallLocation);

    CallbackMessage call{library, function, message, type};
    const std::wstring json = call.ToString();
    const std::string bytes = stringutils::ToUtf8(json);
    const std::wstring guid = CTvIPCUtil::GenerateGuid();
    const std::wstring sectionName = guid + L"_map";
    QELLOG_INFO(kCallLocation, L"CallMethod:Message length is %d map %s", static_cast<int>(json.size()),
                sectionName.c_str());

    std::int32_t result = kCallbackInternalError;
    {
        // The writer's scope spans the launch and the wait. A pagefile-backed section goes away
        // with its last handle, so closing it earlier could leave the child nothing to open.
        SharedMemoryWriter section;
        if (!section.Create(sectionName, bytes)) {
            QELLOG_ERROR(kCallLocation, L"CallMethod:shared memory create failed %s", sectionName.c_str());
            return result;
        }
        // The message may carry an application's data or the device id: only its size is logged.
        QELLOG_INFO(kCallLocation, L"CallMethod:writing to shared memory %u bytes",
                    static_cast<unsigned>(bytes.size()));
        // The GUID goes without the "_map" suffix and the size without the closing zero: for a
        // text of 120 bytes the argument is 120 while the section holds 121. The size counts UTF-8
        // bytes, not wide characters.
        const std::wstring arguments = L"callback " + guid + L" " + std::to_wstring(bytes.size());
        QELLOG_INFO(kCallLocation, L"CallMethod:Launchin exe with arguments %s", arguments.c_str());
        result = LaunchProcess(HostProgramPath(), arguments, GetTimeLimit());
        QELLOG_INFO(kCallLocation, L"CallMethod:The call to library method returned %d", result);
    }
    session.AddEvent(L"binary",
                     stringutils::Format(L"Callback DLL: Type:%d method:%s DLL:%s ", type, function.c_str(),
                                         library.c_str()),
                     {{L"is_success", result == kCallbackSucceeded ? L"1" : L"0"}});
    return result;
}

}  // namespace Torvan::TVQEL
