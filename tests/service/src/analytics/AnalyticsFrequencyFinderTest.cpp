// The upload schedule: queue order of overdue and waiting pairs, new pairs from stored events,
// stored upload times from the future, policy intervals and what wakes the scheduler.
#include "analytics/UploadStore.h"
#include "analytics/analyticsFrequencyFinder.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// An entry holds application, event type, last upload time and interval, and is due at last upload
// time plus interval. In the first case a fell due 100 seconds ago (7300 - 7200) and b 3600
// seconds ago (90000 - 86400), yet a goes first: among overdue pairs the smaller interval wins,
// not the longer delay. Waiting pairs compare by due time instead, so now + 50 goes before now +
// 100.
TEST(AnalyticsFrequencyFinderOrder, OverdueByIntervalOthersByDueTime) {
    const std::int64_t now = 1'000'000;
    struct Case {
        const char* name;
        UploadQueueEntry a, b;
        bool aFirst;
    } cases[] = {
        {"both overdue: smaller interval first", {L"a", L"t", now - 7300, 7200}, {L"b", L"t", now - 90000, 86400}, true},
        {"both overdue, reversed", {L"a", L"t", now - 90000, 86400}, {L"b", L"t", now - 7300, 7200}, false},
        {"overdue before waiting", {L"a", L"t", now - 90000, 86400}, {L"b", L"t", now, 10}, true},
        {"both waiting: earlier due first", {L"a", L"t", now, 100}, {L"b", L"t", now, 50}, false},
    };
    for (auto& c : cases) EXPECT_EQ(DueFirst(c.a, c.b, now), c.aFirst) << c.name;
}

// The failure numbers only order pairs that are both overdue. An overdue pair, failed or not,
// still goes before one that is not due yet.
TEST(AnalyticsFrequencyFinderOrder, OverduePairsThatFailedGoBehindTheOthers) {
    const std::int64_t now = 1'000'000;
    const UploadQueueEntry small{L"a", L"t", now - 7300, 7200}, large{L"b", L"t", now - 90000, 86400};
    const UploadQueueEntry waiting{L"c", L"t", now, 10};
    struct Case {
        const char* name;
        UploadQueueEntry a;
        // Zero means no failure. Otherwise a larger number is a later failure, so with 2 against 1
        // the pair holding 1 goes first, although its interval is the longer one.
        std::uint64_t aFailed;
        UploadQueueEntry b;
        std::uint64_t bFailed;
        bool aFirst;
    } cases[] = {
        {"neither failed: by interval", small, 0, large, 0, true},
        {"the smaller interval failed", small, 1, large, 0, false},
        {"both failed: the earlier failure first", small, 2, large, 1, false},
        {"a failed overdue pair still before a waiting one", small, 1, waiting, 0, true},
    };
    for (auto& c : cases) EXPECT_EQ(DueFirst(c.a, c.aFailed, c.b, c.bFailed, now), c.aFirst) << c.name;
}

// The finder under test takes a pointer to the cache, so it is created inside each test body and
// is gone before these members are destroyed.
class AnalyticsFrequencyFinderTest : public ::testing::Test {
protected:
    AnalyticsEnv env;
    AnalyticsPolicyCache cache;
};

TEST_F(AnalyticsFrequencyFinderTest, APairWhoseUploadFailedLetsTheOtherDuePairsGoFirst) {
    EventCategorySettings fast = EnabledSettings(), slow = EnabledSettings();
    fast.uploadInterval = 100;
    slow.uploadInterval = 7200;
    env.policy.SetApp(kAppA, fast);
    env.policy.SetApp(kAppB, slow);
    ASSERT_TRUE(UploadStore::StoreEvents({JsonEvent(kAppA, L"log"), JsonEvent(kAppB, L"log")}));
    // 100000 seconds exceeds both intervals, 100 and 7200, so both pairs are overdue and only
    // interval and failures decide their order.
    const std::int64_t longAgo = analyticsFrequencyFinder::Now() - 100000;
    UploadTimeStore::Save(kAppA, L"log", longAgo);
    UploadTimeStore::Save(kAppB, L"log", longAgo);
    // Events and upload times are written before Load, which builds the queue from them.
    analyticsFrequencyFinder finder(&cache);
    ASSERT_TRUE(finder.Load());
    UploadQueueEntry entry;
    ASSERT_TRUE(finder.GetNextAppToUpload(entry));
    EXPECT_EQ(entry.appId, kAppA);
    finder.OnUploadFailed(entry);
    ASSERT_TRUE(finder.GetNextAppToUpload(entry));
    EXPECT_EQ(entry.appId, kAppB) << "the failing pair no longer starves the rest";
    EXPECT_EQ(entry.lastUploadTime, longAgo);
    finder.OnUploadFailed(entry);
    // Both pairs have failed by now and kAppA failed first, so it comes round again and the two
    // take turns.
    ASSERT_TRUE(finder.GetNextAppToUpload(entry));
    EXPECT_EQ(entry.appId, kAppA) << "the pair that failed longest ago goes first";
}

