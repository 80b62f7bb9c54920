// Helpers of the installer tests: the bin folder, and services of the tests' own under Wine's
// service manager, created for one case and removed after it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace installertest {

inline std::filesystem::path BinFolder()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path();
}

// A service name no other case or run uses, so that a service still being deleted never gets in
// the way of the next one.
inline std::wstring UniqueServiceName(const wchar_t* stem)
{
    static LONG counter = 0;
    return std::wstring(L"qelinst_") + stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(InterlockedIncrement(&counter));
}

struct ServiceState {
    DWORD state = 0;
    DWORD startType = 0;
};

// One InstallerTestService registered under the given name (demand start) for the life of the
// object; the destructor stops it and deletes it. On a stop request it stops after
// `stopDelayMs`, reporting STOP_PENDING with `stopWaitHint` meanwhile, or (Ignores) staying as it
// was until then.
class TestService {
public:
    enum class OnStop { Stops, Ignores };

    TestService(std::wstring name, DWORD stopDelayMs, DWORD stopWaitHint, OnStop onStop)
        : m_name(std::move(name))
    {
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!m_manager)
            return;
        const std::wstring command = L"\"" + (BinFolder() / L"InstallerTestService.exe").wstring() + L"\" " +
                                     std::to_wstring(stopDelayMs) + L" " + std::to_wstring(stopWaitHint) + L" " +
                                     (onStop == OnStop::Stops ? L"stops" : L"ignores-stop");
        m_service = CreateServiceW(m_manager, m_name.c_str(), m_name.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        m_createError = m_service ? 0 : GetLastError();
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    ~TestService()
    {
        if (m_service) {
            SERVICE_STATUS_PROCESS status{};
            DWORD needed = 0;
            if (QueryServiceStatusEx(m_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                     sizeof(status), &needed) &&
                status.dwCurrentState != SERVICE_STOPPED) {
                // The process is what must be gone: Wine's service manager keeps the last state of
                // a service whose process ended without reporting SERVICE_STOPPED.
                HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
                SERVICE_STATUS ignored{};
                ControlService(m_service, SERVICE_CONTROL_STOP, &ignored);
                if (process) {
                    WaitForSingleObject(process, 20000);
                    CloseHandle(process);
                }
            }
            DeleteService(m_service);
            CloseServiceHandle(m_service);
        }
        if (m_manager)
            CloseServiceHandle(m_manager);
    }

    bool Created() const { return m_service != nullptr; }
    DWORD CreateError() const { return m_createError; }
    const std::wstring& Name() const { return m_name; }

    // Starts the service and waits until it runs.
    bool Start()
    {
        return StartServiceW(m_service, 0, nullptr) && WaitFor(SERVICE_RUNNING);
    }

    bool Pause()
    {
        SERVICE_STATUS status{};
        return ControlService(m_service, SERVICE_CONTROL_PAUSE, &status) && WaitFor(SERVICE_PAUSED);
    }

    ServiceState State() const
    {
        ServiceState result;
        SERVICE_STATUS status{};
        if (QueryServiceStatus(m_service, &status))
            result.state = status.dwCurrentState;
        DWORD needed = 0;
        QueryServiceConfigW(m_service, nullptr, 0, &needed);
        std::string buffer(needed, '\0');
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (needed && QueryServiceConfigW(m_service, config, needed, &needed))
            result.startType = config->dwStartType;
        return result;
    }

    bool WaitFor(DWORD state, DWORD timeoutMs = 20000) const
    {
        const ULONGLONG end = GetTickCount64() + timeoutMs;
        SERVICE_STATUS status{};
        while (QueryServiceStatus(m_service, &status)) {
            if (status.dwCurrentState == state)
                return true;
            if (GetTickCount64() > end)
                return false;
            Sleep(50);
        }
        return false;
    }

private:
    std::wstring m_name;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
    DWORD m_createError = 0;
};

// True when the service manager knows a service of that name.
inline bool ServiceExists(const wchar_t* name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

}  // namespace installertest
