// What telemetry and analytics read of the cloud policy, and the way they reach the policy layer,
// which sits above them: the analytics settings of one event type of one application and the core
// application's telemetry settings. The types carry only what the pipes, batches and telemetry read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

// A rule of the regex filter: patterns per event-section key (header) and per event_data key.
struct RegexFilterRule {
    std::wstring id;
    std::map<std::wstring, std::wstring> header;
    std::map<std::wstring, std::wstring> data;
    bool isAnd = false;
};

// The analytics settings of one event type of one application; absent keys leave these values.
struct EventCategorySettings {
    std::wstring policyId;
    bool enabled = false;
    std::int32_t uploadInterval = 0;  // seconds
    // Lower-cased source ids blocked for this event type.
    std::vector<std::wstring> sourceIdBlockList;
    bool filtersAreBlockLists = false;
    std::vector<std::wstring> modules;
    std::vector<RegexFilterRule> regexRules;
    bool rawEnabled = false;
    bool jsonToRaw = false;
    std::vector<std::wstring> rawColumns;
    bool sizeRestriction = false;
    bool reportRejected = false;
    std::int32_t maxEventSize = 0;  // characters, at least 2048 once read from a policy
    bool attachEventText = false;
    std::int32_t attachedTextLength = 0;
    std::vector<std::wstring> uploadServices;
    std::vector<std::wstring> meteringNodes;
    std::int32_t maxBatchSize = 0;  // characters
};

// The telemetry keys of the core application's general settings, as texts of the policy.
struct TelemetryPolicySettings {
    bool fcAggregationEnabled = false;
    std::wstring componentsFlag;
    std::wstring eventsThreshold;
};

// One application's parsed policy; shared, guarded by its own lock.
class ITvAppPolicy {
public:
    virtual ~ITvAppPolicy() = default;
    // The settings of the event type, or of the default record for a type the policy lacks.
    virtual bool GetEventCategorySettings(const std::wstring& eventType, EventCategorySettings& out) = 0;
};

class ITvAnalyticsPolicy {
public:
    enum LoadMode : int {
        kCacheThenStale = 0,         // cached policy, then a stale cached one
        kCacheStaleThenDefault = 3,  // then the built-in default policy
    };

    // Null when the mode finds no policy for the application.
    virtual std::shared_ptr<ITvAppPolicy> GetSerializedPolicy(const std::wstring& appId, int mode) = 0;
    virtual bool HasRawPolicy(const std::wstring& appId, int mode) = 0;
    // The applications of the policy table.
    virtual std::vector<std::wstring> GetPolicyTableApps() = 0;
    // False when the core application has no cached or stale policy.
    virtual bool GetTelemetrySettings(TelemetryPolicySettings& out) = 0;

protected:
    ~ITvAnalyticsPolicy() = default;
};

}  // namespace Torvan::TVQEL::Analytics
