// The cloud-data cache object against the simulator: Initialize, GetData freshness and refresh
// jobs, SetData, subscriptions, ResetTTLForService and the factory pair.
#include "CdcObjectFixture.h"

#include "cdc/CdcStore.h"
#include "support/LogCapture.h"
#include "service/src/web/WebStopSupport.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace Torvan::TVQEL;
using namespace cdctest;
using cloudsim::Answer;

// Drives the cloud-data cache object against the simulator. Initialize() writes a row per
// discovered service, and GetData() answers at once from the row, marked fresh or stale; a stale
// answer queues a job that posts the row's init params, stores the reply and tells the subscriber.
// Tests age rows by moving the fixture's clock and call WaitForJobs() before they look at results.
// JobsQueued() counts the jobs queued so far, finished ones included, so a change in it shows
// whether a call found its row stale. Refused calls throw, and Thrown() gives their message.
TEST_F(CdcObjectTest, GetDataAfterInitializeIsStaleWithOneJobThenFresh) {
    object->Initialize(kInitJson);
    EXPECT_EQ(Get(L"app1"), L"");
    EXPECT_EQ(object->JobsQueued(), 1u);
    object->WaitForJobs();

    const auto posts = RequestsTo("/cdc/deepsecurity");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body, stringutils::ToUtf8(kInitJson));  // exactly as given, not lower-cased
    EXPECT_EQ(posts[0].Value("QEL-TrackAppId"), "app1");

    EXPECT_EQ(Get(L"app1"), L"{\"ttl\":\"120\",\"data\":\"deepsecurity\",\"status\":\"fresh\"}");
    // Still 1: a fresh answer queues nothing.
    EXPECT_EQ(object->JobsQueued(), 1u);

    CdcStoreEntry row;
    ASSERT_TRUE(CdcStore::Load(row, L"app1", kDataService));
    EXPECT_TRUE(row.isProtected);
    EXPECT_EQ(row.action, L"refresh");
    // Freshness goes by this 30, not by the 120 that the answer itself carries.
    EXPECT_EQ(row.ttl, 30);
    EXPECT_EQ(row.refreshInterval, 120);  // the answer's own "ttl"
    // Initialize wrote a row for every service of the KRV discovery answer.
    EXPECT_TRUE(CdcStore::Load(row, L"app1", kCdcDiscoveredDeviceService));
    // The row now loaded is the discovered-device one; it holds the same init params, in the same
    // spelling, as the caller gave them.
    EXPECT_EQ(row.initParams, kInitJson);
}

TEST_F(CdcObjectTest, TtlOfThirtyHoldsForThirtySecondsAndExpiresAtThirtyOne) {
    object->Initialize(kInitJson);
    Get(L"app1");
    object->WaitForJobs();
    // Exactly 30 seconds is still fresh; the row expires when its age goes beyond the ttl.
    clock.Advance(30);
    EXPECT_NE(Get(L"app1").find(L"\"status\":\"fresh\""), std::wstring::npos);
    EXPECT_EQ(object->JobsQueued(), 1u);
    clock.Advance(1);
    EXPECT_NE(Get(L"app1").find(L"\"status\":\"stale\""), std::wstring::npos);
    EXPECT_EQ(object->JobsQueued(), 2u);
    object->WaitForJobs();
    EXPECT_EQ(RequestsTo("/cdc/deepsecurity").size(), 2u);
}

TEST_F(CdcObjectTest, TwoQueuedRefreshesSendOneRequest) {
    object->Initialize(kInitJson);
    // The 300 ms delay keeps the first refresh under way, so the second call still finds the row
    // stale and queues another job.
    ASSERT_TRUE(sim.Route("/cdc/deepsecurity", Answer().Json("{\"v\":\"1\"}").DelayMs(300)));
    Get(L"app1");
    ASSERT_TRUE(sim.WaitForRequests(1, 20000, "/cdc/deepsecurity"));  // the first refresh is under way
    Get(L"app1");
    EXPECT_EQ(object->JobsQueued(), 2u);
    object->WaitForJobs();
    // The second job finds the pair already refreshed when its turn comes and ends without a
    // request: two jobs, one post.
    EXPECT_EQ(RequestsTo("/cdc/deepsecurity").size(), 1u);
}

