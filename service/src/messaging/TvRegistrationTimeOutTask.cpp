#include "messaging/TvRegistrationTimeOutTask.h"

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
}  // namespace

CTvRegistrationTimeOutTask::CTvRegistrationTimeOutTask(std::function<std::int64_t()> now)
    : m_now(now ? std::move(now) : [] { return TvClock::Now(); }) {}

std::int64_t CTvRegistrationTimeOutTask::GetFrequency() {
    const std::int64_t now = m_now();
    bool any = false;
    std::int64_t smallest = 0;
    for (const CTvQELRegistrationRequest& row : CTvQELRegistrationStore::GetTimedRegistrations()) {
        // Stamped while the clock was ahead: the registration counts as made now, and is kept so,
        // so that it runs out one time-out from now, not as long after as the clock was off.
        const std::int64_t registered = TvClock::PastMoment(row.registeredtime, now);
        if (registered != row.registeredtime)
            CTvQELRegistrationStore::MoveRegisteredTime(row.appid, row.registeredtime, registered);
        const std::int64_t remaining = static_cast<std::int64_t>(static_cast<std::uint32_t>(row.timeout)) +
                                       registered - now;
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
    // Only the registrations that ran out: the application's untimed ones stay.
    if (!CTvQELRegistrationStore::DeleteExpired(m_appId, m_now())) return kNothingRemoved;
    if (ITvMsgService* service = ModuleConfigHolder::Instance().Get().m_pMessageService) service->Refresh();
    return CTvQELRegistrationStore::GetTimedRegistrationCount() == 0 ? kTaskRemove : kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
