// How long a scheduled task waits after a failed run: one step further along its application's
// policy list of intervals for every consecutive failure of the same cloud service, for the
// services whose discovery entry asks for exponential retry.
#pragma once

#include "runtime/TvComponent.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvScheduledTask;
class ITvPolicyAccess;
class ITvServiceDiscoveryAccess;
struct CTvErrorInfo;

// Used only on the scheduler thread; takes no lock.
class CTvExponentialRetry : public TvComponent {
public:
    // Either may be null: no policy means no back-off, no discovery leaves the retry types as they are.
    CTvExponentialRetry(ITvPolicyAccess* policy, ITvServiceDiscoveryAccess* discovery);

    // True when a back-off delay was set as the task's override frequency; false when exponential
    // retry does not apply to the failure (the scheduler then uses its failure delay).
    bool GoForExponentialRetry(const CTvErrorInfo& error, CTvScheduledTask& task);
    bool InitExponentialRetry(const CTvErrorInfo& error);
    // After a success of the service: its next failure starts the list again.
    void Reset(const std::wstring& serviceName);
    bool DoServiceDiscovery(const std::wstring& appId);
    void LogAndReportIfNeeded(const CTvErrorInfo& error, std::int64_t delay);

    std::uint32_t FailureCount(const std::wstring& serviceName) const;

private:
    // Entry n of the list (its last entry past the end); a non-positive entry falls back to the
    // default list's entry n (its last entry past the end).
    std::int64_t IntervalAt(std::size_t index);

    ITvPolicyAccess* m_policy;
    ITvServiceDiscoveryAccess* m_discovery;
    std::map<std::wstring, std::wstring> m_retryTypes;
    std::map<std::wstring, std::uint32_t> m_failureCounts;
    std::vector<std::wstring> m_intervals;
    bool m_reporting = false;
    std::set<std::wstring> m_warnedEntries;
};

// The category of an error record as the back-off reports it.
const wchar_t* ErrorCategoryText(std::uint32_t category);

}  // namespace Torvan::TVQEL