// Key names match in any case, as AccountId and SubRefId show. A missing, empty or non-text ID is
// refused.
TEST_F(CdcObjectTest, ProtectedRowsNeedNonEmptyAccountAndSubscriptionIds) {
    const struct {
        const wchar_t* json;
        bool allowed;
    } cases[] = {
        {L"{\"appid\":\"app1\",\"AccountId\":\"a\",\"SubRefId\":\"s\"}", true},
        {L"{\"appid\":\"app1\",\"accountid\":\"a\"}", false},
        {L"{\"appid\":\"app1\",\"accountid\":\"\",\"subrefid\":\"s\"}", false},
        {L"{\"appid\":\"app1\",\"accountid\":5,\"subrefid\":\"s\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.json)));
        // Initialize() takes all four documents; the IDs are checked when GetData() reads the
        // protected row. Each round replaces the params of the one before.
        object->Initialize(c.json);
        const std::wstring thrown = Thrown([&] { Get(L"app1"); });
        EXPECT_EQ(thrown, c.allowed ? L"<none>"
                                    : L"missing accountid or subrefid for 'app1' and service 'CDC_DeepSecurity'");
    }
}

// The limit is 64 characters: 64 pass and 65 do not, and the key may be written APPID. "[1]" is
// valid JSON without an appid, so it gets a different message from text that does not parse. An
// appid of 5 is found but is not text, and is reported like an empty one.
TEST_F(CdcObjectTest, InitializeRefusesBadInput) {
    const struct {
        std::wstring json;
        const wchar_t* message;
    } cases[] = {
        {L"not json", L"Invalid JSON passed to cache Initialize()"},
        {L"[1]", L"appid not found in input json for Initialize()"},
        {L"{\"accountid\":\"a\"}", L"appid not found in input json for Initialize()"},
        {L"{\"appid\":5}", L"appid too long or empty in input json for Initialize()"},
        {L"{\"appid\":\"\"}", L"appid too long or empty in input json for Initialize()"},
        {L"{\"appid\":\"" + std::wstring(65, L'a') + L"\"}", L"appid too long or empty in input json for Initialize()"},
        {L"{\"APPID\":\"" + std::wstring(64, L'a') + L"\"}", L"<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Thrown([&] { object->Initialize(c.json); }), c.message) << c.json;

    discovery.fail = true;
    EXPECT_EQ(Thrown([&] { object->Initialize(kInitJson); }), L"service discovery failed.");
    // Cleared first, or the discovery failure would hide the error expected next.
    discovery.fail = false;
    // One listed service without an entry is enough to make the whole call fail.
    discovery.extraNames.push_back(L"CDC_Listed_Without_Entry");
    EXPECT_EQ(Thrown([&] { object->Initialize(kInitJson); }), L"service discovery failed, possibly empty response.");
}

TEST_F(CdcObjectTest, SetDataRefreshesDeletesAndRefusesTheRest) {
    // Data set by the caller counts as never refreshed: it is returned straight away with a stale
    // status added, and that read queues a job.
    object->SetData(L"app2", L"MyService", L"{\"x\":\"1\"}", L"", 60, L"refresh");
    EXPECT_EQ(Get(L"app2", L"MyService"), L"{\"x\":\"1\",\"status\":\"stale\"}");
    object->WaitForJobs();  // no init params: the job ends without a request
    EXPECT_TRUE(RequestsTo("/cdc/deepsecurity").empty());

    CdcStoreEntry row;
    ASSERT_TRUE(CdcStore::Load(row, L"app2", L"MyService"));
    EXPECT_FALSE(row.isProtected);
    EXPECT_EQ(row.refreshInterval, 60);

    // Action names are case-sensitive, so "Refresh" is unknown.
    EXPECT_EQ(Thrown([&] { object->SetData(L"app2", L"MyService", L"d", L"", 1, L"Refresh"); }),
              L"Unknown action_type='Refresh' for service='MyService'");
    EXPECT_EQ(Thrown([&] { object->SetData(L"app2", L"MyService", L"", L"", 0, L"delete"); }), L"<none>");
    EXPECT_FALSE(CdcStore::Load(row, L"app2", L"MyService"));
    // The row is gone after the first delete, and deleting it again throws instead of passing
    // quietly.
    EXPECT_EQ(Thrown([&] { object->SetData(L"app2", L"MyService", L"", L"", 0, L"delete"); }),
              L"attempt to delete non-existent record. appid=app2, service=MyService");
    // Refused for GetData, but SetData may write any service name.
    EXPECT_EQ(Thrown([&] { object->SetData(L"app2", L"CDC_UpdateDevice", L"d", L"", 0, L"refresh"); }), L"<none>");

    object->Initialize(kInitJson);
    // Protection is checked before the action name: "DELETE" would otherwise be reported as an
    // unknown action.
    for (const wchar_t* action : {L"refresh", L"delete", L"DELETE"})
        EXPECT_EQ(Thrown([&] { object->SetData(L"app1", kDataService, L"d", L"", 0, action); }),
                  L"Service is protected. So ignoring SetData():CDC_DeepSecurity");
}

// The two device services are refused in any spelling, and the message repeats the name as the
// caller wrote it. An empty name is refused by GetData() in the same way.
TEST_F(CdcObjectTest, DeviceServicesAreNotForGetDataOrReset) {
    for (const wchar_t* name : {L"CDC_UpdateDevice", L"cdc_updatedevice", L"CDC_DISCOVEREDDEVICE"}) {
        EXPECT_EQ(Thrown([&] { Get(L"app1", name); }),
                  std::wstring(L"Service not allowed to be called using GetData():") + name);
        EXPECT_EQ(Thrown([&] { object->ResetTTLForService(L"app1", name); }),
                  std::wstring(L"Service not allowed to be called using ResetTTLForService():") + name);
    }
    EXPECT_EQ(Thrown([&] { Get(L"app1", L""); }), L"Service not allowed to be called using GetData():");
}

TEST_F(CdcObjectTest, ApplicationsWhoseKeysRunTogetherKeepSeparateData) {
    // Both pairs run together to "abc", so a key made by simply joining application and service
    // would let one overwrite the other.
    object->SetData(L"ab", L"c", L"{\"owner\":\"ab\"}", L"", 0, L"refresh");
    object->SetData(L"a", L"bc", L"{\"owner\":\"a\"}", L"", 0, L"refresh");
    EXPECT_EQ(Get(L"ab", L"c"), L"{\"owner\":\"ab\",\"status\":\"stale\"}");
    EXPECT_EQ(Get(L"a", L"bc"), L"{\"owner\":\"a\",\"status\":\"stale\"}");

    auto first = std::make_shared<RecordingCallback>();
    auto second = std::make_shared<RecordingCallback>();
    object->Subscribe(L"ab", L"c", first);
    object->Subscribe(L"a", L"bc", second);
    object->Unsubscribe(L"ab", L"c");
    object->Subscribe(L"a", L"bc", second);  // replacing keeps one subscriber
}

// Rows belong to an application and a service together. The answer fetched for app1 does not serve
// app2, which needs a job and a request of its own.
TEST_F(CdcObjectTest, OneApplicationsRefreshLeavesAnothersRowStale) {
    object->Initialize(kInitJson);
    object->Initialize(L"{\"appid\":\"app2\",\"accountid\":\"a\",\"subrefid\":\"s\"}");
    Get(L"app1");
    object->WaitForJobs();
    EXPECT_NE(Get(L"app1").find(L"fresh"), std::wstring::npos);
    EXPECT_EQ(Get(L"app2"), L"");  // never fetched for app2: stale, and a job of its own
    EXPECT_EQ(object->JobsQueued(), 2u);
    object->WaitForJobs();
    EXPECT_EQ(RequestsTo("/cdc/deepsecurity").size(), 2u);
}

TEST_F(CdcObjectTest, SubscribersAreNotifiedOutsideTheLockAndDroppedWhenTheyFail) {
    object->Initialize(kInitJson);
    // Built with false, this callback reports failure, which removes its subscription after the
    // first call.
    auto callback = std::make_shared<RecordingCallback>(false);
    auto replacement = std::make_shared<RecordingCallback>();
    // Calling back into the object from the callback would hang if a lock were held.
    callback->during = [&] { object->Subscribe(L"app1", L"Other", replacement); };
    object->Subscribe(L"app1", kDataService, callback);
    Get(L"app1");
    object->WaitForJobs();
    ASSERT_EQ(callback->Received().size(), 1u);
    EXPECT_EQ(callback->Received()[0], L"{\"ttl\":\"120\",\"data\":\"deepsecurity\",\"status\":\"fresh\"}");

    // 31 seconds is past the ttl, so a second refresh runs. The second request proves that it did,
    // and the callback's count staying at 1 is then due to the dropped subscription.
    clock.Advance(31);
    Get(L"app1");
    object->WaitForJobs();
    EXPECT_EQ(RequestsTo("/cdc/deepsecurity").size(), 2u);
    EXPECT_EQ(callback->Received().size(), 1u);  // removed after reporting failure
}

TEST_F(CdcObjectTest, AHungSubscriberDoesNotHoldUpRefreshes) {
    discovery.AddService(Constants::KRVAppId, L"CDC_Profile", sim.HttpsUrl(L"/cdc/profile"));
    object->Initialize(kInitJson);
    // A manual-reset event stays set once signalled, so a later call of the callback would not
    // block again.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto hung = std::make_shared<RecordingCallback>();
    // The 20-second limit lets the test end even if the release below is never reached.
    hung->during = [release] { WaitForSingleObject(release, 20000); };
    object->Subscribe(L"app1", kDataService, hung);
    Get(L"app1");
    Get(L"app1", L"CDC_Profile");
    // The second refresh runs while the first subscriber still hangs.
    EXPECT_TRUE(sim.WaitForRequests(2, 10000));
    const auto profile = RequestsTo("/cdc/profile");
    EXPECT_EQ(profile.size(), 1u);
    // Release first, then wait for the jobs, then close the handle: waiting first would sit out
    // the callback's time limit, and closing earlier could pull the handle from under it.
    SetEvent(release);
    object->WaitForJobs();
    EXPECT_EQ(hung->Received().size(), 1u);
    CloseHandle(release);
}

TEST_F(CdcObjectTest, FailedUrlsAreSkippedAndAFailedFetchChangesNothing) {
    // The first URL answers 500 and the second works, so the refresh has to move on to the second.
    discovery.AddService(Constants::KRVAppId, L"CDC_Twice", sim.HttpsUrl(L"/cdc/down"), sim.HttpsUrl(L"/cdc/profile"));
    discovery.AddService(Constants::KRVAppId, L"CDC_Nowhere", L"");
    ASSERT_TRUE(sim.Route("/cdc/down", Answer().Status(500).Json("{\"ErrorCode\":7,\"ErrorDesc\":\"down\"}")));
    qeltest::LogCapture log;
    object->Initialize(kInitJson);
    Get(L"app1", L"CDC_Twice");
    Get(L"app1", L"CDC_Nowhere");
    object->WaitForJobs();
    EXPECT_TRUE(log.Contains("HTTP Error: url=https://127.0.0.1:"));
    EXPECT_EQ(Get(L"app1", L"CDC_Twice"), L"{\"ttl\":\"120\",\"data\":\"profile\",\"status\":\"fresh\"}");
    EXPECT_TRUE(log.Contains("CDC Exception: HTTP failed for service 'CDC_Nowhere'."));
    EXPECT_EQ(Get(L"app1", L"CDC_Nowhere"), L"");  // still stale: another job
    // One job for CDC_Twice and two for CDC_Nowhere, whose failed fetch left it stale. The fresh
    // read of CDC_Twice added none.
    EXPECT_EQ(object->JobsQueued(), 3u);
}

TEST_F(CdcObjectTest, ResetTtlReturnsAServiceToNeverRefreshed) {
    // Resetting a service that has no row is accepted quietly.
    EXPECT_EQ(Thrown([&] { object->ResetTTLForService(L"app1", kDataService); }), L"<none>");
    object->Initialize(kInitJson);
    Get(L"app1");
    object->WaitForJobs();
    object->ResetTTLForService(L"app1", kDataService);
    // The clock has not moved since the refresh, so the stale status comes from the reset alone.
    EXPECT_NE(Get(L"app1").find(L"stale"), std::wstring::npos);
    object->WaitForJobs();

    object->SetData(L"app1", L"Mine", L"{}", L"{\"a\":\"b\"}", 0, L"refresh");
    // Discovery now knows the service and the refresh can run, but the row was created by
    // SetData() and stays unprotected, so the reset is refused.
    discovery.AddService(Constants::KRVAppId, L"Mine", sim.HttpsUrl(L"/cdc/profile"));
    Get(L"app1", L"Mine");
    object->WaitForJobs();
    EXPECT_EQ(Thrown([&] { object->ResetTTLForService(L"app1", L"Mine"); }),
              L"ignoring attempt to reset ttl for non-protected service appid 'app1' service 'Mine'");
}

TEST_F(CdcObjectTest, FactoryRegistersTheUploadTaskOnce) {
    ITvCdcSdk* sdk = nullptr;
    // Without a configuration nothing is created and the pointer stays null.
    EXPECT_FALSE(CreateCdcSdk(nullptr, sdk, services));
    EXPECT_EQ(sdk, nullptr);
    ASSERT_TRUE(CreateCdcSdk(&config.Config(), sdk, services));
    ASSERT_NE(sdk, nullptr);
    ASSERT_TRUE(scheduler.HasTask(kCdcDeviceUploadTaskType));
    EXPECT_EQ(scheduler.tasks[kCdcDeviceUploadTaskType]->GetName(), L"CDCDeviceUploadTask");
    ASSERT_TRUE(CreateCdcSdk(&config.Config(), sdk, services));  // the old object is released
    // Creating the object again does not add a second upload task.
    EXPECT_EQ(scheduler.GetTaskCount(), 1u);
    EXPECT_TRUE(DestroyCdcSdk(sdk));
    EXPECT_EQ(sdk, nullptr);
    // The first call set the pointer to null, and destroying null returns false.
    EXPECT_FALSE(DestroyCdcSdk(sdk));
}

// Initialize and SetData during a refresh's request win: the answer to the parameters it asked
// with is dropped, the pair stays stale, and the next refresh asks with the new ones.
TEST_F(CdcObjectTest, AChangeDuringARefreshIsNotUndone) {
    const std::wstring renewed = L"{\"AppId\":\"app1\",\"accountid\":\"acc2\",\"subrefid\":\"sub2\"}";
    const struct {
        const char* name;
        const wchar_t* app;
        // Takes the params so that the same steps run for both ways of changing a row: first with
        // kInitJson, then with the renewed ones.
        std::function<void(const std::wstring&)> change;
    } cases[] = {
        {"Initialize", L"app1", [&](const std::wstring& params) { object->Initialize(params); }},
        {"SetData", L"app3",
         [&](const std::wstring& params) { object->SetData(L"app3", kDataService, L"", params, 30, L"refresh"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the previous case, so the counts of 1 and 2 below start from zero.
        ASSERT_TRUE(sim.Clear());
        c.change(kInitJson);
        // The first answer takes five seconds, which leaves time to change the row while the
        // request is pending; the second comes at once.
        ASSERT_TRUE(sim.Route("/cdc/deepsecurity", {Answer().Json("{\"v\":\"old\"}").DelayMs(5000),
                                                    Answer().Json("{\"v\":\"new\"}")}));
        EXPECT_EQ(Get(c.app), L"");
        // Once the request has arrived it has already been sent with the old params. A change made
        // before that could simply be picked up by the refresh.
        ASSERT_TRUE(sim.WaitForRequests(1, 20000, "/cdc/deepsecurity"));
        c.change(renewed);
        object->WaitForJobs();
        CdcStoreEntry row;
        ASSERT_TRUE(CdcStore::Load(row, c.app, kDataService));
        EXPECT_EQ(row.initParams, renewed);
        // The late "old" answer belongs to params that no longer hold, so it must not reach the
        // row.
        EXPECT_EQ(row.svcData.find(L"old"), std::wstring::npos);
        EXPECT_EQ(Get(c.app), L"");  // stale: a refresh for the new parameters
        object->WaitForJobs();
        const auto posts = RequestsTo("/cdc/deepsecurity");
        ASSERT_EQ(posts.size(), 2u);
        EXPECT_EQ(posts[1].body, stringutils::ToUtf8(renewed));
        EXPECT_NE(Get(c.app).find(L"\"status\":\"fresh\""), std::wstring::npos);
    }
}

// While the cloud is down every GetData finds the pair stale; the refresh still waiting serves
// them all.
TEST_F(CdcObjectTest, PollingWhileTheCloudIsDownQueuesOneRefreshAtATime) {
    object->Initialize(kInitJson);
    // A slow 503 keeps the first refresh under way during the polls and leaves the pair stale
    // afterwards.
    ASSERT_TRUE(sim.Route("/cdc/deepsecurity", Answer().Status(503).Json("{}").DelayMs(5000)));
    Get(L"app1");
    ASSERT_TRUE(sim.WaitForRequests(1, 20000, "/cdc/deepsecurity"));
    // The first of these calls queues a refresh; the other 19 find it waiting and add nothing.
    for (int i = 0; i < 20; ++i) Get(L"app1");
    EXPECT_EQ(object->JobsQueued(), 2u);  // the one under way and one waiting
    // Takes the delay away, so the waiting refresh ends quickly.
    ASSERT_TRUE(sim.Route("/cdc/deepsecurity", Answer().Status(503).Json("{}")));
    object->WaitForJobs();
    // The first refresh failed and the pair is still stale, so the waiting one sends its own
    // request. After a success it would have ended without one.
    EXPECT_EQ(RequestsTo("/cdc/deepsecurity").size(), 2u);
}

namespace {

// Child-process body (stopping the web layer is for good): 0 when the stopped refreshes stored
// nothing, left the pair stale and told no subscriber.
int StoppedRefreshStoresNothing(CTvCDCObjectImpl& object, cloudsim::Simulator& sim,
                                const std::function<std::wstring()>& get) {
    object.Initialize(kInitJson);
    auto subscriber = std::make_shared<RecordingCallback>();
    object.Subscribe(L"app1", kDataService, subscriber);
    bool arrived = false;
    // Waits for the jobs inside the call, so the refresh has ended before the checks below. The
    // result of the call is not needed.
    webtest::StopWhilePending(sim, "/cdc/deepsecurity", "{\"v\":\"late\"}", [&] {
        get();
        object.WaitForJobs();
        return 0;
    }, arrived);
    if (!arrived) return 1;
    for (int round = 0; round < 2; ++round) {  // the second refresh is refused outright
        const std::uint64_t queued = object.JobsQueued();
        // An answer that is not empty would mean that the late reply had been stored.
        if (get() != L"") return 2;
        if (object.JobsQueued() != queued + 1) return 3;  // stale, so refreshed again
        object.WaitForJobs();
    }
    CdcStoreEntry row;
    // The row must still exist, since Initialize() wrote it, but without data. Loading it tells a
    // skipped store apart from a lost row.
    if (!CdcStore::Load(row, L"app1", kDataService) || !row.svcData.empty()) return 4;
    return subscriber->Received().empty() ? 0 : 5;
}

}  // namespace

TEST_F(CdcObjectTest, AStopWhileTheRefreshIsPendingStoresNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The helper stands outside the fixture, so the fixture's Get() is handed to it as a function.
    // Its result becomes the child's exit code, where a number from 1 to 5 names the check that
    // failed.
    EXPECT_EXIT(std::exit(StoppedRefreshStoresNothing(*object, sim, [this] { return Get(L"app1"); })),
                ::testing::ExitedWithCode(0), "");
}
