// The analytics road with the real stores and the cloud simulator: Report, the pipes, tb_events,
// the frequency finder's pair, JSON and raw batches posted to both services, rows deleted only
// for batches a service took, the secondary URL, staged events re-queued on a policy refresh,
// undeliverable rows set aside, failed deletions retried first, and reads bounded per round.
#include "analytics/StagingStore.h"
#include "analytics/UploadStore.h"
#include "service/src/web/WebStopSupport.h"
#include "analytics/analyticsModel.h"
#include "base/TvErrorInfo.h"
#include "qel/BuildConfig.h"
#include "web/TvWinProxyRetriever.h"

#include "CloudSim.h"
#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// Polls every 50 ms, so the condition runs many times and must be harmless to repeat. The result
// is false only when the condition still fails after the timeout.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last sleep can end past the deadline, so the condition is asked once more; a change
    // during that sleep still counts, and a timeout of 0 still gets one check.
    return condition();
}

// Each test sets its policies, and any rows it seeds, in its own order before or after
// model.Init(), so SetUp leaves Init to the test.
class AnalyticsEndToEndTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, then on a
    // model that Init never reached.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        // Discovery gives the general service a URL without a path, the data service one with "/".
        env.locator.SetUrls(L"QEL_GenAnalytics", {sim.HttpsUrl(L"")});
        // The differing paths are how the tests tell the services apart: the data service's posts
        // arrive at /dataanalytics/PostAnalyticsData, the general one's at /PostAnalyticsData.
        env.locator.SetUrls(L"QEL_DataAnalytics", {sim.HttpsUrl(L"/dataanalytics/")});
        env.Config().m_pAnalyticsModel = &model;
    }
    // The model is shut down while the configuration still points at it. The pointer is then
    // cleared because env outlives model, and would otherwise hold a dangling pointer while the
    // members are destroyed.
    void TearDown() override {
        model.Deinit();
        env.Config().m_pAnalyticsModel = nullptr;
    }

    // `statuses` goes into the command unquoted, so it must be JSON array text such as [503]. One
    // call names one service; the test that needs two sends its own command.
    void Script(const std::string& service, const std::string& statuses) {
        sim.Command("{\"cmd\":\"state\",\"key\":\"analytics\",\"value\":{\"" + service + "\":{\"statuses\":" +
                    statuses + "}}}");
    }
    // Copies the analytics posts in the order the simulator lists them. They add up over a test
    // until sim.Clear(), so a count after a second upload includes the first one's posts.
    std::vector<cloudsim::Request> Posts() {
        std::vector<cloudsim::Request> posts;
        for (auto& r : sim.Requests())
            if (r.path.find("PostAnalyticsData") != std::string::npos) posts.push_back(r);
        return posts;
    }
    // Report returning true does not mean the row is written, so this waits until tb_events has
    // grown by the number of events. It suits only applications with a policy: events without one
    // go to tb_staging and the wait would time out. A failed ASSERT leaves this helper, not the
    // calling test.
    void ReportAndStore(const std::vector<EventRecord>& events) {
        const int before = env.folder_rows();
        for (const auto& e : events) ASSERT_TRUE(model.Report(e));
        ASSERT_TRUE(WaitFor([&] { return env.folder_rows() >= before + static_cast<int>(events.size()); }))
            << "stored " << env.folder_rows();
    }

    struct Env : AnalyticsEnv {
        // The file may not exist before the first event is stored; until then the answer is 0
        // without opening it.
        int folder_rows() { return Folder().Exists(L"report.db") ? Count(L"tb_events") : 0; }
    } env;
    cloudsim::Simulator sim;
    // Declared last, so it is built after env and sim and destroyed before them.
    analyticsModel model{true, true};
};

