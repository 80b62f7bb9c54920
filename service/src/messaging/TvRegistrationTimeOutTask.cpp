#include "messaging/TvRegistrationTimeOutTask.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvMsgService.h"
#include "base/ModuleConfig.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/TvQELRegistrationStore.h"


namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kExecute[] = L"Torvan::TVQEL::CTvRegistrationTimeOutTask::Execute";
// What the scheduler only records as a run.
constexpr std::int32_t kNothingRemoved = 2;

// Seconds until the registration runs out; 0 or less once it has. A registration stamped while
// the clock was ahead counts as made now.
std::int64_t Remaining(const CTvQELRegistrationRequest& row, std::int64_t now) {
    const std::int64_t timeout = static_cast<std::uint32_t>(row.timeout);
    return Ostrel::SaturatingSub(Ostrel::SaturatingAdd(timeout, TvClock::PastMoment(row.registeredtime, now)), now);
}
}  // namespace

CTvRegistrationTimeOutTask::CTvRegistrationTimeOutTask(std::function<std::int64_t()> now)
    : m_now(now ? std::move(now) : [] { return TvClock::Now(); }) {}

std::int64_t CTvRegistrationTimeOutTask::GetFrequency() {
    // The delay the scheduler set after a run that could not remove what had run out.
    const std::int64_t override = GetOverrideFrequency();
    if (override >= 0) return override;
    const std::int64_t now = m_now();
    bool any = false;
    std::int64_t smallest = 0;
    for (const CTvQELRegistrationRequest& row : CTvQELRegistrationStore::GetTimedRegistrations()) {
        // Stamped while the clock was ahead: the registration counts as made now, and is kept so,
        // so that it runs out one time-out from now, not as long after as the clock was off.
        const std::int64_t registered = TvClock::PastMoment(row.registeredtime, now);
        if (registered != row.registeredtime)
            CTvQELRegistrationStore::MoveRegisteredTime(row.appid, row.registeredtime, registered);
        const std::int64_t remaining = Remaining(row, now);
        if (!any || remaining < smallest) {
            any = true;
            smallest = remaining;
            m_appId = row.appid;
        }
    }
    if (!any) return -1;
    return smallest < -1 ? 0 : smallest;
}

std::int32_t CTvRegistrationTimeOutTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing CTvRegistrationTimeOutTask Task");
    QELLOG_INFO(kExecute, L"Calling unregistration for app : %s since time out expired", m_appId.c_str());
    SetOverrideFrequency(-1);
    // Only the registrations that ran out: the application's untimed ones stay.
    const std::int64_t now = m_now();
    if (!CTvQELRegistrationStore::DeleteExpired(m_appId, now)) {
        // One that ran out is still there: the store refused the delete. The task would be due
        // again at once, on every pass, so the run counts as failed and the scheduler delays it.
        for (const CTvQELRegistrationRequest& row : CTvQELRegistrationStore::GetTimedRegistrations())
            if (row.appid == m_appId && Remaining(row, now) <= 0) {
                QELLOG_ERROR(kExecute, L"the registrations of app %s that ran out could not be removed", m_appId.c_str());
                return kTaskFailed;
            }
        return kNothingRemoved;
    }
    if (ITvMsgService* service = ModuleConfigHolder::Instance().Get().m_pMessageService) service->Refresh();
    return CTvQELRegistrationStore::GetTimedRegistrationCount() == 0 ? kTaskRemove : kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
