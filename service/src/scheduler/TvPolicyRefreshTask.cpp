/*
 * Goes through the applications in the stored policy table and asks the policy access for each
 * one's policy, in order and on the calling thread. The override is cleared first, so that after
 * the run the core policy's interval applies again.
 */
#include "scheduler/TvPolicyRefreshTask.h"

#include "base/ITvPolicyAccess.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvPolicyRefreshTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvPolicyRefreshTask::Execute";
constexpr std::int64_t kDefaultPeriod = 1800;

}  // namespace

std::int64_t CTvPolicyRefreshTask::GetFrequency() {
    return OverrideOrPolicyPeriod(kGetFrequency, L"policyrefresh_task_interval",
                                  &PolicyGeneralSettings::policyrefresh_task_interval, kDefaultPeriod);
}

std::int32_t CTvPolicyRefreshTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing policy refresh task");
    SetOverrideFrequency(-1);
    std::vector<std::wstring> appIds;
    // No policy access, a failed listing and an empty list all count as success, so none brings on
    // the scheduler's failure delay.
    if (!m_context.policy || !m_context.policy->CollectPolicyApps(appIds, false) || appIds.empty()) {
        QELLOG_INFO(kExecute, L"No apps found in stored policy table");
        return kTaskSucceeded;
    }
    for (const auto& appId : appIds) {
        QELLOG_INFO(kExecute, L"refresh policy %s", appId.c_str());
        std::wstring policy;
        // A failure is only logged; the remaining applications still get their turn.
        if (m_context.policy->GetRawPolicy(appId, policy, kPolicyModeCacheOrWeb, true, false, this))
            QELLOG_INFO(kExecute, L"Successfully refreshed policy from backend for appid = %s", appId.c_str());
        else
            QELLOG_ERROR(kExecute, L"failed to get policy for appid %s", appId.c_str());
    }
    return kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
