// The generic cache against the simulator: error codes and messages per slot, local services, the
// background refresh with its max-age, the backend's URL and header handling, and the periodic
// refresh task.
#include "CdcTestSupport.h"
#include "CloudSim.h"
#include "base/QELConstants.h"
#include "cdc/GenericCacheStore.h"
#include "cdc/TvGenericCacheBackendInterface.h"
#include "cdc/TvGenericCacheCallbackTask.h"
#include "cdc/TvGenericCacheImpl.h"
#include "service/src/storage/StorageTestSupport.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace Torvan::TVQEL;
using namespace cdctest;
using cloudsim::Answer;

namespace {

constexpr const wchar_t* kApp = L"gapp";

// Each test gets its own simulator, data folder and cache, so no entry or request carries over
// from another test. Member order matters: config is built from folder.Path(), so folder comes
// first and is destroyed after it. The cache is a counted raw pointer that TearDown releases while
// the members it was given still exist.
class GenericCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal assertion here leaves SetUp early with cache still null, which is why TearDown
        // checks the pointer before releasing it.
        ASSERT_TRUE(sim.Start(&error)) << error;
        config.Config().m_pEventDispatcher = &dispatcher;
        config.Config().m_pTaskScheduler = &scheduler;
        const std::wstring data = sim.HttpsUrl(L"/genericcache/data");
        discovery.AddService(kApp, L"Weather", data, L"", L"autorefresh", L"get");
        discovery.AddService(kApp, L"News", data, L"", L"", L"");
        // The five services differ in what a refresh meets. Twice has a primary URL that cannot be
        // reached and a working secondary; NetDown has only the unreachable one. HttpDown reaches
        // the simulator, so its outcome depends on the route a test sets for /down. News has no
        // auto-refresh flag and no method, and the tests see it sent as a POST.
        discovery.AddService(kApp, L"Twice", L"https://127.0.0.1:1/down", data, L"AutoRefresh", L"POST");
        discovery.AddService(kApp, L"NetDown", L"https://127.0.0.1:1/down", L"", L"autorefresh", L"POST");
        discovery.AddService(kApp, L"HttpDown", sim.HttpsUrl(L"/down"), L"", L"autorefresh", L"POST");
        services.discovery = &discovery;
        services.policy = &policy;
        services.clock = clock.Function();
        cache = new CTvGenericCacheImpl(services);
        cache->AddRef();
    }
    void TearDown() override {
        if (cache) cache->Release();
    }

    // EXPECT is used because the fatal ASSERT macros need a function returning void. A failed read
    // is reported with the cache's message and the test goes on with whatever data holds. Reading
    // a stale auto-refresh entry also queues a refresh, so some tests call this just for that
    // effect.
    std::wstring Get(const std::wstring& service) {
        std::wstring data;
        TvSdkError error;
        EXPECT_TRUE(cache->GetData(kApp, service, data, error)) << error.message;
        return data;
    }

    // Keeps the order of sim.Requests(), which the tests rely on when they take back() or index 1
    // as the later request. The path is compared without the query, so GET requests with
    // parameters match too.
    std::vector<cloudsim::Request> RequestsTo(const std::string& path) {
        std::vector<cloudsim::Request> out;
        for (auto& r : sim.Requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // Child-process body (stopping the web layer is for good): 0 when the entry kept its old data
    // and its expiry, and nobody heard of new data.
    int StoppedRefreshStoresNothing() {
        TvSdkError error;
        bool arrived = false;
        // The lambda starts a forced refresh and waits for it, so the stop falls while the answer
        // is pending. The body {"late":1} differs from the stored empty data, so it would show up
        // in the reads below if it were saved.
        webtest::StopWhilePending(sim, "/genericcache/data", "{\"late\":1}", [&] {
            const bool ok = cache->Initialize(kApp, L"Weather", L"{\"q\":\"1\"}", error);
            cache->WaitForJobs();
            return ok;
        }, arrived);
        // Each step has its own exit code, so the number tells which one failed. Code 1 means the
        // request never reached the simulator, and the later checks would then prove nothing.
        if (!arrived) return 1;
        if (Get(L"Weather") != L"{\"old\":\"\"}") return 2;
        cache->WaitForJobs();  // GetData's refresh is refused
        if (Get(L"Weather") != L"{\"old\":\"\"}") return 3;
        cache->WaitForJobs();
        GenericCacheEntry entry;
        // An expiry later than the clock would mean the refused refresh had still marked the entry
        // as fresh.
        if (!GenericCacheStore::Load(kApp, L"Weather", entry) || entry.ttl > clock.Now()) return 4;
        return dispatcher.Packets().empty() ? 0 : 5;
    }

    cloudsim::Simulator sim;
    storagetest::TempFolder folder{L"gcache"};
    storagetest::ActiveConfig config{folder.Path()};
    FakeDiscovery discovery;
    FakePolicy policy;
    FakeDispatcher dispatcher;
    FakeScheduler scheduler;
    Clock clock;
    CdcServices services;
    CTvGenericCacheImpl* cache = nullptr;
};

}  // namespace

