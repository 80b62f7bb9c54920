// Event-category settings of a policy that the cloud serves, fetched through the policy client
// and layered on the defaults, malformed category values included.
#include "PolicyTestSupport.h"
#include "policy/TvPolicyClientV2.h"

using namespace Torvan::TVQEL;
using namespace policytest;

namespace {

class PolicyCategoriesTest : public PolicyFixture {};

}  // namespace

TEST_F(PolicyCategoriesTest, CategoriesOfAServedPolicy) {
    const std::wstring app = NewAppId();
    // The settings as the cloud sends them: strings, one bool, malformed arrays and rules.
    const std::string settings =
        "{\"policy_expiry\":\"600\",\"custom_events\":\"Purchase:300,Crash\",\"purchase_event_enabled\":\"0\","
        "\"log_event_enabled\":true,\"instru_event_upload_interval\":\"abc\","
        "\"instru_modules_filter\":\"[\\\"core\\\",7,\\\"\\\"]\",\"tracking_modules_filter\":\"core\","
        "\"re_regex_filter\":\"[{\\\"id\\\":\\\"r1\\\",\\\"header\\\":{\\\"src\\\":\\\"^x\\\"}},{\\\"id\\\":\\\"\\\"},7]\","
        "\"exception_regex_filter\":\"[{\\\"id\\\":\\\"r2\\\",\\\"data\\\":{\\\"k\\\":\\\"\\\"}}]\","
        "\"re_sourceids_blacklist\":\"BadSrc:crash,x:y:z\",\"re_upload_url\":\"not json\","
        "\"genappevent_event_upload_interval\":\"900\"}";
    SetState("policies", "{\"" + Utf8(app) +
                             "\":{\"policy\":{\"policy_id\":\"CAT\",\"policy_version\":\"3\",\"policy_general_settings\":" +
                             settings + "}},\"KRV\":{\"status\":404}}");

    CTvPolicySerializer policy;
    ASSERT_TRUE(LoadPolicySettings(app, policy, nullptr, cacheServer));
    EXPECT_EQ(policy.policyId, L"CAT");

    EventCategorySettings s;
    policy.GetEventCategorySettings(L"purchase", s);
    EXPECT_TRUE(s.enabled);  // listed custom categories are on
    EXPECT_EQ(s.uploadInterval, 300);
    EXPECT_EQ(s.policyId, L"CAT");
    ASSERT_EQ(s.regexFilterRules.size(), 1u);  // the "re" rules, valid ones only
    EXPECT_EQ(s.regexFilterRules[0].id, L"r1");

    policy.GetEventCategorySettings(L"crash", s);
    EXPECT_EQ(s.uploadInterval, 900);
    EXPECT_EQ(s.sourceIdBlacklist, (std::vector<std::wstring>{L"badsrc"}));

    policy.GetEventCategorySettings(L"log", s);
    EXPECT_TRUE(policy.generalSettings.log_event_enabled);
    EXPECT_FALSE(s.enabled);  // the JSON bool never reached the raw view
    EXPECT_TRUE(s.sourceIdBlacklist.empty());

    policy.GetEventCategorySettings(L"instru", s);
    EXPECT_EQ(s.uploadInterval, 86400);  // no leading number counts as negative
    EXPECT_EQ(s.moduleFilter, (std::vector<std::wstring>{L"core"}));
    policy.GetEventCategorySettings(L"tracking", s);
    EXPECT_TRUE(s.moduleFilter.empty());  // not JSON: left as it was

    policy.GetEventCategorySettings(L"exception", s);
    EXPECT_TRUE(s.regexFilterRules.empty());  // its only rule has a blank value
    EXPECT_TRUE(s.enabled);

    policy.GetEventCategorySettings(L"Purchase", s);  // not a category name: the default record
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.uploadInterval, 86400);
    EXPECT_EQ(s.uploadServices, (std::vector<std::wstring>{L"QEL_GenAnalytics", L"QEL_DataAnalytics"}));
}
