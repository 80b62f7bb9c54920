/*
 * Connects the analytics and telemetry subsystems to the core API. An adapter presents the
 * analytics model through the core's interface, and the wiring function stores callbacks that
 * create these objects on demand, along with the process-wide helpers they look up through
 * ServiceHooks.
 */
#include "coresdk/CoreAnalytics.h"

#include "analytics/AnalyticsModelFactory.h"
#include "analytics/AnalyticsServiceAccess.h"
#include "analytics/StagingStore.h"
#include "analytics/analyticsModel.h"
#include "base/ServiceHooks.h"
#include "telemetry/TelemetryReport.h"
#include "telemetry/telemetrySdk.h"

namespace Torvan::TVQEL {

namespace {
// Owns the model as a member, so the pointer from Model() is valid only as long as this adapter
// lives.
class CoreAnalytics : public ITvCoreAnalytics {
public:
    ITvAnalyticsModel* Model() override { return &m_model; }
    bool Init() override { return m_model.Init(); }
    void Deinit() override { m_model.Deinit(); }
    void OnPolicyRefresh(const std::wstring& appId) override { m_model.onPolicyRefresh(appId); }
    // Only the success flag of the result is passed on to the model.
    void OnUploadComplete(const std::wstring& tokenId, const TvUploadResult& result) override {
        m_model.OnUploadComplete(tokenId, result.success);
    }

private:
    Analytics::analyticsModel m_model{true, true};
};
}  // namespace

std::unique_ptr<ITvCoreAnalytics> CreateCoreAnalytics() { return std::make_unique<CoreAnalytics>(); }

// The helper objects are function statics because only their addresses are stored, and those must
// remain valid after this returns. Calling it again stores the same addresses.
void WireAnalytics(CoreSdkServices& services) {
    // Without these, telemetry never sees a policy (its aggregation stays off) and the model can
    // neither find an event's policy (every event stays staged) nor an upload URL.
    static Analytics::CTvAnalyticsPolicyAccess policyAccess;
    static Analytics::CTvAnalyticsServiceLocator locator;
    ServiceHooks::SetPolicy(&policyAccess);
    ServiceHooks::SetLocator(&locator);
    static Analytics::AnalyticsModelFactory factory;
    services.analyticsFactory = &factory;
    services.createAnalytics = [] { return CreateCoreAnalytics(); };
    services.createTelemetry = [](ITvEventDispatcher* dispatcher) {
        return TSafePtr<ITvTelemetrySdk>(new Telemetry::telemetrySdk(dispatcher));
    };
    // The null dispatcher is what sets this one-shot SDK apart from the one created above.
    services.createUploadTelemetry = [] { return TSafePtr<ITvTelemetrySdk>(new Telemetry::telemetrySdk(nullptr)); };
    // Of the session packet only its origin enters the conversion.
    services.convertToReport = [](const Telemetry::SessionPacket& packet, const Telemetry::RawEvent& event,
                                  EventRecord& out) {
        return Telemetry::TelemetryUtil::ConvertToQELReport(packet.origin, event, out);
    };
    services.stageEvents = [](const std::vector<EventRecord>& events) { return StagingStore::StoreEvents(events); };
}

}  // namespace Torvan::TVQEL
