// The policy, discovery and enrollment layers behind the analytics seams: the core application's
// built-in policy as category settings, no policy for an unknown application, and no URLs or
// device id before discovery and enrollment have any.
#include "analytics/AnalyticsServiceAccess.h"
#include "base/ITvServiceUrlLookup.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

TEST(AnalyticsServiceAccess, BuiltInPolicyAnswersForTheCoreApplicationOnly) {
    AnalyticsEnv env;
    CTvAnalyticsPolicyAccess access;
    auto core = access.GetSerializedPolicy(kCoreApp, ITvAnalyticsPolicy::kCacheStaleThenDefault);
    ASSERT_TRUE(core);
    EventCategorySettings settings;
    ASSERT_TRUE(core->GetEventCategorySettings(L"instru", settings));
    EXPECT_EQ(settings.policyId, L"DEFAULT_PROD");
    EXPECT_EQ(settings.uploadServices, (std::vector<std::wstring>{L"QEL_GenAnalytics", L"QEL_DataAnalytics"}));
    EXPECT_EQ(settings.maxBatchSize, 1048576);
    EXPECT_EQ(settings.maxEventSize, 1048576);
    EXPECT_TRUE(settings.sizeRestriction);
    EXPECT_FALSE(access.GetSerializedPolicy(kAppA, ITvAnalyticsPolicy::kCacheThenStale)) << "nothing stored";
    EXPECT_FALSE(access.HasRawPolicy(kAppA, ITvAnalyticsPolicy::kCacheThenStale));
    TelemetryPolicySettings telemetry;
    EXPECT_FALSE(access.GetTelemetrySettings(telemetry)) << "no stored core policy";
}

TEST(AnalyticsServiceAccess, NoLookupNoUrlsAndNoEnrollmentNoDeviceId) {
    AnalyticsEnv env;
    CTvAnalyticsServiceLocator locator;
    std::vector<std::wstring> urls;
    CTvErrorInfo error;
    EXPECT_FALSE(locator.GetServersForService(kAppA, L"QEL_DataAnalytics", urls, error));
    EXPECT_FALSE(error.description.empty());
    std::wstring deviceId;
    EXPECT_FALSE(locator.GetDeviceId(deviceId));
}

// Discovery that fails as it does without a network.
class OfflineLookup : public ITvServiceUrlLookup {
public:
    bool GetServersForService(const std::wstring&, bool, bool, const TvComponent*, const std::wstring&,
                              std::vector<std::wstring>&, std::wstring*) override {
        return false;
    }
    bool GetServersWithError(const std::wstring&, bool, bool, const std::wstring&, std::vector<std::wstring>&,
                             CTvErrorInfo& error) override {
        error.code = 12007;
        error.description = L"Network Error";
        error.category = kErrorCategoryNetwork;
        return false;
    }
};

TEST(AnalyticsServiceAccess, AFailedLookupCarriesTheDiscoveryError) {
    AnalyticsEnv env;
    OfflineLookup lookup;
    env.Config().m_pServiceUrlLookup = &lookup;
    CTvAnalyticsServiceLocator locator;
    std::vector<std::wstring> urls;
    CTvErrorInfo error;
    EXPECT_FALSE(locator.GetServersForService(kAppA, L"QEL_DataAnalytics", urls, error));
    // The scheduler waits for the network only on a network error.
    EXPECT_EQ(error.category, kErrorCategoryNetwork);
    EXPECT_EQ(error.code, 12007);
    env.Config().m_pServiceUrlLookup = nullptr;
}

}  // namespace