TEST_F(GenericCacheTest, EachSlotFailsWithItsCodeAndMessage) {
    // One character over the limit: 65 is refused as an invalid appid, while the 64 used further
    // down must not be.
    const std::wstring longId(65, L'a');
    std::wstring out;
    using Call = std::function<bool(TvSdkError&)>;
    // The rows count on the store being empty. Every call fails, so no row leaves an entry that
    // would change the outcome of the 30 and 32 rows. Order of checks shows as well: 'bogus' and
    // 'x' give 31 although Weather has no entry, so the action name is checked before the lookup,
    // while 'TTL' and 'Init_Params' pass that check in any letter case and then give 32.
    const struct {
        Call call;
        std::int64_t code;
        std::wstring message;
    } cases[] = {
        {[&](TvSdkError& e) { return cache->Initialize(longId, L"Weather", L"{}", e); }, 1, L"Invalid appid"},
        {[&](TvSdkError& e) { return cache->GetData(L"", L"Weather", out, e); }, 1, L"Invalid appid"},
        {[&](TvSdkError& e) { return cache->DeleteLocalService(longId, L"local.x", e); }, 1, L"Invalid appid"},
        {[&](TvSdkError& e) { return cache->Initialize(kApp, L"", L"{}", e); }, 1,
         L"Initialize failed for appid='gapp', service='', initParams='{}'"},
        {[&](TvSdkError& e) { return cache->Initialize(kApp, L"Local.Prefs", L"{}", e); }, 28,
         L"Initialize cannot be called for local service='Local.Prefs'"},
        {[&](TvSdkError& e) { return cache->Initialize(kApp, L"Weather", L"nope", e); }, 2,
         L"InitParams json: 'nope' is invalid."},
        {[&](TvSdkError& e) { return cache->Initialize(kApp, L"Missing", L"{}", e); }, 29,
         L"service: Missing not found in the list of services discovered for appid gapp"},
        {[&](TvSdkError& e) { return cache->GetData(kApp, L"", out, e); }, 1,
         L"GetData failed for appid='gapp', service='' name is empty"},
        {[&](TvSdkError& e) { return cache->GetData(kApp, L"local.", out, e); }, 28,
         L"service ='local.' is not a valid local service"},
        {[&](TvSdkError& e) { return cache->GetData(kApp, L"Weather", out, e); }, 30,
         L"Failed to read data from cache for service='Weather'. This might happen if appid, svc don't exist in "
         L"cache."},
        {[&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"Weather", L"ttl", L"", e); }, 1,
         L"SetCacheParams failed for appid='gapp', service='Weather', actionType='ttl' and value=''"},
        {[&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"LOCAL.x", L"ttl", L"5", e); }, 28,
         L"SetCacheParams cannot be called for local service='LOCAL.x'"},
        {[&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"Weather", L"bogus", L"1", e); }, 31,
         L"SetCacheParams failed for appid='gapp', service='Weather' due to unknown action type='bogus'"},
        {[&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"Weather", L"TTL", L"5", e); }, 32,
         L"Attempting to SetCacheParams for non-existing service='Weather' "},
        {[&](TvSdkError& e) { return cache->GetCacheParams(kApp, L"Weather", L"", out, e); }, 1,
         L"GetCacheParams failed for appid='gapp', service='Weather' and actionType=''"},
        {[&](TvSdkError& e) { return cache->GetCacheParams(kApp, L"local.p", L"ttl", out, e); }, 28,
         L"GetCacheParams cannot be called for local service='local.p'"},
        {[&](TvSdkError& e) { return cache->GetCacheParams(kApp, L"Weather", L"x", out, e); }, 31,
         L"GetCacheParams failed for appid='gapp', service='Weather' due to unknown action type='x'"},
        {[&](TvSdkError& e) { return cache->GetCacheParams(kApp, L"Weather", L"Init_Params", out, e); }, 32,
         L"GetCacheParams failed as no record in cache for appid='gapp', service='Weather'"},
        {[&](TvSdkError& e) { return cache->SetDataForLocalService(kApp, L"", L"d", e); }, 1,
         L"SetDataForLocalService failed called for appid='gapp', service='' is empty, data='d'"},
        {[&](TvSdkError& e) { return cache->SetDataForLocalService(kApp, L"Weather", L"d", e); }, 28,
         L"'Weather' is not a local service"},
        {[&](TvSdkError& e) { return cache->SetDataForLocalService(kApp, L"local.", L"d", e); }, 28,
         L"service ='local.' is not a valid local service"},
        {[&](TvSdkError& e) { return cache->DeleteLocalService(kApp, L"", e); }, 1,
         L"Delete Local Service failed for appid='gapp', service='' is empty"},
        {[&](TvSdkError& e) { return cache->DeleteLocalService(kApp, L"my.local.x", e); }, 28,
         L"'my.local.x' is not a local service"},
        {[&](TvSdkError& e) { return cache->DeleteLocalService(kApp, L"local.Prefs", e); }, 32,
         L"Attempting to delete non-existing record appid='gapp'and service='local.Prefs' "},
    };
    for (const auto& c : cases) {
        // A fresh error for each row, so that a code left by the previous row cannot satisfy this
        // one.
        TvSdkError error;
        EXPECT_FALSE(c.call(error)) << c.message;
        EXPECT_EQ(error.code, c.code) << c.message;
        EXPECT_EQ(error.message, c.message);
    }

    TvSdkError error;
    EXPECT_FALSE(cache->Initialize(L"unknown-app", L"Weather", L"{}", error));
    EXPECT_EQ(error.code, 4);
    // Discovery has no such app, so the call may well fail. What counts is that it does not fail
    // with 1, the code for an invalid appid.
    EXPECT_TRUE(cache->Initialize(std::wstring(64, L'a'), L"x", L"{}", error) || error.code != 1);

    // News needs an entry here, since without one SetCacheParams can end with 32, as the table
    // shows, and not reach the checks on the value.
    ASSERT_TRUE(cache->Initialize(kApp, L"News", L"{}", error));
    error = {};
    EXPECT_FALSE(cache->SetCacheParams(kApp, L"News", L"ttl", L"-5", error));
    EXPECT_EQ(error.code, 33);
    EXPECT_EQ(error.message, L"Negative ttl value = '-5' is not allowed");
    // The error is not reset before this call, but it still holds 33, so a 2 can only come from
    // the call itself.
    EXPECT_FALSE(cache->SetCacheParams(kApp, L"News", L"init_params", L"{bad", error));
    EXPECT_EQ(error.code, 2);
}