// Two JSON events and one raw event cannot share a batch, so there are two batches and 2 x 2 = 4
// posts. They go out batch by batch: posts 0 and 1 are the JSON batch at each service, 2 and 3 the
// raw one.
TEST_F(AnalyticsEndToEndTest, ReportedEventsReachBothServicesAsJsonAndRawBatches) {
    EventCategorySettings s = EnabledSettings();
    s.rawEnabled = true;
    env.policy.SetApp(kAppA, s);
    ASSERT_TRUE(model.Init());
    ReportAndStore({JsonEvent(kAppA, L"log", {{L"message", L"one"}}), JsonEvent(kAppA, L"log", {{L"message", L"two"}}),
                    RawEventRecord(kAppA, L"log", L"r1\x0001" L"r2\x0001")});
    // None of the reported events had this key, so finding it shows the stored text is the one the
    // model stamped on the way in.
    EXPECT_NE(env.Query(L"SELECT data FROM tb_events LIMIT 1").find(L"qel_stagingtoupload"), std::wstring::npos);

    UploadQueueEntry entry;
    ASSERT_TRUE(model.GetNextAppToUpload(entry));
    EXPECT_EQ(entry.appId, kAppA);
    EXPECT_EQ(entry.eventType, L"log");
    EXPECT_EQ(entry.uploadInterval, 7200);
    EXPECT_GE(env.scheduler.wakeups.load(), 1) << "a client event's new pair wakes the scheduler";

    CTvErrorInfo error;
    ASSERT_TRUE(model.Upload(entry, error)) << stringutils::ToUtf8(error.ToLogString());
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 4u) << "two batches, each to both services";
    // Services in name order: QEL_DataAnalytics, then QEL_GenAnalytics.
    EXPECT_EQ(posts[0].path, "/dataanalytics/PostAnalyticsData");
    EXPECT_EQ(posts[1].path, "/PostAnalyticsData");
    EXPECT_EQ(posts[0].Value("qel-eventformat"), "json");
    EXPECT_EQ(posts[0].Value("event-count"), "2");
    EXPECT_EQ(posts[0].Value("QEL-EventType"), "log");
    EXPECT_NE(posts[0].Value("Content-Type").find("application/json"), std::string::npos);
    EXPECT_NE(posts[0].body.find("\"two\""), std::string::npos);
    EXPECT_EQ(posts[2].Value("qel-eventformat"), "raw");
    EXPECT_EQ(posts[2].Value("event-count"), "1");
    EXPECT_EQ(posts[2].Value("rawversion"), "qel_3.3.122.0");
    EXPECT_NE(posts[2].Value("Content-Type").find("application/text"), std::string::npos);
    // The raw text arrives as reported, with its \x01 separators, and one newline closes the
    // event.
    EXPECT_EQ(posts[2].body, "r1\x01r2\x01\n");
    EXPECT_EQ(env.Count(L"tb_events"), 0);
    // The pair keeps its row in tb_eventupload after its events are gone.
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_eventupload WHERE appid=?", {kAppA}), L"1");
}

// b1 is taken by both services and its row deleted; b2 fails at both, which ends the run before
// b3. That gives 2 + 2 = 4 posts and leaves the rows of b2 and b3.
TEST_F(AnalyticsEndToEndTest, SecondOfThreeBatchesFailingEverywhereKeepsTheLastTwo) {
    EventCategorySettings s = EnabledSettings();
    s.maxBatchSize = 1;  // every event its own batch
    env.policy.SetApp(kAppA, s);
    ASSERT_TRUE(model.Init());
    ReportAndStore({JsonEvent(kAppA, L"log", {{L"message", L"b1"}}), JsonEvent(kAppA, L"log", {{L"message", L"b2"}}),
                    JsonEvent(kAppA, L"log", {{L"message", L"b3"}})});
    sim.Command(
        "{\"cmd\":\"state\",\"key\":\"analytics\",\"value\":{\"QEL_DataAnalytics\":{\"statuses\":[200,500]},"
        "\"QEL_GenAnalytics\":{\"statuses\":[200,\"cut\"]}}}");
    UploadQueueEntry entry{kAppA, L"log", 0, 0};
    CTvErrorInfo error;
    EXPECT_FALSE(model.Upload(entry, error));
    EXPECT_EQ(Posts().size(), 4u) << "the third batch is not tried";
    EXPECT_EQ(env.Count(L"tb_events"), 2);
    // Status 0 means the rows can still be sent; a failed post must not set them aside as status
    // 1, which is for rows that cannot be sent at all.
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE eventstatus='0'"), L"2");
    EXPECT_NE(error.code, 0) << "the last service's error is kept";

    // The next upload sends what is left once the services take it again.
    sim.Command("{\"cmd\":\"state\",\"key\":\"analytics\",\"value\":{}}");
    EXPECT_TRUE(model.Upload(entry, error));
    EXPECT_EQ(env.Count(L"tb_events"), 0);
}

