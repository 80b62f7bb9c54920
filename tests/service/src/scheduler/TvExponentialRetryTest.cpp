// The back-off after failed runs: the delays along a policy list and the default list, which
// failures it applies to, separate counts per service and the reset after a success.
#include "scheduler/TvExponentialRetry.h"

#include "service/src/scheduler/SchedulerTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace schedtest;

namespace {

struct RetryRig {
    FakePolicy policy;
    FakeDiscovery discovery;
    CTvExponentialRetry retry{&policy, &discovery};
    ScriptedTask task{L"A", 3600};

    explicit RetryRig(const std::wstring& stats, const std::wstring& retryType = L"expo") {
        policy.m_settings.er_exponential_Retry = true;
        policy.m_settings.er_Reporting_Enabled = false;
        policy.m_settings.er_exponentialRetryStats = stats;
        discovery.Add(L"svc-1", retryType);
        discovery.Add(L"svc-2", retryType);
    }
    // The delay the next failure of the service gets, or -1 when no back-off applies.
    std::int64_t Fail(const std::wstring& service = L"svc-1") {
        task.SetOverrideFrequency(-1);
        if (!retry.GoForExponentialRetry(MakeError(kErrorCategoryHttp, L"app-1", service), task)) return -1;
        return task.GetOverrideFrequency();
    }
    std::vector<std::int64_t> Failures(int count) {
        std::vector<std::int64_t> delays;
        for (int i = 0; i < count; ++i) delays.push_back(Fail());
        return delays;
    }
};

}  // namespace

TEST(TvExponentialRetry, DelaysFollowThePolicyListThenItsLastEntry) {
    using Delays = std::vector<std::int64_t>;
    const std::pair<std::wstring, Delays> cases[] = {
        {L"60,120", {60, 120, 120, 120}},
        {L"", {300, 600, 1200, 7200, 7200}},         // the default list
        {L"10,,30", {10, 600, 30, 30}},              // an empty entry takes the default's entry
        {L"abc,0,5", {300, 600, 5, 5}},              // unreadable and zero entries too
        {L"40,-1", {40, 600, 7200}},                 // past the end: the default's last entry
        {L" 15, 25", {15, 25, 25}},
    };
    for (const auto& [stats, expected] : cases) {
        SCOPED_TRACE(std::string(stats.begin(), stats.end()));
        RetryRig rig(stats);
        EXPECT_EQ(rig.Failures(static_cast<int>(expected.size())), expected);
    }
}

TEST(TvExponentialRetry, AppliesOnlyToExpoServicesOfAnEnabledPolicy) {
    {
        RetryRig rig(L"60", L"EXPO");
        EXPECT_EQ(rig.Fail(), 60);  // any letter case
        EXPECT_EQ(rig.Fail(L"not-discovered"), -1);
    }
    {
        RetryRig rig(L"60", L"linear");
        EXPECT_EQ(rig.Fail(), -1);
    }
    {
        RetryRig rig(L"60");
        rig.policy.m_settings.er_exponential_Retry = false;
        EXPECT_EQ(rig.Fail(), -1);
    }
    {
        RetryRig rig(L"60");
        rig.policy.m_fail = true;
        EXPECT_EQ(rig.Fail(), -1);
        EXPECT_EQ(rig.task.GetOverrideFrequency(), -1);
    }
    {
        RetryRig rig(L"60");
        rig.discovery.m_fail = true;  // nothing known yet: no retry type
        EXPECT_EQ(rig.Fail(), -1);
    }
}

TEST(TvExponentialRetry, ServicesCountApartAndASuccessStartsAgain) {
    RetryRig rig(L"60,120,240");
    EXPECT_EQ(rig.Fail(L"svc-1"), 60);
    EXPECT_EQ(rig.Fail(L"svc-2"), 60);
    EXPECT_EQ(rig.Fail(L"svc-1"), 120);
    EXPECT_EQ(rig.Fail(L"svc-2"), 120);
    EXPECT_EQ(rig.Fail(L"svc-1"), 240);
    rig.retry.Reset(L"svc-1");
    EXPECT_EQ(rig.Fail(L"svc-1"), 60);
    EXPECT_EQ(rig.Fail(L"svc-2"), 240);
    // The policy and discovery of the failing application are the ones read.
    EXPECT_EQ(rig.policy.m_loads.back(), std::make_pair(std::wstring(L"app-1"), 3));
    EXPECT_EQ(rig.discovery.m_calls.back().appId, L"app-1");
}

TEST(TvExponentialRetry, CategoriesHaveTheirReportedNames) {
    EXPECT_STREQ(ErrorCategoryText(0), L"None");
    EXPECT_STREQ(ErrorCategoryText(1), L"clientAPI");
    EXPECT_STREQ(ErrorCategoryText(2), L"Network");
    EXPECT_STREQ(ErrorCategoryText(3), L"RestAPI");
    EXPECT_STREQ(ErrorCategoryText(4), L"Unknown");
}
