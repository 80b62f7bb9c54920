// The Windows service side of the host process: the control dispatcher, ServiceMain with its
// start-pending heartbeat, the control handler and the stop sequence.
#pragma once

#include "core/ITvQELService.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace Torvan::TVQEL {

class ServiceControlState {
public:
    static ServiceControlState& Instance();

    // True when the dispatcher ran; it returns only after the service has stopped.
    bool StartDispatcher(ITvQELService* service, const std::wstring& name);
    // Without a status handle nothing is sent and the answer is true.
    bool ReportStatus(DWORD state, DWORD win32ExitCode = NO_ERROR, DWORD serviceExitCode = 0);
    // The "runasuser" verb: Start unless Windows setup or factory mode is on.
    bool StartService(ITvQELService* service);
    void OnStop();
    DWORD HandleControl(DWORD control, DWORD eventType, void* eventData);
    void ServiceMainBody();

    SERVICE_STATUS_HANDLE StatusHandle() const { return m_statusHandle; }
    HANDLE StartedEvent() const { return m_started; }
    HANDLE QuitEvent() const { return m_quit; }

    // Test seams: the service object and the setup-state gate without a dispatcher.
    void SetServiceForTest(ITvQELService* service) { m_service = service; }
    void SetOobeCheckForTest(bool (*check)()) { m_oobeCheck = check; }
    // How long a power control waits for Start to finish.
    static constexpr DWORD kPowerWaitMs = 30000;
    static constexpr DWORD kHeartbeatMs = 2000;
    static constexpr DWORD kWaitHintMs = 5000;

private:
    ServiceControlState();
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static DWORD WINAPI CtrlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    bool InOobe() const;
    void StartPendingHeartbeat();
    void StopPendingHeartbeat();

    HANDLE m_started;
    HANDLE m_stopped;
    // Set by OnStop; ServiceMain waits on it (a posted WM_QUIT could come before its queue exists).
    HANDLE m_quit;
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
    ITvQELService* m_service = nullptr;
    std::wstring m_name;
    DWORD m_serviceMainThread = 0;
    std::atomic<bool> m_stopDone{false};
    std::atomic<bool> m_startDone{false};
    std::atomic<DWORD> m_checkPoint{0};
    bool (*m_oobeCheck)() = nullptr;
};

}  // namespace Torvan::TVQEL