// Stopping the web layer is for good; each case of this program runs in a process of its own.
TEST_F(AnalyticsEndToEndTest, AStopMeetingTheUploadKeepsTheEvents) {
    env.policy.SetApp(kAppA, EnabledSettings());
    ASSERT_TRUE(model.Init());
    ReportAndStore({JsonEvent(kAppA, L"log", {{L"message", L"kept"}})});
    UploadQueueEntry entry{kAppA, L"log", 0, 0};
    CTvErrorInfo error;
    bool arrived = false;
    // The web layer is stopped while the first post is pending. `arrived` proves the request had
    // reached the simulator; without it, a false result could come from an upload that never
    // posted.
    const bool uploaded = webtest::StopWhilePending(sim, "/dataanalytics/PostAnalyticsData", "{}",
                                                    [&] { return model.Upload(entry, error); }, arrived);
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(uploaded);
    EXPECT_FALSE(model.Upload(entry, error));  // refused outright now
    EXPECT_EQ(error.category, kErrorCategoryNetwork);
    EXPECT_EQ(env.Count(L"tb_events"), 1);
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE eventstatus='0'"), L"1");
}

TEST_F(AnalyticsEndToEndTest, SecondaryUrlOnlyAfterThePrimaryFails) {
    EventCategorySettings s = EnabledSettings();
    // With a single service, the post counts below show only which of its URLs were tried.
    s.uploadServices = {L"QEL_DataAnalytics"};
    env.policy.SetApp(kAppA, s);
    env.locator.SetUrls(L"QEL_DataAnalytics", {sim.HttpsUrl(L"/dataanalytics/"), sim.HttpsUrl(L"/secondary/")});
    sim.Route("/secondary/PostAnalyticsData", cloudsim::Answer().Json("{}"), "POST");
    ASSERT_TRUE(model.Init());
    UploadQueueEntry entry{kAppA, L"log", 0, 0};
    CTvErrorInfo error;

    ReportAndStore({JsonEvent(kAppA, L"log")});
    ASSERT_TRUE(model.Upload(entry, error));
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[0].path, "/dataanalytics/PostAnalyticsData");

    // Starts the count afresh; otherwise the second upload's two posts would be counted as three.
    sim.Clear();
    Script("QEL_DataAnalytics", "[503]");
    ReportAndStore({JsonEvent(kAppA, L"log")});
    ASSERT_TRUE(model.Upload(entry, error));
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/dataanalytics/PostAnalyticsData");
    EXPECT_EQ(posts[1].path, "/secondary/PostAnalyticsData");
    // A batch taken by the secondary URL counts as delivered, so its row is deleted like any
    // other.
    EXPECT_EQ(env.Count(L"tb_events"), 0);
}

// Report succeeds without a policy too, but the events go to tb_staging. ReportAndStore cannot be
// used here, since it waits for rows in tb_events.
TEST_F(AnalyticsEndToEndTest, NoPolicyStagesThenRefreshRequeues) {
    ASSERT_TRUE(model.Init());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(model.Report(JsonEvent(kAppB, L"log", {{L"message", std::to_wstring(i)}})));
    ASSERT_TRUE(WaitFor([&] { return env.Folder().Exists(L"report.db") && env.Count(L"tb_staging") == 3; }));
    EXPECT_TRUE(model.HasPendingApps({}));

    // The policy must be in place before the refresh is announced, as the refresh is what moves
    // the staged events on.
    env.policy.SetApp(kAppB);
    model.onPolicyRefresh(kAppB);
    ASSERT_TRUE(WaitFor([&] { return env.Count(L"tb_events") == 3; }));
    // Read without a wait, so the staged rows must be gone no later than the moment all three show
    // up in tb_events.
    EXPECT_EQ(env.Count(L"tb_staging"), 0);
    EXPECT_NE(env.Query(L"SELECT data FROM tb_events LIMIT 1").find(L"qel_stagingtoupload"), std::wstring::npos);

    CTvErrorInfo error;
    UploadQueueEntry entry;
    ASSERT_TRUE(model.GetNextAppToUpload(entry));
    ASSERT_TRUE(model.Upload(entry, error));
    EXPECT_EQ(env.Count(L"tb_events"), 0);
}

TEST_F(AnalyticsEndToEndTest, NoSettingsOrNoUrlsUploadsNothing) {
    ASSERT_TRUE(model.Init());
    CTvErrorInfo error;
    EXPECT_FALSE(model.Upload({kAppB, L"log", 0, 0}, error)) << "no policy";
    // Now the policy is there and only the URLs are missing; the empty lists replace those from
    // SetUp.
    env.policy.SetApp(kAppA);
    env.locator.SetUrls(L"QEL_GenAnalytics", {});
    env.locator.SetUrls(L"QEL_DataAnalytics", {});
    EXPECT_FALSE(model.Upload({kAppA, L"log", 0, 0}, error)) << "no URLs";
    EXPECT_TRUE(Posts().empty());
}

