/*
 * Lists the stored custom policies and requests each one again, one application and category pair
 * after another. The period follows the shared override-or-policy rule, with 3600 seconds as the
 * default. Results go to the log only.
 */
#include "scheduler/TvCustomPolicyRefreshTask.h"

#include "base/ITvPolicyAccess.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

#include <utility>
#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvCustomPolicyRefreshTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvCustomPolicyRefreshTask::Execute";
constexpr std::int64_t kDefaultPeriod = 3600;

}  // namespace

std::int64_t CTvCustomPolicyRefreshTask::GetFrequency() {
    return OverrideOrPolicyPeriod(kGetFrequency, L"custompolicyrefresh_task_interval",
                                  &PolicyGeneralSettings::custompolicyrefresh_task_interval, kDefaultPeriod);
}

std::int32_t CTvCustomPolicyRefreshTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing policy refresh task");
    // The one-shot delay is dropped before the work; dropping it afterwards would also lose one
    // requested during the run.
    SetOverrideFrequency(-1);
    std::vector<std::pair<std::wstring, std::wstring>> apps;
    // No policy service, a failed listing and an empty list all end as a success with nothing to
    // do.
    if (!m_context.policy || !m_context.policy->GetCustomPolicyApps(apps, false, true) || apps.empty()) {
        QELLOG_INFO(kExecute, L"No apps found in stored policy table");
        return kTaskSucceeded;
    }
    for (const auto& [appId, category] : apps) {
        QELLOG_INFO(kExecute, L"refresh policy for appid %s, category %s", appId.c_str(), category.c_str());
        std::wstring policy, additionalInfo;
        // The returned texts are not used here, only the success of the call. A failure does not
        // keep the remaining pairs from being refreshed.
        if (m_context.policy->GetRawCustomPolicy(appId, category, policy, additionalInfo, true, false, this))
            QELLOG_INFO(kExecute, L"Successfully refreshed policy from backend for appid = %s", appId.c_str());
        else
            QELLOG_ERROR(kExecute, L"failed to get policy for appid %s", appId.c_str());
    }
    return kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
