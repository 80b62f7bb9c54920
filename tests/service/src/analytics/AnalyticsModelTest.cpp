// The analytics model around its queue: Report before and after the model runs, the model
// without its thread, events still queued at stop, blocked events and their telemetry, the
// header check of stored values, the bounded queue and events kept when staging fails.
#include "analytics/StagingStore.h"
#include "analytics/analyticsModel.h"
#include "qel/BuildConfig.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// Polls every 20 ms until the condition holds or the time is up. The check after the loop still
// counts a condition that came true during the last sleep, and makes sure it is tested at least
// once even with a zero timeout.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Holds every policy load until opened, so a test can keep the model thread inside one event.
class GatedPolicy : public FakePolicy {
public:
    // Announces the caller, then blocks until Open. One condition variable serves both directions,
    // the caller's arrival and the opening, so notify_all is used to reach whichever side waits.
    std::shared_ptr<ITvAppPolicy> GetSerializedPolicy(const std::wstring& appId, int mode) override {
        std::unique_lock<std::mutex> lock(m_gate);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        // The gate is released before the real load, so the base class never runs under this
        // mutex.
        lock.unlock();
        return FakePolicy::GetSerializedPolicy(appId, mode);
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_gate);
        // The count is never lowered, so this returns at once after the first load has arrived,
        // even if that load has since gone through.
        m_changed.wait(lock, [&] { return m_waiting > 0; });
    }
    // The gate never closes again: the held load and later ones pass straight through.
    void Open() {
        std::lock_guard<std::mutex> lock(m_gate);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

class AnalyticsModelTest : public ::testing::Test {
protected:
    void SetUp() override { env.Config().m_pAnalyticsModel = nullptr; }
    // A missing report.db counts as zero rows, so a test may ask before anything was stored.
    int Rows(const wchar_t* table) { return env.Folder().Exists(L"report.db") ? env.Count(table) : 0; }
    AnalyticsEnv env;
};

TEST_F(AnalyticsModelTest, ReportOutsideInitAndDeinitIsRefused) {
    env.policy.SetApp(kAppA);
    analyticsModel model(true, true);
    EXPECT_FALSE(model.Report(JsonEvent(kAppA, L"log"))) << "before Init";
    ASSERT_TRUE(model.Init());
    EXPECT_TRUE(model.Report(JsonEvent(kAppA, L"log")));
    EXPECT_FALSE(model.Report(JsonEvent(L"short", L"log"))) << "semantics filter";
    model.Deinit();
    EXPECT_FALSE(model.Report(JsonEvent(kAppA, L"log"))) << "after Deinit";
    // Only one of the four reports was accepted. Whether the thread stored it or the stop staged
    // it depends on timing, so the tables are summed.
    EXPECT_EQ(Rows(L"tb_events") + Rows(L"tb_staging"), 1);
}

TEST_F(AnalyticsModelTest, WithoutQueueServiceReportStages) {
    analyticsModel model(false, false);
    ASSERT_TRUE(model.Init());
    EXPECT_TRUE(model.Report(JsonEvent(kAppA, L"log")));
    // Checked without any wait: the row has to be there when Report returns.
    EXPECT_EQ(Rows(L"tb_staging"), 1);
    EXPECT_TRUE(model.HasPendingApps({}));
    std::vector<UploadQueueEntry> all;
    EXPECT_FALSE(model.GetAllAppsToUpload(all));
    EXPECT_TRUE(all.empty());
}

TEST_F(AnalyticsModelTest, StopWithQueuedEventsStagesThemAndLosesNone) {
    GatedPolicy gated;
    gated.SetApp(kAppA);
    ServiceHooks::SetPolicy(&gated);
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log", {{L"message", std::to_wstring(i)}})));
    gated.WaitUntilHeld();  // the thread holds the first event; two wait in the queue
    // Deinit may have to wait for the thread held at the gate, so it runs on its own thread and
    // leaves this one free to open the gate.
    std::thread stopper([&] { model.Deinit(); });
    // Gives Deinit time to ask for the stop first. If the gate opened earlier, the thread could go
    // on and store the two queued events, and the counts below would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gated.Open();
    stopper.join();
    EXPECT_EQ(Rows(L"tb_staging"), 2);
    EXPECT_EQ(Rows(L"tb_events"), 1);
    // The hook points at a local object, so it must be set back before that object goes out of
    // scope.
    ServiceHooks::SetPolicy(&env.policy);
}

// All three events are blocked but only two leave telemetry. kCoreApp with "log" and kAppA with
// "instru" both count, so the exception needs the own application and the instrumentation type
// together.
TEST_F(AnalyticsModelTest, BlockedEventsLeaveOneTelemetryEventExceptOwnInstrumentation) {
    EventCategorySettings disabled = EnabledSettings();
    disabled.enabled = false;
    env.policy.SetApp(kAppA, disabled);
    env.policy.SetApp(kCoreApp, disabled);
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    ASSERT_TRUE(model.Report(JsonEvent(kCoreApp, L"instru")));
    ASSERT_TRUE(model.Report(JsonEvent(kCoreApp, L"log")));
    ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"instru")));
    auto blockedEvents = [&] {
        int n = 0;
        for (const auto& name : storagetest::EventNames(env.Telemetry().Packets())) n += name == L"Event_Blocked_by_filter";
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return blockedEvents() == 2; }));
    model.Deinit();
    // Counted again after the stop, because the wait ends as soon as there are two and would miss
    // a late third.
    EXPECT_EQ(blockedEvents(), 2);
    EXPECT_EQ(Rows(L"tb_events"), 0);
    EXPECT_EQ(Rows(L"tb_staging"), 0);
}