TEST_F(GenericCacheTest, LocalServicesKeepWhatTheApplicationWrote) {
    TvSdkError error;
    std::wstring stored;
    // The prefix counts in any letter case, but only at the start of the name.
    EXPECT_TRUE(CTvGenericCacheImpl::IsLocalService(L"LOCAL.Prefs"));
    EXPECT_FALSE(CTvGenericCacheImpl::IsLocalService(L"my.local.x"));
    // The stored name drops the prefix and gains a suffix: LOCAL.Prefs becomes Prefs_local. With
    // nothing after the prefix there is no name to store under, so the conversion returns false.
    ASSERT_TRUE(CTvGenericCacheImpl::ToLocalServiceName(L"LOCAL.Prefs", stored));
    EXPECT_EQ(stored, L"Prefs_local");
    EXPECT_FALSE(CTvGenericCacheImpl::ToLocalServiceName(L"local.", stored));

    ASSERT_TRUE(cache->SetDataForLocalService(kApp, L"LOCAL.Prefs", L" raw data ", error));
    EXPECT_EQ(Get(L"local.prefs"), L" raw data ");  // no status wrapper, not trimmed
    GenericCacheEntry entry;
    ASSERT_TRUE(GenericCacheStore::Load(kApp, L"Prefs_local", entry));
    EXPECT_EQ(entry.svcType, L"local");
    // Local entries have no expiry. The 0 does not make them stale in the way it does for a
    // discovered service: the read above sent no request.
    EXPECT_EQ(entry.ttl, 0);
    EXPECT_TRUE(RequestsTo("/genericcache/data").empty());

    ASSERT_TRUE(cache->DeleteLocalService(kApp, L"Local.Prefs", error));
    // The second delete finds no entry and reports it, so deleting is not silently repeatable.
    EXPECT_FALSE(cache->DeleteLocalService(kApp, L"Local.Prefs", error));
    EXPECT_EQ(error.code, 32);
}

