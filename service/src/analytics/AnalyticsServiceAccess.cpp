/*
 * Adapts the policy client, the discovery lookup and the enrollment client to the interfaces
 * analytics sees. A policy request parses into a fresh serializer and returns it wrapped, so a
 * caller can keep the result and query it per event type later. Upload URLs come from the lookup
 * registered in the module configuration, and failures there leave with a filled error.
 */
#include "analytics/AnalyticsServiceAccess.h"

#include "base/ITvServiceUrlLookup.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "enrollment/BasicEnroll_client.h"
#include "policy/TvPolicyClientV2.h"
#include "policydata/TvPolicySerializer.h"

namespace Torvan::TVQEL::Analytics {

namespace {

// One application's parsed policy, read under the serializer's own lock.
class SerializedAppPolicy : public ITvAppPolicy {
public:
    // The pointer must not be null, as the getter uses it unchecked; GetSerializedPolicy below
    // passes one it has just made.
    explicit SerializedAppPolicy(std::shared_ptr<CTvPolicySerializer> policy) : m_policy(std::move(policy)) {}

    bool GetEventCategorySettings(const std::wstring& eventType, EventCategorySettings& out) override {
        // Two types share this name: the qualified one is what the serializer fills, the
        // unqualified one is what analytics reads, so the fields are copied across one by one.
        Torvan::TVQEL::EventCategorySettings in;
        if (!m_policy->GetEventCategorySettings(eventType, in)) return false;
        // Reset only after the serializer succeeded: a failed query leaves the caller's settings
        // as they were, and a successful one carries no rules over from an earlier event type.
        out = EventCategorySettings();
        out.policyId = in.policyId;
        out.enabled = in.enabled;
        out.uploadInterval = in.uploadInterval;
        out.sourceIdBlockList = in.sourceIdBlacklist;
        out.filtersAreBlockLists = in.filtersAreBlacklist;
        out.modules = in.moduleFilter;
        for (const auto& rule : in.regexFilterRules) out.regexRules.push_back({rule.id, rule.header, rule.data, rule.isand});
        out.rawEnabled = in.rawOutput;
        out.jsonToRaw = in.jsonToRaw;
        out.rawColumns = in.rawColumnNames;
        out.sizeRestriction = in.sizeRestrictionEnabled;
        out.reportRejected = in.reportRejectedEvents;
        out.maxEventSize = in.maxEventSize;
        out.attachEventText = in.logDataEnabled;
        out.attachedTextLength = in.logByteCount;
        out.uploadServices = in.uploadServices;
        out.meteringNodes = in.meteringNodes;
        out.maxBatchSize = in.maxUploadBatchSize;
        return true;
    }

private:
    std::shared_ptr<CTvPolicySerializer> m_policy;
};

}  // namespace

// Null when the client reports failure, which callers must check before asking for settings.
std::shared_ptr<ITvAppPolicy> CTvAnalyticsPolicyAccess::GetSerializedPolicy(const std::wstring& appId, int mode) {
    auto policy = std::make_shared<CTvPolicySerializer>();
    TvPolicyClientV2 client(false, true);
    if (!client.GetSerializedPolicy(appId, *policy, mode)) return nullptr;
    return std::make_shared<SerializedAppPolicy>(std::move(policy));
}

bool CTvAnalyticsPolicyAccess::HasRawPolicy(const std::wstring& appId, int mode) {
    TvPolicyClientV2 client(false, true);
    std::wstring raw;
    // The policy text is read only to learn whether it can be had, and is then dropped.
    return client.GetRawPolicy(appId, raw, mode);
}

std::vector<std::wstring> CTvAnalyticsPolicyAccess::GetPolicyTableApps() {
    std::vector<std::wstring> apps;
    CollectPolicyApps(apps, true);
    return apps;
}

bool CTvAnalyticsPolicyAccess::GetTelemetrySettings(TelemetryPolicySettings& out) {
    CTvPolicySerializer policy;
    TvPolicyClientV2 client(false, true);
    // On failure nothing in the output is touched, so values the caller set beforehand stay in
    // force.
    if (!client.GetSerializedPolicy(Constants::CoreAppId, policy, ITvAnalyticsPolicy::kCacheThenStale)) return false;
    out.fcAggregationEnabled = policy.generalSettings.tel_fcaggregation_enabled;
    out.componentsFlag = policy.generalSettings.tel_components_flag;
    out.eventsThreshold = policy.generalSettings.tel_events_threshold;
    return true;
}

bool CTvAnalyticsServiceLocator::GetServersForService(const std::wstring& appId, const std::wstring& serviceName,
                                                      std::vector<std::wstring>& urls, CTvErrorInfo& error) {
    ITvServiceUrlLookup* lookup = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The record lock covers only the copy of the pointer, so it is not held while the lookup
        // runs.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        lookup = config.m_pServiceUrlLookup;
    }
    CTvErrorInfo lookupError;
    // The scheduler waits for the network only when it sees the discovery client's own error.
    if (lookup && lookup->GetServersWithError(appId, true, true, serviceName, urls, lookupError)) {
        // A lookup that succeeds without any URL counts as a failure too and goes on to the error
        // handling below.
        if (!urls.empty()) return true;
    }
    error = lookupError;
    // An error with code 0 and no category would tell the caller nothing, so it becomes an API
    // error naming the service. An error the lookup did fill in passes through unchanged.
    if (error.code == 0 && error.category == kErrorCategoryNone) {
        error.category = kErrorCategoryApi;
        error.description = L"no URL for service " + serviceName;
    }
    return false;
}

bool CTvAnalyticsServiceLocator::GetDeviceId(std::wstring& deviceId) {
    BasicEnrollment::WebClient client(Constants::CoreAppId, true, false);
    // An empty id is reported as failure even when the client call succeeded.
    return client.GetDeviceId(deviceId) && !deviceId.empty();
}

}  // namespace Torvan::TVQEL::Analytics
