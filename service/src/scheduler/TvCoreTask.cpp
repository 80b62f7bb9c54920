#include "scheduler/TvCoreTask.h"

#include "base/ITvPolicyAccess.h"
#include "base/QELConstants.h"
#include "scheduler/TvSchedulerClock.h"

namespace Torvan::TVQEL {

std::int64_t CTvCoreTask::Now() {
    return m_context.clock ? m_context.clock->Now() : TvSystemClock::Instance().Now();
}

bool CTvCoreTask::LoadCorePolicy(PolicyGeneralSettings& settings) {
    return m_context.policy &&
           m_context.policy->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault);
}

}  // namespace Torvan::TVQEL
