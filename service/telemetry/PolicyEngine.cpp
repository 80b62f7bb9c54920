/*
 * Holds the telemetry policy in memory and answers lookups from it. Refresh replaces the rules
 * with those of the current policy, or empties them and turns function-call aggregation off when
 * there is none. Each map has its own mutex, and no method holds both at once, so there is no lock
 * order to keep.
 */
#include "telemetry/PolicyEngine.h"

#include "base/ServiceHooks.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <sstream>

namespace Torvan::TVQEL::Telemetry {

namespace {
constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Telemetry::PolicyEngine::Refresh";
}

// "ui|2,net|0" gives ui 2 and net 0. A later item with the same key replaces an earlier one.
FlagMap ParseFlagList(const std::wstring& text) {
    FlagMap map;
    for (const std::wstring& item : stringutils::Split(text, L',')) {
        const std::vector<std::wstring> parts = stringutils::Split(item, L'|');
        // An item with a key and no value says nothing about that key.
        if (parts.size() != 2 || parts[1].empty()) continue;
        std::wistringstream in(parts[1]);
        long long value = 0;
        // Text that is no number, or one beyond the range of long long, counts as 0, which for a
        // component means kDisabled.
        if (!(in >> value)) value = 0;
        // Only the low 32 bits stay: 4294967297 becomes 1 and -1 becomes 4294967295.
        map[parts[0]] = static_cast<std::uint32_t>(static_cast<unsigned long long>(value) & 0xFFFFFFFFull);
    }
    return map;
}

void PolicyEngine::Refresh() {
    QELLOG_TRACK(kMethod, L"reloading the policy");
    Analytics::TelemetryPolicySettings settings;
    Analytics::ITvAnalyticsPolicy* policy = ServiceHooks::Policy();
    if (!policy || !policy->GetTelemetrySettings(settings)) {
        QELLOG_INFO(kMethod, L"No cached policy found for QEL Appid.So telemetry sdk will be in OFF conditon");
        m_fcAggregationEnabled = false;
        {
            std::lock_guard<std::mutex> lock(m_componentMutex);
            m_componentFlags.clear();
        }
        std::lock_guard<std::mutex> lock(m_thresholdMutex);
        m_thresholds.clear();
        return;
    }
    QELLOG_TRACK(kMethod, L"Got cached policy for qel appid.");
    m_fcAggregationEnabled = settings.fcAggregationEnabled;
    // Both lists are parsed before a lock is taken, so lookups wait only for the swap.
    FlagMap flags = ParseFlagList(settings.componentsFlag);
    FlagMap thresholds = ParseFlagList(settings.eventsThreshold);
    {
        std::lock_guard<std::mutex> lock(m_componentMutex);
        m_componentFlags.swap(flags);
    }
    {
        std::lock_guard<std::mutex> lock(m_thresholdMutex);
        m_thresholds.swap(thresholds);
    }
    QELLOG_TRACK(kMethod, L"isFCAggregationEnabled:%d, componenttoflag:%s , eventthreshold:%s",
                 settings.fcAggregationEnabled ? 1 : 0, settings.componentsFlag.c_str(),
                 settings.eventsThreshold.c_str());
}

// The map comes by reference and is read only once the lock is held, so mutex must be the one that
// guards it. With "default" 1 and "ui" 2, the name "net" gives 1. On false, value is untouched.
bool PolicyEngine::Lookup(std::mutex& mutex, const FlagMap& map, const std::wstring& name, std::uint32_t& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(name);
    if (it == map.end()) it = map.find(L"default");
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

bool PolicyEngine::LookupComponentFlag(const std::wstring& component, std::uint32_t& flag) {
    return Lookup(m_componentMutex, m_componentFlags, component, flag);
}

bool PolicyEngine::LookupThreshold(const std::wstring& eventType, std::uint32_t& threshold) {
    return Lookup(m_thresholdMutex, m_thresholds, eventType, threshold);
}

}  // namespace Torvan::TVQEL::Telemetry
