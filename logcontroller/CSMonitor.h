// Tells a listener when the machine enters or leaves connected standby: another component of the
// vendor signals two global events on these transitions and keeps the current state in a
// volatile registry value, read once at start.
#pragma once

#include "logcontroller/LogControllerIf.h"

#include "Logging/UniqueHandle.h"

#include <windows.h>

#include <string>

namespace ETWLogging {

class CCSMonitor {
public:
    static constexpr const wchar_t* kEnterEventName = L"Global\\{BBB3BE39-0EC4-4F68-967B-E77BD5F3FF49}_Enter";
    static constexpr const wchar_t* kExitEventName = L"Global\\{BBB3BE39-0EC4-4F68-967B-E77BD5F3FF49}_Exit";
    static constexpr const wchar_t* kStateValueName = L"CSOn";

    CCSMonitor() = default;
    CCSMonitor(const CCSMonitor&) = delete;
    CCSMonitor& operator=(const CCSMonitor&) = delete;
    // Ends the monitor thread and waits for it.
    virtual ~CCSMonitor();

    virtual HKEY GetRootKey();
    virtual std::wstring GetStateKeyPath();
    // Where the signalling component keeps its events; the monitor itself does not look there.
    virtual std::wstring GetEventsKeyPath();
    virtual bool IsAoAcCapable();

    // Calls the listener with true before returning when standby is on already. The listener is
    // not owned and must outlive the monitor.
    bool Start(ICStandbyListener* listener);
    bool IsConnectedStandbyOn();

private:
    static DWORD WINAPI ThreadEntry(void* self);
    DWORD MonitorThread();

    Ostrel::UniqueKernelHandle m_enterEvent;
    Ostrel::UniqueKernelHandle m_exitEvent;
    Ostrel::UniqueKernelHandle m_stopEvent;
    Ostrel::UniqueKernelHandle m_thread;
    ICStandbyListener* m_listener = nullptr;
};

}  // namespace ETWLogging