TEST_F(AnalyticsEndToEndTest, RowsThatCannotBeSentAreSetAsideAndTheirPairNoLongerBlocksOthers) {
    // Rows an earlier version stored, before their event type was checked as a header.
    const std::wstring badType = L"log\x2028x";
    env.policy.SetApp(kAppA);
    env.policy.SetApp(kAppB);
    // Stored directly, past Report and its queue, so the rows are in the table before the model
    // starts.
    ASSERT_TRUE(UploadStore::StoreEvents({JsonEvent(kAppA, badType), JsonEvent(kAppA, badType)}));
    ASSERT_TRUE(UploadStore::StoreEvents({JsonEvent(kAppB, L"log")}));
    ASSERT_TRUE(model.Init());
    CTvErrorInfo error;
    // Setting rows aside counts as a successful upload, although nothing was posted.
    EXPECT_TRUE(model.Upload({kAppA, badType, 0, 0}, error));
    EXPECT_TRUE(Posts().empty()) << "the header rule sends nothing";
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE eventstatus='1'"), L"2");
    UploadQueueEntry next;
    // Application A's two rows are still in the table, but with status 1 they no longer make their
    // pair a candidate.
    ASSERT_TRUE(model.GetNextAppToUpload(next));
    EXPECT_EQ(next.appId, kAppB);
    EXPECT_TRUE(model.Upload(next, error));
    EXPECT_EQ(Posts().size(), 2u);
    // Counted for application B alone, because the rows set aside for A stay.
    EXPECT_EQ(env.Query(L"SELECT COUNT(*) FROM tb_events WHERE appId=?", {kAppB}), L"0");
}

TEST_F(AnalyticsEndToEndTest, AFailedDeleteEndsTheRunAndIsRetriedBeforeAnythingIsPostedAgain) {
    env.policy.SetApp(kAppA);
    ASSERT_TRUE(model.Init());
    ReportAndStore({JsonEvent(kAppA, L"log"), JsonEvent(kAppA, L"log")});
    // The trigger aborts each DELETE on the table, so the posts succeed while removing their rows
    // fails.
    ASSERT_TRUE(env.Exec(L"CREATE TRIGGER refuse BEFORE DELETE ON tb_events BEGIN SELECT RAISE(ABORT, 'x'); END"));
    UploadQueueEntry entry{kAppA, L"log", 0, 0};
    CTvErrorInfo error;
    EXPECT_FALSE(model.Upload(entry, error));
    EXPECT_EQ(Posts().size(), 2u) << "one batch, both services";
    EXPECT_EQ(env.Count(L"tb_events"), 2);
    EXPECT_FALSE(model.Upload(entry, error)) << "still undeletable: nothing is posted again";
    EXPECT_EQ(Posts().size(), 2u);

    ASSERT_TRUE(env.Exec(L"DROP TRIGGER refuse"));
    // Success here comes from the deletion alone: the post count stays at the 2 of the first run.
    EXPECT_TRUE(model.Upload(entry, error));
    EXPECT_EQ(Posts().size(), 2u) << "the posted batch is not sent twice";
    EXPECT_EQ(env.Count(L"tb_events"), 0);
}

TEST_F(AnalyticsEndToEndTest, ARunReadsAFewBatchesAtATime) {
    EventCategorySettings s = EnabledSettings();
    s.uploadServices = {L"QEL_DataAnalytics"};
    s.maxBatchSize = 1;  // every event its own batch, and a round reads only a few events
    env.policy.SetApp(kAppA, s);
    const int rounds = Torvan::TVQEL::BuildConfig::kAnalyticsUploadRounds;
    // More rows than the run could take even if each round read its full number of one-event
    // batches, so the run must end at the round limit and not for lack of rows.
    const int count = rounds * static_cast<int>(Torvan::TVQEL::BuildConfig::kAnalyticsUploadReadBatches) + 7;
    std::vector<EventRecord> events;
    for (int i = 0; i < count; ++i) events.push_back(JsonEvent(kAppA, L"log", {{L"message", std::to_wstring(i)}}));
    ASSERT_TRUE(UploadStore::StoreEvents(events));
    ASSERT_TRUE(model.Init());
    CTvErrorInfo error;
    // Stopping at the round limit is a success, even with rows left for a later run.
    EXPECT_TRUE(model.Upload({kAppA, L"log", 0, 0}, error));
    // A round reads until its texts pass the budget, so one event each here.
    EXPECT_EQ(static_cast<int>(Posts().size()), rounds);
    // One service and one event per batch make each post stand for one deleted row.
    EXPECT_EQ(env.Count(L"tb_events"), count - rounds);
    // The oldest went first.
    EXPECT_EQ(Posts()[0].body.find("\"message\": \"0\"") != std::string::npos, true);
}

}  // namespace
