/*
 * Lets a thread sleep until an IP interface changes, the timeout passes or Cancel wakes it.
 * Initialize comes first: it makes the event and resolves the two system entry points.
 * WaitForChange registers the callback on demand, and the callback does nothing but set the event.
 */
#include "core/TvCheckConnection.h"

#include "Logging/PathUtils.h"

namespace Torvan::TVQEL {

CTvCheckConnectionVistaAndAbove::~CTvCheckConnectionVistaAndAbove() {
    // The registration ends before the event is closed, because the callback holds that handle as
    // its context.
    Cancel();
    if (m_event) CloseHandle(m_event);
    if (m_iphlpapi) FreeLibrary(m_iphlpapi);
}

bool CTvCheckConnectionVistaAndAbove::Initialize() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The event resets itself, so one signal ends one wait.
    if (!m_event) m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_iphlpapi) m_iphlpapi = Ostrel::LoadSystemLibrary(L"Iphlpapi.dll");
    if (m_iphlpapi) {
        m_notify = reinterpret_cast<NotifyFn>(GetProcAddress(m_iphlpapi, "NotifyIpInterfaceChange"));
        m_cancel = reinterpret_cast<CancelFn>(GetProcAddress(m_iphlpapi, "CancelMibChangeNotify2"));
    }
    return m_event && m_iphlpapi && m_notify && m_cancel;
}

void WINAPI CTvCheckConnectionVistaAndAbove::OnChange(PVOID context, PVOID, int) {
    SetEvent(static_cast<HANDLE>(context));
}

bool CTvCheckConnectionVistaAndAbove::WaitForChange(DWORD timeoutMs) {
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_event) return false;
        event = m_event;
        if (m_notify && !m_notification) {
            // Drops a signal left from before this registration, such as the one Cancel sets.
            ResetEvent(m_event);
            HANDLE handle = nullptr;
            // AF_UNSPEC: every address family; no initial notification.
            if (m_notify(0, reinterpret_cast<PVOID>(&OnChange), m_event, FALSE, &handle) == NO_ERROR)
                m_notification = handle;
        }
    }
    // The wait runs outside the lock; otherwise Cancel could not get in to end it.
    WaitForSingleObject(event, timeoutMs);
    return false;
}

void CTvCheckConnectionVistaAndAbove::Cancel() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_cancel && m_notification) {
        HANDLE handle = m_notification;
        m_notification = nullptr;
        m_cancel(handle);
        if (m_event) SetEvent(m_event);
    }
}

bool CTvCheckConnectionVistaAndAbove::IsRegistered() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notification != nullptr;
}

}  // namespace Torvan::TVQEL
