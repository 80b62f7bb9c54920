// How the cloud-data objects find the running service's discovery, policy and property store, and
// the policy defaults they fall back on.
#include "cdc/CdcServices.h"

#include "CdcTestSupport.h"
#include "base/QELConstants.h"
#include "discovery/TvServiceDiscoveryAccess.h"
#include "policy/TvPolicyAccess.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// Checks where CdcServices gets its parts and what it answers when a part is absent. ForService
// takes the policy and property store from the configuration if they are set there and otherwise
// falls back on the running subsystems. A default-built CdcServices has no parts, yet its calls
// still give defined answers.
TEST(CdcServicesTest, TheServiceWiringUsesTheConfigurationThenTheSubsystemsOwn) {
    storagetest::TempFolder folder{L"cdcsvc"};
    storagetest::ActiveConfig config{folder.Path()};
    CdcServices services = CdcServices::ForService(config.Config());
    EXPECT_EQ(services.discovery, &CTvServiceDiscoveryAccess::Instance());
    EXPECT_EQ(services.policy, &CTvPolicyAccess::Instance());
    ASSERT_NE(services.properties, nullptr);
    // Writing and reading back shows that the fallback store works, not merely that the pointer is
    // set.
    EXPECT_TRUE(services.SetProperty(L"g_firstdeviceuploadttl", L"900"));
    EXPECT_EQ(services.GetProperty(L"g_firstdeviceuploadttl"), L"900");

    cdctest::FakePolicy policy;
    cdctest::FakeProperties properties;
    config.Config().m_pPolicyAccess = &policy;
    config.Config().m_pPropertyStore = &properties;
    // The services are built again because the configuration was changed after the first call.
    services = CdcServices::ForService(config.Config());
    EXPECT_EQ(services.policy, &policy);
    EXPECT_EQ(services.properties, &properties);
}

TEST(CdcServicesTest, WithoutPolicyTheBuiltInDefaultsApply) {
    CdcServices services;
    PolicyGeneralSettings settings;
    // The load returns false, but the settings are still usable and hold the defaults checked
    // next.
    EXPECT_FALSE(services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheWebFallbacks, nullptr, settings));
    EXPECT_EQ(settings.cdc_maxdevices_per_upload, 50);
    EXPECT_EQ(settings.dd_networkheuristics, L"30,5,1");
    EXPECT_EQ(services.GetProperty(L"anything"), L"");
    EXPECT_FALSE(services.SetProperty(L"anything", L"1"));

    cdctest::FakePolicy policy;
    // The edit touches a single field, so the other settings must come from the defaults.
    policy.edits[Constants::KRVAppId] = [](PolicyGeneralSettings& s) { s.cdc_ttl_device_list = 90; };
    services.policy = &policy;
    EXPECT_TRUE(services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheWebFallbacks, nullptr, settings));
    EXPECT_EQ(settings.cdc_ttl_device_list, 90);
    EXPECT_EQ(settings.server_down_retrycount, 2);  // defaults under what the policy sets
    // One entry only: the earlier load had no policy to ask. It also shows that the mode is passed
    // on, here as 1.
    EXPECT_EQ(policy.modes, (std::vector<int>{1}));
}