TEST_F(GenericCacheTest, InitializeGivesOldDataThenTheRefreshGivesNew) {
    TvSdkError error;
    // The parameters cover the cases of the query: a string with characters that need encoding, a
    // number, which is left out, and DEL_CACHE_DATA, which is sent like any other string. The name
    // is given in another letter case than the later reads use, and they still find the entry.
    ASSERT_TRUE(cache->Initialize(kApp, L"weather", L"{\"q\":\"a b&c=d\",\"n\":1,\"DEL_CACHE_DATA\":\"x\"}", error));
    // A stale entry is returned under "old". Its data is empty because Initialize stores the
    // parameters and leaves the fetching to the job.
    EXPECT_EQ(Get(L"Weather"), L"{\"old\":\"\"}");
    cache->WaitForJobs();
    const auto gets = RequestsTo("/genericcache/data");
    ASSERT_EQ(gets.size(), 1u);  // the forced job fetched; a GetData job found it fresh
    EXPECT_EQ(gets[0].method, "GET");
    EXPECT_EQ(gets[0].query, "q=a+b%26c%3dd&DEL_CACHE_DATA=x");
    // GetData's refresh joins the forced one when that has not started yet.
    EXPECT_LE(cache->JobsQueued(), 2u);

    // The simulator answers with a description of the request it got. The cache treats that answer
    // as text, so it appears escaped as one JSON string under "new".
    const std::wstring body = L"{\"method\":\"GET\",\"query\":\"q=a+b%26c%3dd&DEL_CACHE_DATA=x\",\"body\":\"\"}";
    EXPECT_EQ(Get(L"WEATHER"), L"{\"new\":\"" + stringutils::JsonEscape(body) + L"\"}");
    std::wstring value;
    ASSERT_TRUE(cache->GetCacheParams(kApp, L"Weather", L"ttl", value, error));
    // The ttl parameter is a span in seconds, whereas entry.ttl in the store is a point in time,
    // the clock plus that span.
    EXPECT_EQ(value, L"600");

    const auto events = dispatcher.Packets();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, L"genericcache");
    // The name appears as Initialize was given it. An event from the periodic task carries WEATHER
    // instead, so listeners cannot count on one letter case.
    EXPECT_EQ(events[0].eventid, L"weather");
    EXPECT_EQ(events[0].eventAppid, kApp);
    EXPECT_EQ(events[0].version, L"v1");
    // The event holds both the replaced and the new data, unlike GetData, which returns one of the
    // two.
    EXPECT_EQ(events[0].eventdata, L"{\"old\":\"\",\"new\":\"" + stringutils::JsonEscape(body) + L"\"}");
}

TEST_F(GenericCacheTest, TtlActionsMoveTheExpiryAndZeroRefreshesAtOnce) {
    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"News", L"{\"a\":\"1\"}", error));  // not auto-refresh: no job
    // JobsQueued counts every job queued so far, not those still waiting. It stays at 1 below even
    // after WaitForJobs has returned.
    EXPECT_EQ(cache->JobsQueued(), 0u);
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"News", L"ttl", L"3600", error));
    std::wstring value;
    ASSERT_TRUE(cache->GetCacheParams(kApp, L"News", L"TTL", value, error));
    EXPECT_EQ(value, L"3600");
    EXPECT_EQ(cache->JobsQueued(), 0u);
    // A ttl of 0 expires the entry now and queues a refresh even though News is not auto-refresh;
    // the 3600 above queued nothing.
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"News", L"ttl", L"0", error));
    EXPECT_EQ(cache->JobsQueued(), 1u);
    cache->WaitForJobs();
    ASSERT_EQ(RequestsTo("/genericcache/data").size(), 1u);
    EXPECT_EQ(RequestsTo("/genericcache/data")[0].method, "POST");
    // A POST sends the init params as they were given, without the selection and encoding done for
    // a GET query.
    EXPECT_EQ(RequestsTo("/genericcache/data")[0].body, "{\"a\":\"1\"}");

    // The same init params again change nothing; new ones make the entry stale and refresh it.
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"News", L"init_params", L"{\"A\":\"1\"}", error));
    // The params differ from the stored ones only in the letter case of the key, and that still
    // counts as the same, so the count stays at 1.
    EXPECT_EQ(cache->JobsQueued(), 1u);
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"News", L"Init_Params", L"{\"a\":\"2\"}", error));
    EXPECT_EQ(cache->JobsQueued(), 2u);
    cache->WaitForJobs();
    EXPECT_EQ(RequestsTo("/genericcache/data").back().body, "{\"a\":\"2\"}");
}