TEST_F(AnalyticsModelTest, ValuesThatCannotTravelAsHeadersAreBlockedWhenStored) {
    env.policy.SetApp(kAppA);
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    EventRecord bad = JsonEvent(kAppA, L"log");
    bad.SetValue(L"sourceid", L"src\r\nX-Injected: 1");
    EventRecord good = JsonEvent(kAppA, L"log");
    good.SetValue(L"sourceid", L"src");
    // Report still accepts the bad value; the header check comes later, when the event is stored.
    ASSERT_TRUE(model.Report(bad));
    // The event type travels as the "QEL-EventType" header of its batches.
    ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log\x2028x")));
    // Reported last, so once its row appears the two bad events ahead of it in the queue have been
    // dealt with.
    ASSERT_TRUE(model.Report(good));
    EXPECT_TRUE(WaitFor([&] { return Rows(L"tb_events") == 1; }));
    model.Deinit();
    EXPECT_EQ(env.Query(L"SELECT sourceId FROM tb_events"), L"src");
}

TEST_F(AnalyticsModelTest, RefreshWithoutStagedEventsWakesNothing) {
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    // Read after Init, so wake-ups caused by starting the model do not count.
    const int before = env.scheduler.wakeups;
    model.onPolicyRefresh(kAppA);
    EXPECT_EQ(env.scheduler.wakeups.load(), before);
    model.Deinit();
}

TEST_F(AnalyticsModelTest, AFullQueueRefusesWhatItCannotHold) {
    GatedPolicy gated;
    gated.SetApp(kAppA);
    ServiceHooks::SetPolicy(&gated);
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log")));
    gated.WaitUntilHeld();  // the thread holds the first event; the queue fills behind it
    const std::size_t limit = BuildConfig::kAnalyticsQueueLimit;
    // The held event has already left the queue, so exactly limit more fit and the next one is
    // refused. That makes limit + 1 stored rows once the gate opens.
    for (std::size_t i = 0; i < limit; ++i) ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log"))) << i;
    EXPECT_FALSE(model.Report(JsonEvent(kAppA, L"log"))) << "no room: refused, not acknowledged";
    gated.Open();
    EXPECT_TRUE(WaitFor([&] { return Rows(L"tb_events") == static_cast<int>(limit) + 1; }));
    EXPECT_TRUE(model.Report(JsonEvent(kAppA, L"log")));
    model.Deinit();
    // The limit + 1 events from before plus the one just accepted. The last may have been staged
    // by the stop, hence the sum.
    EXPECT_EQ(Rows(L"tb_events") + Rows(L"tb_staging"), static_cast<int>(limit) + 2);
    ServiceHooks::SetPolicy(&env.policy);
}

TEST_F(AnalyticsModelTest, AnEventThatCannotBeStagedStaysQueued) {
    analyticsModel model(true, true);
    std::vector<std::wstring> none;
    // Called for its side effect only: the trigger below needs tb_staging to exist.
    StagingStore::GetApps(none);  // creates report.db
    ASSERT_TRUE(env.Exec(L"CREATE TRIGGER refuse BEFORE INSERT ON tb_staging BEGIN SELECT RAISE(ABORT, 'x'); END"));
    storagetest::LogCapture log;
    ASSERT_TRUE(model.Init());
    ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log", {{L"message", L"first"}})));  // no policy: to be staged
    // The failure must be seen before the trigger is dropped, or the first event might be staged
    // without ever having been refused.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("Failed to stage 1 events"); }));
    ASSERT_TRUE(env.Exec(L"DROP TRIGGER refuse"));
    // A new event gets the thread to try staging again, and the kept one goes in with it.
    ASSERT_TRUE(model.Report(JsonEvent(kAppA, L"log", {{L"message", L"second"}})));
    EXPECT_TRUE(WaitFor([&] { return Rows(L"tb_staging") == 2; }));
    model.Deinit();
    EXPECT_EQ(Rows(L"tb_staging"), 2) << "the first event was kept, not lost";
}

TEST_F(AnalyticsModelTest, ARefreshPullsABacklogLargerThanTheQueueOnceEach) {
    // More than two full queues, so the backlog cannot pass through in one or two fills: a limit
    // of 100 would give 203 events.
    const int count = static_cast<int>(2 * BuildConfig::kAnalyticsQueueLimit) + 3;
    std::vector<EventRecord> backlog;
    // Each message carries its own number, which makes the data distinct for the last check.
    for (int i = 0; i < count; ++i) backlog.push_back(JsonEvent(kAppB, L"log", {{L"message", std::to_wstring(i)}}));
    ASSERT_TRUE(StagingStore::StoreEvents(backlog));
    analyticsModel model(true, true);
    ASSERT_TRUE(model.Init());
    env.policy.SetApp(kAppB);
    // Two refreshes overlap with the pull the thread may start on its own.
    model.onPolicyRefresh(kAppB);
    model.onPolicyRefresh(kAppB);
    EXPECT_TRUE(WaitFor([&] { return Rows(L"tb_staging") == 0; }));
    model.Deinit();
    EXPECT_EQ(Rows(L"tb_events"), count) << "each staged event stored once";
    // The row count alone would miss one event lost and another stored twice; the distinct count
    // would then fall short.
    EXPECT_EQ(env.Query(L"SELECT COUNT(DISTINCT data) FROM tb_events"), std::to_wstring(count));
}

}  // namespace
