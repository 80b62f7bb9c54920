/*
 * Gives the core tasks their time source and their run period. The period is the one-shot override
 * if there is one, otherwise one interval field of the core application's policy, otherwise the
 * caller's default. The override is looked at first, so no policy is loaded while it is set.
 */
#include "scheduler/TvCoreTask.h"

#include "base/ITvPolicyAccess.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "scheduler/TvSchedulerClock.h"

namespace Torvan::TVQEL {

std::int64_t CTvCoreTask::Now() {
    return m_context.clock ? m_context.clock->Now() : TvSystemClock::Instance().Now();
}

bool CTvCoreTask::LoadCorePolicy(PolicyGeneralSettings& settings) {
    return m_context.policy &&
           m_context.policy->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault);
}

std::int64_t CTvCoreTask::OverrideOrPolicyPeriod(const wchar_t* method, const wchar_t* setting,
                                                int PolicyGeneralSettings::*interval, std::int64_t defaultPeriod) {
    const std::int64_t override = GetOverrideFrequency();
    // Zero is a real override and means no delay; only a negative value means that none is set.
    if (override >= 0) {
        QELLOG_INFO(method, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    PolicyGeneralSettings settings;
    std::int64_t period = defaultPeriod;
    if (LoadCorePolicy(settings)) period = PolicyPeriod(method, setting, settings.*interval, defaultPeriod);
    QELLOG_INFO(method, L"Returning actual frequency: %d", static_cast<int>(period));
    return period;
}

}  // namespace Torvan::TVQEL