TEST_F(GenericCacheTest, AnAnswerWithoutMaxAgeLivesOneDay) {
    // Makes the simulator leave max-age out of its answer, which is not the same as the max-age of
    // 0 used further down.
    ASSERT_TRUE(sim.State("genericcache_max_age", "null"));
    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"Weather", L"{}", error));
    cache->WaitForJobs();
    GenericCacheEntry entry;
    ASSERT_TRUE(GenericCacheStore::Load(kApp, L"Weather", entry));
    EXPECT_EQ(entry.ttl, clock.Now() + 86400);
    EXPECT_EQ(entry.dataExpiryInterval, L"86400");
    bool sawEvent = false;
    // The name is compared exactly, including its double space. The ttl of -1 stands for a max-age
    // that was not found, as in the GetMaxAge cases below.
    for (const auto& p : config.Telemetry().Packets())
        for (const auto& e : p.events)
            if (e.name == L"TTL is  invalid, hence advancing ttl by default to 1 day") sawEvent = e.data.at(L"ttl") == L"-1";
    EXPECT_TRUE(sawEvent);

    // A max-age of 0 is a valid value and is not replaced by the one-day default: the entry
    // expires at the moment it is stored.
    ASSERT_TRUE(sim.State("genericcache_max_age", "0"));
    // Moves the clock to exactly the stored expiry. An entry whose ttl equals the current time is
    // already stale, so the next read queues a refresh.
    clock.Advance(86400);
    Get(L"Weather");
    cache->WaitForJobs();
    ASSERT_TRUE(GenericCacheStore::Load(kApp, L"Weather", entry));
    EXPECT_EQ(entry.ttl, clock.Now());  // stale at once
    // rfind with position 0 only matches at the start, so this checks the prefix whatever the data
    // is.
    EXPECT_EQ(Get(L"Weather").rfind(L"{\"old\":", 0), 0u);
}

TEST(GenericCacheBackendTest, MaxAgeIsTakenFromTheLastCacheControlLine) {
    // The last Cache-Control line wins, so 5 and then 7 gives 7, but within one line the first
    // max-age wins, so 9 and then 3 gives 9. A missing or empty value ends as -1, which the cache
    // turns into one day, while text that is not a number gives 0, which means stale at once.
    const struct {
        const wchar_t* headers;
        std::int64_t seconds;
    } cases[] = {
        {L"HTTP/1.1 200 OK\r\nCache-Control: private, max-age=600\r\n", 600},
        {L"HTTP/1.1 200 OK\r\nContent-Type: x\r\n", -1},
        {L"cache-control: max-age=\r\n", -1},
        {L"Cache-Control: max-age=5\r\nCACHE-CONTROL: no-cache, MAX-AGE=7\r\n", 7},
        {L"Cache-Control: max-age=9, max-age=3\r\n", 9},
        {L"Cache-Control: max-age=abc\r\n", 0},
    };
    for (const auto& c : cases) {
        std::int64_t seconds = -1;
        CTvGenericCacheBackendInterface::GetMaxAge(c.headers, seconds);
        EXPECT_EQ(seconds, c.seconds) << c.headers;
    }
}

