// The answers of the policy, discovery and enrollment layers to the questions telemetry and
// analytics ask through base/ITvAnalyticsPolicy.h and base/ITvServiceLocator.h. The service's
// start-up puts one of each into ServiceHooks before it starts the telemetry SDK and the model.
#pragma once

#include "base/ITvAnalyticsPolicy.h"
#include "base/ITvServiceLocator.h"

namespace Torvan::TVQEL::Analytics {

// Policies through the policy client (stale copies allowed, no refresh announcements).
class CTvAnalyticsPolicyAccess : public ITvAnalyticsPolicy {
public:
    std::shared_ptr<ITvAppPolicy> GetSerializedPolicy(const std::wstring& appId, int mode) override;
    bool HasRawPolicy(const std::wstring& appId, int mode) override;
    std::vector<std::wstring> GetPolicyTableApps() override;
    bool GetTelemetrySettings(TelemetryPolicySettings& out) override;
    virtual ~CTvAnalyticsPolicyAccess() = default;
};

// Upload URLs through the discovery lookup of the active configuration; the device id from the
// core application's enrollment cache.
class CTvAnalyticsServiceLocator : public ITvServiceLocator {
public:
    bool GetServersForService(const std::wstring& appId, const std::wstring& serviceName,
                              std::vector<std::wstring>& urls, CTvErrorInfo& error) override;
    bool GetDeviceId(std::wstring& deviceId) override;
    virtual ~CTvAnalyticsServiceLocator() = default;
};

}  // namespace Torvan::TVQEL::Analytics
