/*
 * Decides how long a failed task waits before it runs again, using a list of intervals and a
 * failure count per service. GoForExponentialRetry reads the application and service from the
 * error, loads that application's policy and interval list, and asks service discovery for the
 * retry types. If the service's type is "expo", it writes the interval for the current count into
 * the task's override. Counts last across calls until Reset sets one back to 0. The members are
 * used without a lock here, so calls on one object must not overlap.
 */
#include "scheduler/TvExponentialRetry.h"

#include "base/ITvPolicyAccess.h"
#include "base/ITvServiceDiscoveryAccess.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvErrorInfo.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvScheduledTask.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kDoServiceDiscovery = L"Torvan::TVQEL::CTvExponentialRetry::DoServiceDiscovery";
constexpr const wchar_t* kGoForExponentialRetry = L"Torvan::TVQEL::CTvExponentialRetry::GoForExponentialRetry";
constexpr const wchar_t* kInitExponentialRetry = L"Torvan::TVQEL::CTvExponentialRetry::InitExponentialRetry";
constexpr const wchar_t* kLogAndReportIfNeeded = L"Torvan::TVQEL::CTvExponentialRetry::LogAndReportIfNeeded";

std::wstring Param(const CTvErrorInfo& error, const wchar_t* name) {
    std::wstring value;
    error.GetParam(name, value);
    return value;
}

// Entry `index` of the default list, or its last entry when the list is shorter.
std::int64_t DefaultInterval(std::size_t index) {
    const std::vector<std::wstring> defaults = stringutils::Split(Constants::kDefaultRetryIntervals, L',');
    // Must come before the line below, where size() - 1 would wrap around on an empty list. There
    // an index past the end is held at the last entry: with four entries, index 9 becomes 3.
    if (defaults.empty()) return 300;
    return ToInt(defaults[index < defaults.size() ? index : defaults.size() - 1]);
}

}  // namespace

// A category above 3 gives "Unknown", so the log line has a text for every value.
const wchar_t* ErrorCategoryText(std::uint32_t category) {
    switch (category) {
    case 0: return L"None";
    case 1: return L"clientAPI";
    case 2: return L"Network";
    case 3: return L"RestAPI";
    default: return L"Unknown";
    }
}

CTvExponentialRetry::CTvExponentialRetry(ITvPolicyAccess* policy, ITvServiceDiscoveryAccess* discovery)
    : TvComponent(L"", L"unknown", 0), m_policy(policy), m_discovery(discovery) {
    m_name = L"expretry";
    m_module = L"scheduler";
    m_flag = 1;
}

// Prepares the policy switches, retry types and intervals for the error's application. False means
// that no retry may be set, either because the policy could not be loaded or because it has the
// feature turned off.
bool CTvExponentialRetry::InitExponentialRetry(const CTvErrorInfo& error) {
    const std::wstring appId = Param(error, kErrorParamAppId);
    PolicyGeneralSettings settings;
    if (!m_policy || !m_policy->LoadPolicySettings(appId, settings, this, kPolicyModeCacheStaleDefault)) {
        QELLOG_ERROR(kInitExponentialRetry, L"Failed to get policy for appid '%s'", appId.c_str());
        return false;
    }
    if (!settings.er_exponential_Retry) {
        QELLOG_INFO(kInitExponentialRetry, L"Exponential Retry feature is not enabled in policy for appid %s",
                    appId.c_str());
        return false;
    }
    m_reporting = settings.er_Reporting_Enabled;
    // A failed discovery does not end the setup. Types found by earlier calls stay in use, and a
    // service without a known type is refused later in GoForExponentialRetry.
    DoServiceDiscovery(appId);
    // Replaced at every call, so the intervals of another application's policy are not carried
    // over.
    m_intervals = stringutils::Split(settings.er_exponentialRetryStats, L',');
    QELLOG_INFO(kInitExponentialRetry, L"exponential retry stats retrieved from policy = %s",
                settings.er_exponentialRetryStats.c_str());
    if (m_intervals.empty()) {
        QELLOG_INFO(kInitExponentialRetry,
                    L"policy doesn't contain all the info required for exponential retry intervals, so setting the "
                    L"interval to default");
        // IntervalAt reads back() when the index is past the end, which needs a list with at least
        // one entry.
        m_intervals = stringutils::Split(Constants::kDefaultRetryIntervals, L',');
    }
    return true;
}

bool CTvExponentialRetry::DoServiceDiscovery(const std::wstring& appId) {
    QELLOG_INFO(kDoServiceDiscovery, L"attempting service discovery for appid: %s", appId.c_str());
    std::wstring answer;
    if (!m_discovery || !m_discovery->GetSerializedSDInfo(appId, false, true, this, answer)) {
        QELLOG_ERROR(kDoServiceDiscovery, L"service discovery failed for appid='%s'", appId.c_str());
        return false;
    }
    const std::vector<std::wstring> services = m_discovery->GetServiceEntries(answer);
    QELLOG_INFO(kDoServiceDiscovery, L"received %d services.", static_cast<int>(services.size()));
    for (const auto& service : services) {
        SDServiceEntry entry;
        if (!m_discovery->FindServiceEntry(answer, service, entry)) {
            QELLOG_ERROR(kDoServiceDiscovery, L"service discovery failed, possibly empty response.");
            // Reset to default fields, so that nothing a failed lookup may have written gets into
            // the map.
            entry = SDServiceEntry();
        }
        // emplace keeps the type recorded first for a name. A changed type takes effect only after
        // Reset has emptied the map.
        m_retryTypes.emplace(entry.service_name, entry.additional_params.retry_type);
    }
    return true;
}