TEST(GenericCacheBackendTest, GetUrlsCarryEncodedStringMembersOnly) {
    // Values are trimmed before they are encoded, so " x y " becomes x+y. The number member is
    // skipped without leaving an empty pair.
    EXPECT_EQ(CTvGenericCacheBackendInterface::BuildGetUrl(L"u", L"{\"a\":\" x y \",\"n\":1,\"b\":\"1/2\"}"),
              L"u?a=x+y&b=1%2f2");
    // The question mark stays even when no pair follows, and input that is not JSON gives the same
    // URL and no error.
    EXPECT_EQ(CTvGenericCacheBackendInterface::BuildGetUrl(L"u", L"{\"n\":1}"), L"u?");
    EXPECT_EQ(CTvGenericCacheBackendInterface::BuildGetUrl(L"u", L"not json"), L"u?");
    // Member names are encoded as well; a raw & in a name would otherwise split the pair.
    EXPECT_EQ(CTvGenericCacheBackendInterface::BuildGetUrl(L"u", L"{\"k&x\":\"v#\"}"), L"u?k%26x=v%23");
}

TEST_F(GenericCacheTest, ASecondaryUrlAnswersWhenThePrimaryIsDown) {
    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"Twice", L"{\"p\":\"1\"}", error));
    cache->WaitForJobs();
    const auto posts = RequestsTo("/genericcache/data");
    // The attempt on the primary never reaches the simulator, so the only request seen is the one
    // to the secondary, with the same body.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"p\":\"1\"}");
    EXPECT_EQ(Get(L"Twice").rfind(L"{\"new\":", 0), 0u);
}

TEST_F(GenericCacheTest, TheRefreshTaskRefreshesDueAutoEntriesAndReportsNetworkErrorsFirst) {
    // The task takes the cache's own refresh mutex, so that the two do not refresh at the same
    // time.
    CTvGenericCacheCallbackTask task(services, cache->RefreshMutex());
    EXPECT_EQ(task.GetName(), L"GenericCacheCallbackTask");
    EXPECT_EQ(task.Execute(), kTaskSucceeded);  // empty table
    EXPECT_TRUE(sim.Requests().empty());

    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"Weather", L"{}", error));
    cache->WaitForJobs();
    EXPECT_EQ(task.Execute(), kTaskSucceeded);  // still fresh
    EXPECT_EQ(RequestsTo("/genericcache/data").size(), 1u);

    // The first answer had a max-age of 600, so this lands exactly on the expiry, and the task
    // counts the entry as due.
    clock.Advance(600);
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    EXPECT_EQ(RequestsTo("/genericcache/data").size(), 2u);
    EXPECT_EQ(dispatcher.Packets().back().eventid, L"WEATHER");

    ASSERT_TRUE(sim.Route("/down", Answer().Status(500).Json("{\"ErrorCode\":9,\"ErrorDesc\":\"broken\"}")));
    // Saving straight to the store creates the entries without queueing the refresh that
    // Initialize would start, so only the task below can send their requests.
    for (const wchar_t* service : {L"NetDown", L"HttpDown", L"News"}) {
        GenericCacheEntry entry;
        entry.initParams = L"{}";
        ASSERT_TRUE(GenericCacheStore::Save(entry, kApp, service));
    }
    clock.Advance(600);
    // Two services fail in this run, NetDown without a connection and HttpDown with a status of
    // 500. The network error is the one returned, whichever order they are tried in.
    EXPECT_EQ(task.Execute(), kTaskNetworkError);
    EXPECT_EQ(task.GetLastError().category, kErrorCategoryNetwork);
    EXPECT_EQ(RequestsTo("/down").size(), 1u);  // the HTTP failure was tried too
    EXPECT_EQ(RequestsTo("/genericcache/data").size(), 3u);  // Weather again; News is not auto-refresh
}

