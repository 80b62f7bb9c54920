/*
 * Disables a named Windows service, then asks it to stop and polls until it has stopped or the
 * wait budget is spent. DisableAndStopService opens the handles and changes the start type, while
 * StopAndWait holds the polling loop and reaches the service and the clock only through two
 * interfaces. Failures to open or disable are logged and returned as false; the outcome of the
 * stop is not reported.
 */
#include "installer/TvOldServiceStopper.h"

#include "Logging/Logger.h"
#include "Logging/UniqueHandle.h"

namespace Torvan::TVQEL::Installer {

namespace {

struct ServiceHandleTraits {
    static SC_HANDLE Invalid() noexcept { return nullptr; }
    static void Close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};
using UniqueServiceHandle = Ostrel::UniqueAny<SC_HANDLE, ServiceHandleTraits>;

// The access the step needs and no more, so that it works with any grant that allows it.
constexpr DWORD kServiceAccess = SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_STOP;

void LogFailure(unsigned int line, const wchar_t* call, const wchar_t* name, DWORD error) noexcept
{
    try {
        Ostrel::CLogger::Log(Ostrel::kLogError, L"installer/TvOldServiceStopper.cpp", L"DisableAndStopService", line,
                             L"%s failed for service %s with error %u", call, name, static_cast<unsigned>(error));
    } catch (...) {
        // A log line that cannot be written must not change what the installer is told.
    }
}

class ScmStoppableService final : public ITvStoppableService {
public:
    // Borrows the handle; the owner must keep it open for as long as this object is used.
    explicit ScmStoppableService(SC_HANDLE service) : m_service(service) {}

    bool SendStop() override
    {
        SERVICE_STATUS status{};
        return ControlService(m_service, SERVICE_CONTROL_STOP, &status) != FALSE;
    }

    bool QueryStatus(SERVICE_STATUS& status) override { return QueryServiceStatus(m_service, &status) != FALSE; }

private:
    SC_HANDLE m_service;
};

}  // namespace

DWORD StopPollWaitMilliseconds(DWORD waitHint)
{
    if (waitHint == 0)
        return 1000;
    return waitHint > 10000 ? 10000 : waitHint;
}

void TvSleepWaiter::Wait(DWORD milliseconds)
{
    Sleep(milliseconds);
}

// Only a refusal of the first stop request ends the wait; results of repeated requests are
// ignored. At least one status query follows an accepted request, even with a limit of 0.
void StopAndWait(ITvStoppableService& service, ITvStopWaiter& waiter, DWORD limitMilliseconds)
{
    if (!service.SendStop())
        return;
    unsigned long long waited = 0;
    for (;;) {
        SERVICE_STATUS status{};
        if (!service.QueryStatus(status) || status.dwCurrentState == SERVICE_STOPPED)
            return;
        if (status.dwCurrentState == SERVICE_RUNNING)
            service.SendStop();
        // Tested before the pause, so the total can pass the limit by part of one pause. With a
        // limit of 60000 and a hint of 0, there are 60 pauses of 1000 and 61 queries; a hint of
        // 25000 gives six pauses of 10000.
        if (waited >= limitMilliseconds)
            return;
        const DWORD pause = StopPollWaitMilliseconds(status.dwWaitHint);
        waiter.Wait(pause);
        waited += pause;
    }
}

bool DisableAndStopService(const wchar_t* name, ITvStopWaiter& waiter, DWORD limitMilliseconds)
{
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        // The error code is read as an argument, before logging or closing a handle can overwrite
        // it.
        LogFailure(__LINE__, L"OpenSCManagerW", name, GetLastError());
        return false;
    }
    UniqueServiceHandle service(OpenServiceW(manager.Get(), name, kServiceAccess));
    if (!service) {
        // No service of that name is the usual case on a machine without an earlier version.
        LogFailure(__LINE__, L"OpenServiceW", name, GetLastError());
        return false;
    }
    // SERVICE_NO_CHANGE and the null arguments leave every setting but the start type as it was.
    if (!ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        LogFailure(__LINE__, L"ChangeServiceConfigW", name, GetLastError());
        return false;
    }
    ScmStoppableService stoppable(service.Get());
    StopAndWait(stoppable, waiter, limitMilliseconds);
    return true;
}

}  // namespace Torvan::TVQEL::Installer
