/*
 * Runs the service object under the Windows service control manager. StartDispatcher lends its
 * thread to the manager, which calls ServiceMain on another one; ServiceMainBody registers the
 * control handler, starts the service object and waits. A stop control enters through
 * CtrlHandlerEx and runs OnStop, whose m_quit event lets ServiceMainBody report the final state.
 * Both threads work on one shared instance, and short-lived heartbeat threads keep the pending
 * states alive while Start or Stop blocks.
 */
#include "core/TvServiceControl.h"

#include "core/TvFactoryMode.h"

#include <thread>

namespace Torvan::TVQEL {

ServiceControlState& ServiceControlState::Instance() {
    static ServiceControlState state;
    return state;
}

// All three events are manual-reset and begin unset. Once set they stay set, so a wait that begins
// after the signal still returns at once.
ServiceControlState::ServiceControlState()
    : m_started(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_quit(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

bool ServiceControlState::InOobe() const { return m_oobeCheck ? m_oobeCheck() : IsInOOBEOrFactoryMode(); }

bool ServiceControlState::StartDispatcher(ITvQELService* service, const std::wstring& name) {
    m_service = service;
    m_name = name;
    // The table ends with a null entry, as the dispatcher requires. The name points into m_name,
    // which outlives the call.
    SERVICE_TABLE_ENTRYW table[] = {{m_name.data(), &ServiceControlState::ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) == TRUE;
}

bool ServiceControlState::ReportStatus(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode) {
    if (!m_statusHandle) return true;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = win32ExitCode;
    status.dwServiceSpecificExitCode = serviceExitCode;
    // A pending state moves its check point on with every report, so the service control
    // manager sees progress; the hint outlasts the heartbeat period.
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // Three pending reports carry 1, 2 and 3; RUNNING then sends 0 and the next pending phase
    // begins at 1 again. The counter is atomic because a heartbeat thread reports alongside the
    // thread that started it.
    status.dwCheckPoint = pending ? ++m_checkPoint : 0;
    if (!pending) m_checkPoint = 0;
    status.dwWaitHint = pending ? kWaitHintMs : 0;
    return SetServiceStatus(m_statusHandle, &status) == TRUE;
}

bool ServiceControlState::StartService(ITvQELService* service) {
    if (InOobe()) return false;
    m_service = service;
    service->Start();
    // Lets power controls through to the service object. The true below says that Start was called
    // and returned, not how it went.
    SetEvent(m_started);
    return true;
}

// Windows calls back plain functions without an object, so both callbacks go through Instance().
void WINAPI ServiceControlState::ServiceMain(DWORD, LPWSTR*) { Instance().ServiceMainBody(); }

DWORD WINAPI ServiceControlState::CtrlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    return Instance().HandleControl(control, eventType, eventData);
}

// Runs on its own thread while Start blocks ServiceMain. The period is slept in 20 slices of 100
// ms, so m_startDone is noticed within about one slice.
void ServiceControlState::StartPendingHeartbeat() {
    while (!m_startDone) {
        if (m_statusHandle) ReportStatus(SERVICE_START_PENDING);
        // Ends early when Start is done, so the report of RUNNING does not wait a period.
        for (int slice = 0; slice < 20 && !m_startDone; ++slice) Sleep(kHeartbeatMs / 20);
    }
}

void ServiceControlState::StopPendingHeartbeat() {
    while (!m_stopDone) {
        if (m_statusHandle) ReportStatus(SERVICE_STOP_PENDING);
        // Serves as a sleep that OnStop can cut short by setting the event.
        WaitForSingleObject(m_stopped, kHeartbeatMs);
    }
}

void ServiceControlState::ServiceMainBody() {
    // Must come first: ReportStatus sends nothing until the status handle exists.
    m_statusHandle = RegisterServiceCtrlHandlerExW(m_name.c_str(), &ServiceControlState::CtrlHandlerEx, nullptr);
    ReportStatus(SERVICE_START_PENDING);
    m_serviceMainThread = GetCurrentThreadId();
    std::thread heartbeat([this] { StartPendingHeartbeat(); });
    DWORD failure = 0;
    if (!InOobe()) {
        m_service->Start();
        failure = m_service->GetStartFailureCode();
        // Set after a failed start too, so a power control does not sit out its whole wait.
        SetEvent(m_started);
        m_startDone = true;
        // Joined before RUNNING is reported; a late heartbeat would otherwise put the service back
        // to START_PENDING.
        heartbeat.join();
        if (failure == 0) {
            ReportStatus(SERVICE_RUNNING);
            // Messages are still served while waiting for the stop sequence's event.
            for (;;) {
                // One handle is waited on, so WAIT_OBJECT_0 means m_quit and the value after it
                // means that messages are queued.
                const DWORD wait = MsgWaitForMultipleObjects(1, &m_quit, FALSE, INFINITE, QS_ALLINPUT);
                if (wait == WAIT_OBJECT_0) break;
                MSG message;
                bool quit = false;
                // Empties the queue, because the wait above wakes for new input and not for
                // messages an earlier peek left behind.
                while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                    if (message.message == WM_QUIT) quit = true;
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
                if (quit) break;
            }
        }
    }
    // Needed when setup mode skipped the start: the heartbeat still runs then, and destroying a
    // joinable std::thread ends the process.
    m_startDone = true;
    if (heartbeat.joinable()) heartbeat.join();
    m_startDone = false;
    // A failure code of 7, say, goes out as the service-specific code, which the manager reads
    // just when the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR.
    if (failure != 0)
        ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, failure);
    else
        ReportStatus(SERVICE_STOPPED);
}

DWORD ServiceControlState::HandleControl(DWORD control, DWORD eventType, void* eventData) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The whole stop sequence runs inside the handler, before the control is answered.
        OnStop();
        return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
        // Bounded: a Start that never ends must not keep the handler from serving a stop.
        if (m_service && WaitForSingleObject(m_started, kPowerWaitMs) == WAIT_OBJECT_0)
            m_service->NotifyPowerEvents(eventType, eventData);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ServiceControlState::OnStop() {
    std::thread heartbeat([this] { StopPendingHeartbeat(); });
    ReportStatus(SERVICE_STOP_PENDING);
    if (m_service) m_service->Stop();
    // Set before the event, so the heartbeat that wakes finds the flag and leaves its loop.
    m_stopDone = true;
    SetEvent(m_stopped);
    // Joined before m_quit is set: ServiceMain may report STOPPED right after that, and no
    // STOP_PENDING may follow it.
    heartbeat.join();
    SetEvent(m_quit);
    if (m_serviceMainThread) PostThreadMessageW(m_serviceMainThread, WM_QUIT, 0, 0);
}

}  // namespace Torvan::TVQEL