TEST_F(GenericCacheTest, ChangesOfOneEntryWaitForEachOther) {
    TvSdkError error;
    // SetCacheParams needs an existing entry. News is used because initializing it queues no
    // refresh that could take the lock itself.
    ASSERT_TRUE(cache->Initialize(kApp, L"News", L"{}", error));
    const struct {
        const wchar_t* name;
        std::function<bool(TvSdkError&)> change;
    } changes[] = {
        {L"ttl", [&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"News", L"ttl", L"77", e); }},
        {L"init_params",
         [&](TvSdkError& e) { return cache->SetCacheParams(kApp, L"NEWS", L"init_params", L"{\"x\":\"1\"}", e); }},
        {L"initialize", [&](TvSdkError& e) { return cache->Initialize(kApp, L"news", L"{\"y\":\"2\"}", e); }},
    };
    // The changes run in table order and each overwrites stored values, so the final check expects
    // the params of the last one.
    for (const auto& c : changes) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        // Another load-change-save of the entry is under way (letter case does not matter).
        std::optional<CdcEntryLocks::Guard> held(GenericCacheStore::LockEntry(kApp, L"nEwS"));
        std::atomic<bool> done{false};
        std::thread change([&] {
            TvSdkError e;
            EXPECT_TRUE(c.change(e)) << e.message;
            done = true;
        });
        // Gives the thread time to reach the lock. A change that did not wait would normally have
        // finished by then and set done.
        Sleep(300);
        EXPECT_FALSE(done.load());
        // The guard has to go before the join, since the thread is waiting for it and the join
        // would never return.
        held.reset();
        change.join();
        EXPECT_TRUE(done.load());
    }
    cache->WaitForJobs();
    std::wstring value;
    ASSERT_TRUE(cache->GetCacheParams(kApp, L"News", L"init_params", value, error));
    EXPECT_EQ(value, L"{\"y\":\"2\"}");
}

TEST_F(GenericCacheTest, TheRefreshTaskWaitsForTheCachesRunningRefresh) {
    GenericCacheEntry due;
    due.initParams = L"{}";
    ASSERT_TRUE(GenericCacheStore::Save(due, kApp, L"Weather"));
    CTvGenericCacheCallbackTask task(services, cache->RefreshMutex());
    // Holding the mutex stands in for a refresh running in the cache.
    std::unique_lock<std::mutex> running(*cache->RefreshMutex());
    std::atomic<bool> done{false};
    std::thread run([&] {
        task.Execute();
        done = true;
    });
    Sleep(500);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(RequestsTo("/genericcache/data").empty());
    // Unlocked before the join for the same reason as any held lock: the task cannot finish until
    // it gets the mutex. Its one request then goes out.
    running.unlock();
    run.join();
    EXPECT_EQ(RequestsTo("/genericcache/data").size(), 1u);
}

TEST_F(GenericCacheTest, TheTaskRunsAtThePolicyInterval) {
    // The mutex can be null here because the task is never executed, only asked for its frequency.
    CTvGenericCacheCallbackTask task(services, nullptr);
    EXPECT_EQ(task.GetFrequency(), 1800);
    policy.edits[Constants::CoreAppId] = [](PolicyGeneralSettings& s) { s.genericcache_task_interval = 600; };
    EXPECT_EQ(task.GetFrequency(), 600);
    // A policy interval of 0 is not used and the result is 1800 again, whereas an override of 0
    // below is taken as it stands.
    policy.edits[Constants::CoreAppId] = [](PolicyGeneralSettings& s) { s.genericcache_task_interval = 0; };
    EXPECT_EQ(task.GetFrequency(), 1800);
    task.SetOverrideFrequency(0);
    EXPECT_EQ(task.GetFrequency(), 0);
}

TEST_F(GenericCacheTest, TheFactoryRegistersTheRefreshTask) {
    ITvCacheSdk* sdk = nullptr;
    // Without a configuration the factory refuses. With one, the task ends up in the scheduler
    // that SetUp put into it.
    EXPECT_FALSE(CreateCacheSdk(nullptr, sdk, services));
    ASSERT_TRUE(CreateCacheSdk(&config.Config(), sdk, services));
    EXPECT_TRUE(scheduler.HasTask(kGenericCacheTaskType));
    EXPECT_TRUE(DestroyCacheSdk(sdk));
    EXPECT_FALSE(DestroyCacheSdk(sdk));
}

TEST_F(GenericCacheTest, AStopWhileTheRefreshIsPendingStoresNothing) {
    // In this style the child runs the test binary again and goes through SetUp itself, so it has
    // its own simulator and worker threads, and the permanent stop does not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The method's result becomes the exit code, so a failure reports the number of the step that
    // went wrong.
    EXPECT_EXIT(std::exit(StoppedRefreshStoresNothing()), ::testing::ExitedWithCode(0), "");
}

