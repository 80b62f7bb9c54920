/*
 * Turns two named events into listener calls. Start creates or opens the events, launches a thread
 * that waits on them, and then reports a standby already in progress on the caller's own thread.
 * Later transitions reach the listener on the monitor thread, which runs until the destructor
 * signals the stop event.
 */
#include "logcontroller/CSMonitor.h"

#include "Logging/RegKey.h"

#include <powrprof.h>

namespace ETWLogging {

namespace {

// If the event exists already, CreateEventW opens it and ignores the reset mode and initial state
// given here.
HANDLE CreateOrOpenEvent(const wchar_t* name) {
    // Auto-reset: each transition produces one listener call.
    return CreateEventW(nullptr, FALSE, FALSE, name);
}

}  // namespace

// The thread uses this object and its handles, so it must end first. Running this from a callback
// on the monitor thread would wait for itself.
CCSMonitor::~CCSMonitor() {
    if (m_thread) {
        SetEvent(m_stopEvent.Get());
        WaitForSingleObject(m_thread.Get(), INFINITE);
    }
}

HKEY CCSMonitor::GetRootKey() { return HKEY_LOCAL_MACHINE; }

std::wstring CCSMonitor::GetStateKeyPath() { return L"SOFTWARE\\Torvan\\Volatile\\RVD\\CS"; }

std::wstring CCSMonitor::GetEventsKeyPath() { return L"SOFTWARE\\Torvan\\Volatile\\RVD\\CS\\Events"; }

bool CCSMonitor::IsAoAcCapable() {
    SYSTEM_POWER_CAPABILITIES capabilities{};
    static_assert(sizeof(capabilities) == 76, "the power information call expects 76 bytes");
    return CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities, sizeof(capabilities)) == 0 &&
           capabilities.spare2[2];  // AoAc: mingw-w64's headers still call the field spare
}

bool CCSMonitor::Start(ICStandbyListener* listener) {
    if (!listener) return false;
    m_listener = listener;
    m_stopEvent.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_stopEvent) return false;
    m_enterEvent.Reset(CreateOrOpenEvent(kEnterEventName));
    if (!m_enterEvent) return false;
    m_exitEvent.Reset(CreateOrOpenEvent(kExitEventName));
    if (!m_exitEvent) {
        m_enterEvent.Reset();
        return false;
    }
    // The thread is waiting before the state is read, so a transition in between is not lost.
    m_thread.Reset(CreateThread(nullptr, 0, &CCSMonitor::ThreadEntry, this, 0, nullptr));
    if (!m_thread) return false;
    if (IsConnectedStandbyOn()) m_listener->OnConnectedStandby(true);
    return true;
}

bool CCSMonitor::IsConnectedStandbyOn() {
    if (!IsAoAcCapable()) return false;
    Ostrel::CRegKey key;
    // Without the state key on a machine that can stand by, the safe guess is that it does.
    if (key.Open(GetRootKey(), GetStateKeyPath().c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return true;
    DWORD on = 0;
    DWORD type = 0;
    DWORD size = sizeof(on);
    const bool read = key.QueryValue(kStateValueName, &type, &on, &size) == ERROR_SUCCESS && size == sizeof(on);
    // With the key present, a missing value, a wrong size or anything but 1 means standby is off.
    return read && on == 1;
}

DWORD WINAPI CCSMonitor::ThreadEntry(void* self) { return static_cast<CCSMonitor*>(self)->MonitorThread(); }

DWORD CCSMonitor::MonitorThread() {
    const HANDLE events[] = {m_stopEvent.Get(), m_enterEvent.Get(), m_exitEvent.Get()};
    for (;;) {
        // The stop event comes first because the lowest signalled index wins. A failed wait also
        // ends the thread.
        switch (WaitForMultipleObjects(3, events, FALSE, INFINITE)) {
        case WAIT_OBJECT_0 + 1:
            m_listener->OnConnectedStandby(true);
            break;
        case WAIT_OBJECT_0 + 2:
            m_listener->OnConnectedStandby(false);
            break;
        default:
            return 0;
        }
    }
}

}  // namespace ETWLogging
