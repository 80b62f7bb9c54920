// The telemetry rules of the core application's policy: whether function calls are aggregated,
// a flag per component and a threshold per event type, reloaded on every policy refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Torvan::TVQEL::Telemetry {

using FlagMap = std::map<std::wstring, std::uint32_t>;

// "k|v,k|v": items without exactly one "|" are skipped; the value's leading number, low 32 bits.
FlagMap ParseFlagList(const std::wstring& text);

class PolicyEngine {
public:
    enum ComponentFlag : std::uint32_t { kDisabled = 0, kFullReport = 1, kAggregate = 2 };

    void Refresh();
    // The entry of the name, else of "default"; false when neither exists.
    bool LookupComponentFlag(const std::wstring& component, std::uint32_t& flag);
    bool LookupThreshold(const std::wstring& eventType, std::uint32_t& threshold);
    bool IsFcAggregationEnabled() const { return m_fcAggregationEnabled; }

private:
    static bool Lookup(std::mutex& mutex, const FlagMap& map, const std::wstring& name, std::uint32_t& value);

    std::mutex m_componentMutex;
    FlagMap m_componentFlags;
    std::mutex m_thresholdMutex;
    FlagMap m_thresholds;
    std::atomic<bool> m_fcAggregationEnabled{false};
};

}  // namespace Torvan::TVQEL::Telemetry