// While the cloud is down every GetData finds the entry stale; the refresh still waiting serves
// them all, and a forced one joins it with its parameters.
TEST_F(GenericCacheTest, PollingWhileTheCloudIsDownQueuesOneRefreshAtATime) {
    // The long delay keeps the first refresh running while the reads below come in.
    ASSERT_TRUE(sim.Route("/down", Answer().Status(503).Json("{}").DelayMs(5000)));
    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"HttpDown", L"{\"p\":\"1\"}", error));
    // A refresh that has not started yet can be joined. Waiting until the request has arrived
    // makes sure the reads below need a second job.
    ASSERT_TRUE(sim.WaitForRequests(1, 20000, "/down"));  // the forced refresh is under way
    for (int i = 0; i < 20; ++i) Get(L"HttpDown");
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"HttpDown", L"init_params", L"{\"p\":\"2\"}", error));
    // One job is running and one is waiting. The 20 reads and the change of params all share the
    // waiting one.
    EXPECT_EQ(cache->JobsQueued(), 2u);
    // The second refresh gets its answer without the delay, so the wait below is only for the
    // first.
    ASSERT_TRUE(sim.Route("/down", Answer().Status(503).Json("{}")));
    cache->WaitForJobs();
    const auto posts = RequestsTo("/down");
    ASSERT_EQ(posts.size(), 2u);
    // The waiting job was queued by a plain read, yet it sends the params of the forced refresh
    // that joined it later.
    EXPECT_EQ(posts[1].body, "{\"p\":\"2\"}");
}

// Made-up names leave no lock behind, whether their entry exists or not.
TEST_F(GenericCacheTest, EntryLocksLastOnlyWhileInUse) {
    TvSdkError error;
    for (int i = 0; i < 50; ++i) {
        const std::wstring name = L"made-up-" + std::to_wstring(i);
        // Each round takes the paths on which a lock could be left over: a change and a delete
        // that find no entry, then a write and a delete that succeed.
        EXPECT_FALSE(cache->SetCacheParams(kApp, name, L"ttl", L"5", error));
        EXPECT_FALSE(cache->DeleteLocalService(kApp, L"local." + name, error));
        ASSERT_TRUE(cache->SetDataForLocalService(kApp, L"local." + name, L"d", error));
        ASSERT_TRUE(cache->DeleteLocalService(kApp, L"local." + name, error));
    }
    EXPECT_EQ(GenericCacheStore::LockedEntries(), 0u);
    {
        // The guard needs a name; an unnamed temporary would release the lock at the end of the
        // statement and the count would be 0.
        auto held = GenericCacheStore::LockEntry(kApp, L"News");
        EXPECT_EQ(GenericCacheStore::LockedEntries(), 1u);
    }
    EXPECT_EQ(GenericCacheStore::LockedEntries(), 0u);
}

// A forced refresh still waiting when the entry gets newer init params refreshes with those and
// leaves them in place.
TEST_F(GenericCacheTest, AForcedRefreshDoesNotUndoALaterChange) {
    TvSdkError error;
    ASSERT_TRUE(cache->Initialize(kApp, L"News", L"{\"a\":\"0\"}", error));
    // The answers are used in turn: the first request waits three seconds, the next one is
    // answered at once.
    ASSERT_TRUE(sim.Route("/genericcache/data", {Answer().Json("{}").DelayMs(3000), Answer().Json("{}")}));
    ASSERT_TRUE(cache->Initialize(kApp, L"Weather", L"{\"w\":\"1\"}", error));  // holds the worker
    // Once this request has arrived the worker is busy, so the News refresh queued next has to
    // wait behind it.
    ASSERT_TRUE(sim.WaitForRequests(1, 20000, "/genericcache/data"));
    ASSERT_TRUE(cache->SetCacheParams(kApp, L"News", L"init_params", L"{\"a\":\"1\"}", error));  // queued
    ASSERT_TRUE(cache->Initialize(kApp, L"News", L"{\"a\":\"2\"}", error));
    cache->WaitForJobs();
    std::wstring value;
    ASSERT_TRUE(cache->GetCacheParams(kApp, L"News", L"init_params", value, error));
    EXPECT_EQ(value, L"{\"a\":\"2\"}");
    const auto requests = RequestsTo("/genericcache/data");
    // One request is for Weather and one for News. The second Initialize adds none, as News is not
    // auto-refresh.
    ASSERT_EQ(requests.size(), 2u);
    // The waiting job was queued with "a" at 1 but sends 2, so the params in force when it runs
    // are what count.
    EXPECT_EQ(requests[1].body, "{\"a\":\"2\"}");
}
