// Every sum of a time with a number from outside (a server's max-age, a stored or client's time,
// a caller's time-out), fed the values at the 64-bit limits, near them and below zero: no expiry,
// due time or deadline wraps into the past, so nothing is fetched, run or given up at once.
#include "CloudSim.h"
#include "analytics/analyticsFrequencyFinder.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "cdc/CdcAppsStore.h"
#include "cdc/GenericCacheStore.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "cdc/TvCDCObjectImpl.h"
#include "cdc/TvGenericCacheImpl.h"
#include "contextenroll/ContextEnrollModel.h"
#include "contextenroll/NetworkInfoStore.h"
#include "discovery/TvServiceDiscovery.h"
#include "messaging/TvRegistrationTimeOutTask.h"
#include "msgbus/ReplyImpl.h"
#include "network/ActiveNetwork.h"
#include "policy/TvCustomPolicyClient.h"
#include "policy/TvPolicyStore.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvTimeKeeper.h"
#include "service/src/cdc/CdcTestSupport.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "service/src/policy/PolicyTestSupport.h"
#include "service/src/scheduler/SchedulerTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The hostile numbers: the limit, one below it, one that takes a sum with now just past the
// limit, and negatives down to the lowest.
std::vector<std::int64_t> HostileValues() {
    // Now() is read on each call. If the clock moves on before the value is used, the third number
    // only takes the sum further past the limit.
    return {kMax, kMax - 1, kMax - Now() + 1, -1, -86400, kMin + 1, kMin};
}

// One place where a number from outside meets a time. The checks capture the test's locals by
// reference and run while those are still in scope.
struct Path {
    const char* name;
    // Feeds the value in and checks that the time it gives did not wrap.
    std::function<void(std::int64_t value)> check;
};

class OutsideNumbersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.StartByName(&error)) << error;
    }

    // Tests compare this count before and after a call, to tell an answer from the cache from one
    // that was fetched again.
    std::size_t RequestsTo(const std::string& path) {
        std::size_t count = 0;
        for (const auto& request : sim.Requests()) count += request.route == path ? 1 : 0;
        return count;
    }

    // A negative number goes out literally, for example max-age=-1, so the client has to parse and
    // judge it.
    static Answer WithMaxAge(Answer answer, std::int64_t seconds) {
        return answer.Header("Cache-Control", "max-age=" + std::to_string(seconds));
    }

    cloudsim::Simulator sim;
};

}  // namespace

