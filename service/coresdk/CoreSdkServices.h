// What the core API and core setup objects run or call of the subsystems wired in by the service:
// the analytics model and telemetry SDK they own, policy, context enrollment and the access
// objects that the scheduler and the lower layers reach upward through.
#pragma once

#include "base/EventRecord.h"
#include "base/TvBase.h"
#include "base/TvErrorInfo.h"
#include "coresdk/ITvCoreSdk.h"
#include "discovery/TvServiceDiscoverySerializer.h"
#include "network/ActiveNetwork.h"
#include "telemetrysession/SessionWrap.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class ITvAnalyticsModel;
class ITvAnalyticsModelFactory;
class ITvEnrollmentAccess;
class ITvEventDispatcher;
class ITvPolicyAccess;
class ITvPropertyStore;
class ITvSchedulerClock;
class ITvServiceDiscoveryAccess;
class ITvServiceUrlLookup;
class ITvTelemetrySdk;
class TvComponent;

// The analytics model the core API owns: its event interface and its life cycle.
class ITvCoreAnalytics {
public:
    virtual ~ITvCoreAnalytics() = default;
    virtual ITvAnalyticsModel* Model() = 0;
    virtual bool Init() = 0;
    virtual void Deinit() = 0;
    virtual void OnPolicyRefresh(const std::wstring& appId) = 0;
    virtual void OnUploadComplete(const std::wstring& tokenId, const TvUploadResult& result) = 0;
};

// Outcome of storing request parameters for a policy service.
enum class TvParamsResult { Stored, Unreadable, NotStored };

// The policy clients as the core API's requests use them. `parent` is the calling component.
class ITvCorePolicy {
public:
    virtual ~ITvCorePolicy() = default;
    // Without force the cache first, then cache or web without the built-in default.
    virtual bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, bool force, const TvComponent* parent,
                              CTvErrorInfo& error) = 0;
    // Stores the parameters when they differ; `mustReadServer` tells whether the next read must
    // go to the server. Unreadable: the text is no parameter set; NotStored: `error` says why.
    virtual TvParamsResult SetPolicyParams(const std::wstring& appId, const std::wstring& paramsJson,
                                           bool forceReplace, bool& mustReadServer, const TvComponent* parent,
                                           CTvErrorInfo& error) = 0;
    // Both texts are filled as far as the read got, also on failure.
    virtual bool GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                                    std::wstring& additionalInfo, const TvComponent* parent,
                                    CTvErrorInfo& error) = 0;
    // The parameters must name a "category".
    virtual TvParamsResult SetCustomPolicyParams(const std::wstring& appId, const std::wstring& paramsJson,
                                                 bool forceReplace, const TvComponent* parent) = 0;
};

// The context-enrollment model as the core SDK objects use it.
class ITvCoreContextEnrollment {
public:
    virtual ~ITvCoreContextEnrollment() = default;
    virtual void UpdatePartner(const std::wstring& appId) = 0;
    virtual bool UpdateAppStatus(const std::wstring& appId, const std::wstring& state) = 0;
    virtual bool UpdateEnrollmentParams(const std::wstring& appId, const std::wstring& dataJson, bool replace) = 0;
    virtual bool GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson) = 0;
    virtual bool UpdateNetwork(const ActiveNetwork& network) = 0;
    virtual bool ForceSync(CTvErrorInfo& error, const std::wstring& trigger) = 0;
};

// Pointers are not owned and may be null: a missing service behaves as one that cannot answer
// (its requests fail with their error codes). The module configuration's own pointers, when
// set, take precedence over the discovery, policy-access and property-store entries here.
struct CoreSdkServices {
    // The core API's analytics model; none: events are refused.
    std::function<std::unique_ptr<ITvCoreAnalytics>()> createAnalytics;
    // The core API's telemetry SDK, running its thread over the dispatcher; none: sessions are
    // not aggregated.
    std::function<TSafePtr<ITvTelemetrySdk>(ITvEventDispatcher* dispatcher)> createTelemetry;
    // A one-shot telemetry SDK without a thread (core setup's instrumentation upload).
    std::function<TSafePtr<ITvTelemetrySdk>()> createUploadTelemetry;
    // Turns one raw telemetry event of a session into an analytics event.
    std::function<bool(const Telemetry::SessionPacket& packet, const Telemetry::RawEvent& event, EventRecord& out)>
        convertToReport;
    // Stores events in tb_staging in one transaction; true when any was stored.
    std::function<bool(const std::vector<EventRecord>& events)> stageEvents;
    // The partner values of an application for the client's discovery answer.
    PartnerValueReader partnerValues;

    ITvCorePolicy* policy = nullptr;
    ITvCoreContextEnrollment* contextEnrollment = nullptr;
    ITvPolicyAccess* policyAccess = nullptr;
    ITvEnrollmentAccess* enrollmentAccess = nullptr;
    ITvAnalyticsModelFactory* analyticsFactory = nullptr;
    ITvServiceDiscoveryAccess* discoveryAccess = nullptr;
    ITvServiceUrlLookup* urlLookup = nullptr;
    ITvPropertyStore* propertyStore = nullptr;
    ITvSchedulerClock* clock = nullptr;

    // The set the factories use, wired to the service's own subsystems.
    static CoreSdkServices& Process();
};

}  // namespace Torvan::TVQEL
