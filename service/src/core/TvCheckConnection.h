// Watches for IP interface changes through the system's IP helper, loaded from the system folder
// so that a machine without the newer entry points still runs the service.
#pragma once

#include <windows.h>

#include <mutex>

namespace Torvan::TVQEL {

class CTvCheckConnectionBase {
public:
    virtual ~CTvCheckConnectionBase() = default;
    virtual bool Initialize() = 0;
    // Registers when not registered yet and waits up to `timeoutMs` for a change; always false.
    virtual bool WaitForChange(DWORD timeoutMs) = 0;
    virtual void Cancel() = 0;
};

class CTvCheckConnectionVistaAndAbove : public CTvCheckConnectionBase {
public:
    CTvCheckConnectionVistaAndAbove() = default;
    ~CTvCheckConnectionVistaAndAbove() override;
    bool Initialize() override;
    bool WaitForChange(DWORD timeoutMs) override;
    void Cancel() override;

    bool IsRegistered();

private:
    using NotifyFn = DWORD(WINAPI*)(USHORT, PVOID, PVOID, BOOLEAN, HANDLE*);
    using CancelFn = DWORD(WINAPI*)(HANDLE);
    static void WINAPI OnChange(PVOID context, PVOID row, int type);

    std::mutex m_lock;
    HANDLE m_notification = nullptr;
    HANDLE m_event = nullptr;
    HMODULE m_iphlpapi = nullptr;
    NotifyFn m_notify = nullptr;
    CancelFn m_cancel = nullptr;
};

}  // namespace Torvan::TVQEL
