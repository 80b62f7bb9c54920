// Disables and stops an installed earlier copy of the service before an upgrade removes it, so
// that neither the service manager nor a client can start it again while its files go away.
#pragma once

#include <windows.h>

namespace Torvan::TVQEL::Installer {

// The Windows service of every earlier version.
inline constexpr const wchar_t* kOldServiceName = L"tvqelsvc";

// How long the stop polling waits in all for a service that never reaches SERVICE_STOPPED (one
// that stays paused or ignores the stop request); by then it is disabled, which is what matters.
inline constexpr DWORD kStopPollLimitMilliseconds = 60000;

// The pause before the next status query for the service's wait hint: 0 means one second, and no
// hint keeps the installer waiting more than ten seconds between two looks.
DWORD StopPollWaitMilliseconds(DWORD waitHint);

// The pauses between status queries; the real one sleeps, tests count.
class ITvStopWaiter {
public:
    virtual void Wait(DWORD milliseconds) = 0;

protected:
    ~ITvStopWaiter() = default;
};

class TvSleepWaiter final : public ITvStopWaiter {
public:
    void Wait(DWORD milliseconds) override;
};

// What the stop polling does to one opened service.
class ITvStoppableService {
public:
    // SERVICE_CONTROL_STOP; false when the service manager refused it (for example because the
    // service is not running).
    virtual bool SendStop() = 0;
    virtual bool QueryStatus(SERVICE_STATUS& status) = 0;

protected:
    ~ITvStoppableService() = default;
};

// Asks the service to stop and polls its state until it has stopped, a stop request or status
// query fails, or the waits add up to `limitMilliseconds`. A running service is asked again at
// every look, since it may have been started again or may have missed the first request.
void StopAndWait(ITvStoppableService& service, ITvStopWaiter& waiter,
                 DWORD limitMilliseconds = kStopPollLimitMilliseconds);

// Sets the named service's start type to disabled, then stops it as StopAndWait does. True once it
// is disabled, whatever became of the stop; false when the service manager or the service cannot
// be opened (not installed, or the caller lacks the rights) or the change is refused.
bool DisableAndStopService(const wchar_t* name, ITvStopWaiter& waiter,
                           DWORD limitMilliseconds = kStopPollLimitMilliseconds);

}  // namespace Torvan::TVQEL::Installer