std::int64_t CTvExponentialRetry::IntervalAt(std::size_t index) {
    // Past the end of the list every further failure takes its last entry, or the default's last.
    const bool pastEnd = index >= m_intervals.size();
    const std::wstring& text = pastEnd ? m_intervals.back() : m_intervals[index];
    const std::int64_t value = ToInt(text);
    if (value > 0) return value;
    // Cast to size_t, -1 is the largest possible index, so DefaultInterval returns its last entry.
    // Within the list, a bad entry is replaced by the default at the same position. The warning
    // below is given once for each distinct text.
    const std::int64_t fallback = DefaultInterval(pastEnd ? static_cast<std::size_t>(-1) : index);
    // A zero or unreadable entry would retry at once on every pass and hammer the service.
    if (!text.empty() && m_warnedEntries.insert(text).second)
        QELLOG_WARN(kGoForExponentialRetry, L"retry interval '%s' is not a positive number, using %d seconds",
                    text.c_str(), static_cast<int>(fallback));
    return fallback;
}

// True means the task's override is set and the failure is counted. False leaves both the task and
// the count as they were.
bool CTvExponentialRetry::GoForExponentialRetry(const CTvErrorInfo& error, CTvScheduledTask& task) {
    QELLOG_INFO(kGoForExponentialRetry, L"GoForExponentialRetry called");
    if (!InitExponentialRetry(error)) {
        QELLOG_INFO(kGoForExponentialRetry, L"InitExponentialRetry failed. Quitting exponential retry.");
        return false;
    }
    const std::wstring service = Param(error, kErrorParamServiceName);
    const auto type = m_retryTypes.find(service);
    // Refuses a service that discovery did not name as well as one with another type; letter case
    // does not matter.
    if (type == m_retryTypes.end() || !stringutils::EqualsNoCase(type->second, L"expo")) {
        QELLOG_INFO(kGoForExponentialRetry, L"Exponential retry not enabled for service = %s", service.c_str());
        return false;
    }
    const auto count = m_failureCounts.find(service);
    // The number of failures before this one is also the index into the list. With the intervals
    // 60,300,900, the first three failures in a row wait 60, 300 and 900 seconds, and the fourth
    // waits 900 again.
    const std::uint32_t n = count == m_failureCounts.end() ? 0 : count->second;
    const std::int64_t delay = IntervalAt(n);
    LogAndReportIfNeeded(error, delay);
    // The core tasks' GetFrequency returns this delay ahead of their normal period until their
    // next Execute drops it.
    task.SetOverrideFrequency(delay);
    m_failureCounts[service] = n + 1;
    return true;
}

void CTvExponentialRetry::Reset(const std::wstring& serviceName) {
    // Only the named service starts again from the first interval, but the retry types of all
    // services are dropped, so the next failure depends on a new discovery.
    m_failureCounts[serviceName] = 0;
    m_retryTypes.clear();
}

void CTvExponentialRetry::LogAndReportIfNeeded(const CTvErrorInfo& error, std::int64_t delay) {
    // The policy's reporting switch changes only the log entry: the bare delay, or the delay with
    // application, service and error details. The delay itself is the same.
    if (!m_reporting) {
        QELLOG_INFO(kLogAndReportIfNeeded, L"Setting exponential retry frequency as %d", static_cast<int>(delay));
        return;
    }
    CTvQELLogger::Instance().Log(
        false, true, kLogInfo, kLogAndReportIfNeeded, QEL_WFILE, __LINE__, L"ER.LOG.200", L"", L"", L"", L"",
        L"setting exponential retry frequency as %d. appid:%s, svc_name:%s, ErrorCode:%d, ErrorType:%s, "
        L"ErrorCodeStr:%s, ErrorDesc:%s",
        static_cast<int>(delay), Param(error, kErrorParamAppId).c_str(), Param(error, kErrorParamServiceName).c_str(),
        static_cast<int>(error.code), ErrorCategoryText(error.category), error.codeText.c_str(),
        error.description.c_str());
}

// A service that has not failed yet reads as 0, just like one that was reset. Looking it up with
// find adds no entry to the map, as operator[] would.
std::uint32_t CTvExponentialRetry::FailureCount(const std::wstring& serviceName) const {
    const auto it = m_failureCounts.find(serviceName);
    return it == m_failureCounts.end() ? 0 : it->second;
}

}  // namespace Torvan::TVQEL