// A stored time six days ahead is pulled back to the present, while one four days ahead is kept,
// so the tolerance lies somewhere between the two.
TEST_F(AnalyticsFrequencyFinderTest, StoredTimesFromTheFutureAreReset) {
    const std::int64_t now = analyticsFrequencyFinder::Now();
    ASSERT_TRUE(UploadStore::StoreEvents({JsonEvent(kAppA, L"log"), JsonEvent(kAppB, L"log")}));
    UploadTimeStore::Save(kAppA, L"log", now + 6 * 86400);
    UploadTimeStore::Save(kAppB, L"log", now + 4 * 86400);
    env.policy.SetApp(kAppA);
    analyticsFrequencyFinder finder(&cache);
    ASSERT_TRUE(finder.Load());
    std::map<std::wstring, UploadQueueEntry> byApp;
    // Keyed by application, so the checks do not depend on queue order. The size check below keeps
    // the later lookups from passing on entries that operator[] would create empty.
    for (const auto& e : finder.QueueSnapshot()) byApp[e.appId] = e;
    ASSERT_EQ(byApp.size(), 2u);
    // The five seconds allow for the clock moving on between reading now and the reset inside
    // Load.
    EXPECT_LE(byApp[kAppA].lastUploadTime, now + 5);
    EXPECT_EQ(byApp[kAppB].lastUploadTime, now + 4 * 86400);
    EXPECT_EQ(byApp[kAppA].uploadInterval, 7200);
    EXPECT_EQ(byApp[kAppB].uploadInterval, 0) << "no settings: due at its last upload time";
}

TEST_F(AnalyticsFrequencyFinderTest, NewPairsJoinOnceAndWakeOnlyForClientEvents) {
    env.policy.SetApp(kAppA);
    analyticsFrequencyFinder finder(&cache);
    // Starts as true so that the first check proves OnNewEvents clears the flag itself.
    bool wake = true;
    finder.OnNewEvents({JsonEvent(kAppA, L"log")}, wake);
    EXPECT_FALSE(wake) << "not loaded yet";
    ASSERT_TRUE(finder.Load());
    UploadQueueEntry entry;
    EXPECT_FALSE(finder.GetNextAppToUpload(entry));

    EventRecord own = JsonEvent(kCoreApp, L"instru");
    own.m_marker = 1;
    finder.OnNewEvents({own}, wake);
    EXPECT_FALSE(wake);
    finder.OnNewEvents({JsonEvent(kAppA, L"log")}, wake);
    EXPECT_TRUE(wake);
    const auto first = finder.QueueSnapshot();
    finder.OnNewEvents({JsonEvent(kAppA, L"log")}, wake);
    EXPECT_FALSE(wake) << "a queued pair changes nothing";
    EXPECT_EQ(finder.QueueSnapshot().size(), first.size());

    // Asking for the next pair does not take it out of the queue, so two calls in a row give the
    // same pair.
    ASSERT_TRUE(finder.GetNextAppToUpload(entry));
    UploadQueueEntry again;
    ASSERT_TRUE(finder.GetNextAppToUpload(again));
    EXPECT_EQ(entry.appId, again.appId);
    EXPECT_EQ(entry.eventType, again.eventType);
}

TEST_F(AnalyticsFrequencyFinderTest, PolicyRefreshChangesIntervalAndWakes) {
    auto policy = env.policy.SetApp(kAppA);
    analyticsFrequencyFinder finder(&cache);
    ASSERT_TRUE(finder.Load());
    bool wake = false;
    finder.OnNewEvents({JsonEvent(kAppA, L"log")}, wake);
    EventCategorySettings faster = EnabledSettings();
    faster.uploadInterval = 60;
    policy->Set(L"log", faster);
    // The finder works with this cache, so the old settings are dropped before the refresh;
    // otherwise the new interval of 60 could be hidden behind them.
    cache.Remove(kAppA);
    finder.OnPolicyRefresh(kAppA, wake);
    EXPECT_TRUE(wake);
    UploadQueueEntry entry;
    ASSERT_TRUE(finder.GetNextAppToUpload(entry));
    EXPECT_EQ(entry.uploadInterval, 60);
    // The interval is already 60, so this second refresh finds nothing to change.
    finder.OnPolicyRefresh(kAppA, wake);
    EXPECT_FALSE(wake) << "no change, no wake-up";
}

}  // namespace