// Sets up one environment, then runs every path with every hostile value. The paths share the
// simulator, the stores and the cache object, and some rely on what an earlier path left behind,
// so their order matters.
TEST_F(OutsideNumbersTest, NoTimeFromAnOutsideNumberWraps) {
    // The cloud's numbers: a max-age on every client that keeps an answer for it.
    discoverytest::DiscoveryEnvironment discoveryEnv;
    discoverytest::DiscoveryEnvironment::StoreIdentity(L"DEVICE-1", L"NONCE-1");
    policytest::FakeUrlLookup lookup;
    discoveryEnv.Config().Config().m_pServiceUrlLookup = &lookup;
    discoveryEnv.Config().Config().m_deviceType = L"pc";
    lookup.Set(L"QEL_Custom_Policy", {sim.HttpsUrl(L"/")});

    cdctest::FakeDiscovery cdcDiscovery;
    cdctest::FakePolicy cdcPolicy;
    cdctest::FakeProperties cdcProperties;
    cdctest::FakeScheduler cdcScheduler;
    cdctest::FakeDispatcher cdcDispatcher;
    cdctest::Clock cdcClock;
    discoveryEnv.Config().Config().m_pTaskScheduler = &cdcScheduler;
    discoveryEnv.Config().Config().m_pEventDispatcher = &cdcDispatcher;
    cdcDiscovery.AddService(L"gapp", L"Weather", sim.HttpsUrl(L"/genericcache/data"), L"", L"autorefresh", L"get");
    CdcServices services;
    services.discovery = &cdcDiscovery;
    services.policy = &cdcPolicy;
    services.properties = &cdcProperties;
    services.clock = cdcClock.Function();
    // Reference-counted by hand: AddRef here is paired with the Release at the end of the test.
    CTvGenericCacheImpl* cache = new CTvGenericCacheImpl(services);
    cache->AddRef();
    CTvCDCObjectImpl* cdcObject = new CTvCDCObjectImpl(services);
    cdcObject->AddRef();
    ASSERT_TRUE(CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1));

    // Shared by several paths to make names unique, so that a row stored for one value cannot
    // answer for the next.
    int round = 0;
    const std::vector<Path> paths = {
        {"discovery: a server's max-age",
         [&](std::int64_t maxAge) {
             const std::string app = "numbers-" + std::to_string(++round);
             // The body carries its own expiry, ten minutes ahead, which should stand when the
             // header's max-age is unusable.
             const std::int64_t bodyTtl = Now() + 600;
             ASSERT_TRUE(sim.Route("/applicationurls",
                                   WithMaxAge(Answer().Json(discoverytest::Answer(app, std::to_string(bodyTtl),
                                                                                  {{"QEL_Policy", "https://p.example/"}})),
                                              maxAge)));
             // Builds a new discovery object on each call, so a second answer without a request
             // must come from the stored row.
             const auto lookUp = [&] {
                 CTvServiceDiscovery discovery(discoverytest::W(app), false, false);
                 std::vector<std::wstring> urls;
                 return discovery.GetServersForService(L"QEL_Policy", urls);
             };
             // Taken before the lookup, so the lower bound still holds if a second passes
             // meanwhile.
             const std::int64_t now = Now();
             ASSERT_TRUE(lookUp());
             const auto row = discoveryEnv.Row(L"core.db", app);
             ASSERT_EQ(row.size(), 4u);
             const std::int64_t ttl = std::stoll(discoverytest::U(row[2]));
             if (maxAge > 0) {
                 // At least a day is demanded, or the max-age itself if shorter; the client may
                 // cap a huge one. With a max-age of kMax a plain sum would wrap to a negative
                 // expiry and fail here.
                 EXPECT_GE(ttl, now + std::min<std::int64_t>(maxAge, 86400)) << "the expiry wrapped";
             } else {
                 EXPECT_EQ(ttl, bodyTtl);
             }
             // Fresh: the next lookup asks nobody.
             const std::size_t before = RequestsTo("/applicationurls");
             ASSERT_TRUE(lookUp());
             EXPECT_EQ(RequestsTo("/applicationurls"), before);
         }},
        {"custom policy: a server's max-age",
         [&](std::int64_t maxAge) {
             // A new identifier for each value, so that the first call has nothing cached and must
             // fetch.
             const std::wstring app = stringutils::NewGuidString();
             ASSERT_TRUE(sim.Route("/Policy/GetCustomConfig", WithMaxAge(Answer().Body("CUSTOM"), maxAge)));
             const auto get = [&] {
                 std::wstring policy, info;
                 return TvCustomPolicyClient(false, false).GetRawPolicy(app, L"Cat", policy, info) &&
                        policy == L"CUSTOM";
             };
             const std::int64_t now = Now();
             ASSERT_TRUE(get());
             CTvQELDatabase db;
             std::vector<std::wstring> row;
             ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
             ASSERT_TRUE(db.QueryRow(L"SELECT ttl FROM tb_custompolicy WHERE appid=?", {app}, row));
             const std::int64_t ttl = std::stoll(discoverytest::U(row.at(0)));
             // With a negative max-age the expiry need not lie ahead; it just must not fall before
             // the call.
             EXPECT_GE(ttl, maxAge > 0 ? now + std::min<std::int64_t>(maxAge, 86400) : now) << "the expiry wrapped";
             // A lifetime of a second or less could run out between the two calls, so freshness is
             // tested only above that.
             if (maxAge > 1) {
                 const std::size_t before = RequestsTo("/Policy/GetCustomConfig");
                 ASSERT_TRUE(get());
                 EXPECT_EQ(RequestsTo("/Policy/GetCustomConfig"), before) << "a fresh copy was fetched again";
             }
         }},
        {"generic cache: a server's max-age",
         [&](std::int64_t maxAge) {
             ASSERT_TRUE(sim.Route("/genericcache/data", WithMaxAge(Answer().Json("{\"w\":1}"), maxAge)));
             TvSdkError error;
             // The round number in the query gives each value parameters of its own.
             ASSERT_TRUE(cache->Initialize(L"gapp", L"Weather", L"{\"q\":\"" + std::to_wstring(++round) + L"\"}", error))
                 << stringutils::ToUtf8(error.message);
             // The fetch runs as a job, so its result is in the store only after this wait. The
             // same goes for any refresh that GetData starts.
             cache->WaitForJobs();
             std::wstring data;
             cache->GetData(L"gapp", L"Weather", data, error);
             cache->WaitForJobs();
             GenericCacheEntry entry;
             ASSERT_TRUE(GenericCacheStore::Load(L"gapp", L"Weather", entry));
             ASSERT_EQ(entry.svcData, L"{\"w\":1}");
             // No max-age (a negative one is none) gives a day.
             EXPECT_GE(entry.ttl, cdcClock.Now() + (maxAge >= 0 ? std::min<std::int64_t>(maxAge, 86400) : 86400))
                 << "the expiry wrapped";
         }},
        {"generic cache: a client's time to live",
         [&](std::int64_t seconds) {
             TvSdkError error;
             // A negative time to live is refused by the call, so the hostile number does not
             // reach the entry.
             const bool set = cache->SetCacheParams(L"gapp", L"Weather", L"ttl", std::to_wstring(seconds), error);
             EXPECT_EQ(set, seconds >= 0) << stringutils::ToUtf8(error.message);
             GenericCacheEntry entry;
             // The entry was stored by the path before this one. After a refused value it keeps
             // its earlier expiry, which the loose bound of a day back allows for.
             ASSERT_TRUE(GenericCacheStore::Load(L"gapp", L"Weather", entry));
             EXPECT_GE(entry.ttl, cdcClock.Now() - 86400) << "the expiry wrapped";
             if (set) {
                 EXPECT_GE(entry.ttl, cdcClock.Now() + std::min<std::int64_t>(seconds, 86400));
             }
         }},
        // Stored times: a clock far ahead, or a damaged row.
        {"cloud data: a stored device-cache time",
         [&](std::int64_t updated) {
             // For kMin the age, now minus the stored time, exceeds the 64-bit range. Wrapped, it
             // would be negative and the copy would pass for fresh.
             ASSERT_TRUE(TvCDCDiscoveryStore::WriteDiscoveryCache(L"net", L"dev", L"{\"d\":1}", L"600",
                                                                  std::to_wstring(updated)));
             std::wstring list;
             cdcObject->GetDiscoveredDevices(L"app1", L"net", L"dev", list);
             cdcObject->WaitForJobs();
             // Updated long ago, the copy is stale; far ahead, it is not yet.
             EXPECT_NE(list.find(updated > 0 ? L"\"fresh\"" : L"\"stale\""), std::wstring::npos)
                 << "the age wrapped: " << stringutils::ToUtf8(list);
         }},
        {"context enrollment: a network's stored last-seen time",
         [&](std::int64_t lastSeen) {
             ActiveNetwork network;
             // A different gateway address for each value keeps the networks apart in the store.
             network.m_gatewayMac = L"GW-" + std::to_wstring(++round);
             network.m_connectionType = 2;
             network.m_lastEnrollmentTime = L"1";
             network.m_lastSeenTime = std::to_wstring(lastSeen);
             ASSERT_TRUE(NetworkInfoStore::Store(network));
             const std::int64_t now = Now();
             ASSERT_TRUE(ContextEnrollment::Model::UpdateNetwork(network));
             const auto stored = NetworkInfoStore::GetAll();
             const auto it = stored.find(network.GetNetworkId());
             ASSERT_NE(it, stored.end());
             // Seen long ago, the network is seen again now; seen far ahead, it counts as recent.
             if (lastSeen > 0) {
                 EXPECT_EQ(it->second.m_lastSeenTime, std::to_wstring(lastSeen));
             } else {
                 EXPECT_GE(WStringToInt64(it->second.m_lastSeenTime), now) << "the age wrapped";
             }
         }},
        {"policy: a stored retrieval time",
         [&](std::int64_t stored) {
             const std::wstring app = stringutils::NewGuidString();
             ASSERT_TRUE(CTvPolicyStore::Store(app, policytest::PolicyText(L"P"), std::to_wstring(stored), L""));
             std::wstring policy, time;
             bool expired = false;
             // Freshness is the return value and expiry a separate output, so an old copy can be
             // told from one that is not there.
             const bool fresh = CTvPolicyStore::GetRaw(app, policy, time, expired);
             // A time from before 1970 is long past; one far ahead is not.
             if (stored > 0) {
                 EXPECT_TRUE(fresh) << "the expiry wrapped";
             } else {
                 EXPECT_TRUE(!fresh && expired) << "the expiry wrapped";
             }
         }},
        {"messaging: a stored registration time",
         [&](std::int64_t registered) {
             CTvQELDatabase db;
             ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_appregistration"), false, true, L"", false, true));
             // Leaves a single registration in the table, so the task's answer can depend on this
             // row alone.
             ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_appregistration", {}));
             ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_appregistration VALUES(?,?,?,?,?,?)",
                                         {L"app", L"scan", L"p", L"QELEventCallback", L"100",
                                          std::to_wstring(registered)}));
             CTvRegistrationTimeOutTask task;
             // The result is the wait until the next run: 0 means due now, and a positive number
             // means that time is left.
             const std::int64_t due = task.GetFrequency();
             if (registered > 0) {
                 EXPECT_GT(due, 0) << "the registration ran out at once";
             } else {
                 EXPECT_EQ(due, 0);
             }
         }},
        {"scheduler: an enrollment's time to live",
         [&](std::int64_t ttl) {
             // The folder is declared before the configuration that points into it. Locals are
             // destroyed in reverse, so the configuration goes first.
             storagetest::TempFolder folder{L"numbers-tasks"};
             storagetest::ActiveConfig config{folder.Path()};
             schedtest::ManualClock clock;
             schedtest::FakePolicy policy;
             schedtest::FakeEnrollment enrollment;
             schedtest::FakeAnalyticsFactory factory;
             TvCoreTaskContext context{&policy, &enrollment, &factory, &clock};
             enrollment.m_info.deviceid = L"device-1";
             enrollment.m_info.enrollstatus = L"enrolled";
             // With the two numbers at opposite ends, the time elapsed since the enrollment can
             // overflow just as the sum can.
             enrollment.m_info.ttl = std::to_wstring(ttl);
             // The last enrollment as far the other way.
             enrollment.m_info.lastEnrollmentTime = std::to_wstring(ttl > 0 ? kMin + 2 : kMax - 2);
             CTvEnrollmentTask task(context);
             const std::int64_t period = task.GetFrequency();
             if (ttl > 0) {
                 // A positive time to live must leave more than a day; a negative one makes the
                 // renewal due at once.
                 EXPECT_GT(period, 86400) << "the renewal came at once";
             } else {
                 EXPECT_EQ(period, 0);
             }
         }},
        {"scheduler: an analytics pair's stored upload time",
         [&](std::int64_t lastUpload) {
             storagetest::TempFolder folder{L"numbers-da"};
             storagetest::ActiveConfig config{folder.Path()};
             schedtest::ManualClock clock(Now());
             schedtest::FakePolicy policy;
             schedtest::FakeEnrollment enrollment;
             schedtest::FakeAnalyticsFactory factory;
             schedtest::FakeAnalyticsModel model;
             config.Config().m_pAnalyticsModel = &model;
             TvCoreTaskContext context{&policy, &enrollment, &factory, &clock};
             // A last upload at kMax plus the interval of 3600 would wrap to a large negative due
             // time.
             model.m_next = UploadQueueEntry{L"app", L"log", lastUpload, 3600};
             CTvDAUploadTask task(context);
             // Marks the task as having just run, so that its own history gives no reason to run
             // at once.
             task.SetLastExecutionTime(clock.Now());
             const std::int64_t period = task.GetFrequency();
             EXPECT_GE(period, 0) << "the due time wrapped";
             if (lastUpload < 0) {
                 EXPECT_EQ(period, 0) << "a pair last sent before 1970 is due";
             }
         }},
        {"analytics: the order of pairs by their due times",
         [&](std::int64_t lastUpload) {
             const std::int64_t now = Now();
             const UploadQueueEntry hostile{L"a", L"log", lastUpload, 30};
             // Sent 100 seconds ago with an interval of 60, this pair has been due for 40 seconds.
             // A hostile kMax plus 30 would wrap below that and jump the queue.
             const UploadQueueEntry overdue{L"b", L"log", now - 100, 60};
             // Sent far ahead, the pair is not due; sent long ago, it is, with the shorter interval.
             EXPECT_EQ(Analytics::DueFirst(hostile, overdue, now), lastUpload < now) << "the due time wrapped";
             // Asked the other way round as well, since an ordering must not put each of two pairs
             // ahead of the other.
             EXPECT_EQ(Analytics::DueFirst(overdue, hostile, now), lastUpload > now) << "the due time wrapped";
         }},
        {"core API: the minimum interval of a repeat",
         [&](std::int64_t minimum) {
             CTvTimeKeeper keeper;
             // One execution has just been recorded in a new keeper, so any positive interval must
             // block the repeat, while zero or less places no limit.
             keeper.RecordExecution(L"app", L"op", L"v", {});
             EXPECT_EQ(keeper.ShouldAllowExecution(L"app", L"op", L"v", {}, minimum), minimum <= 0)
                 << "a repeat inside the interval was let through";
         }},
        {"message bus: a caller's reply time-out",
         [&](std::int64_t timeout) {
             if (timeout < 0) return;  // the time-out is unsigned: the negatives are the values above
             std::promise<Kelto::MessagePtr> promise;
             Kelto::ReplyImpl reply(promise.get_future().share(), static_cast<std::uint64_t>(timeout));
             // The reply comes after a second and a half, so a deadline that wrapped into the past
             // would end the wait before it.
             std::thread answer([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                 promise.set_value(Kelto::createMessage(L"QEL.reply", L"alias", L"data"));
             });
             // An EXPECT, so that the join below still runs on failure; destroying a thread that
             // was not joined would end the process.
             EXPECT_EQ(reply.wait(), Kelto::Reply::kReceived) << "the deadline wrapped";
             answer.join();
             std::promise<Kelto::MessagePtr> second;
             // Built with a time-out of 0, so the wait can only last because of the number passed
             // to waitFor. The check above used the one from the constructor.
             Kelto::ReplyImpl waited(second.get_future().share(), 0);
             std::thread late([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 second.set_value(Kelto::createMessage(L"QEL.reply", L"alias", L"data"));
             });
             EXPECT_EQ(waited.waitFor(static_cast<std::uint64_t>(timeout)), Kelto::Reply::kReceived)
                 << "the wait ended at once";
             late.join();
         }},
    };

    // A failed ASSERT inside a check returns from that lambda alone, so the remaining values and
    // paths still run.
    for (const Path& path : paths) {
        for (const std::int64_t value : HostileValues()) {
            SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(value));
            path.check(value);
        }
    }
    cdcObject->Release();
    cache->Release();
}
