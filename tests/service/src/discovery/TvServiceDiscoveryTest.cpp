// The discovery client against the simulator reached by the cloud's names over real WinHTTP: the
// decision table, the fall-backs, revalidation with the ETag and 304, max-age and the answer's
// ttl, the server's code 1007, the size and validity checks, and the error record.
#include "discovery/TvServiceDiscovery.h"

#include "base/TvClock.h"
#include "discovery/EnvironmentStore.h"
#include "discovery/TvServiceDiscoveryStore.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "support/LogCapture.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>
#include <qel/BuildConfig.h>

#include <cstdlib>

using namespace Torvan::TVQEL;
using namespace discoverytest;

namespace {

// Same host, different paths: the URL in an answer tells whether it came from the stored row, the
// web or the built-in list.
constexpr const char* kStoredUrl = "https://policy.qelcloud.com/stored/";
constexpr const char* kWebUrl = "https://policy.qelcloud.com/web/";
constexpr const char* kBuiltInUrl = "https://policy.qelcloud.com/";
// The quotes belong to the ETag and are stored and sent back with it.
constexpr const char* kStoredEtag = "\"s1\"";

// Gives each case its own environment and simulator. The environment is declared first, so it is
// constructed before the simulator and destroyed after it.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.StartByName(&error)) << error;
    }

    // A failing ASSERT_TRUE in a helper leaves the helper alone; the calling test is marked failed
    // but runs on.
    void Serve(const Script& script) { ASSERT_TRUE(sim.State("applicationurls", script.ToJson())); }

    // A web failure for every request.
    void Fail() {
        Script script;
        script.status = 500;
        script.answer = "{\"ErrorCode\":\"500\",\"ErrorDesc\":\"down\"}";
        Serve(script);
    }

    // ttl is a point in time and goes into the row's column. The text itself carries a ttl of "1",
    // long past, so a row that counts as fresh does so because of the column. The row is written
    // through the store, which fills the cache as well as the files.
    static void StoreRow(const std::string& appId, long long ttl, const std::string& url,
                         const stringutils::PairList& params = {}, const std::string& etag = kStoredEtag) {
        SDRequest request;
        request.application_id = W(appId);
        ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, params, W(Answer(appId, "1", {{"QEL_Policy", url}})),
                                                    std::to_wstring(ttl), W(etag)));
    }

    // Counts the discovery requests recorded since the simulator was last cleared; tests use it to
    // prove that a look-up stayed off the network.
    size_t Posts() { return DiscoveryRequests(sim).size(); }

    std::string SentEtag() {
        const auto requests = DiscoveryRequests(sim);
        return requests.empty() ? "<none>" : requests.back().Value("If-None-Match");
    }

    DiscoveryEnvironment env;
    cloudsim::Simulator sim;
};

std::wstring PolicyUrl(const SDInfo& answer) {
    SDServiceEntry entry;
    return answer.FindServiceEntry(L"QEL_Policy", entry) ? entry.primary_url : L"<none>";
}

}  // namespace

TEST_F(DiscoveryTest, DecisionTable) {
    enum Stored { kNone, kFresh, kExpired };
    struct Row {
        const char* name;
        std::string app;
        Stored stored;
        stringutils::PairList storedParams;
        bool compare;
        stringutils::PairList requestParams;
        bool webOk;
        bool staleAllowed;
        // What comes back
        bool result;
        const char* url;   // of QEL_Policy in the answer; null: empty answer
        size_t posts;
        // Checked when a request is expected; in the rows with posts 0 the value has no effect.
        const char* sentEtag;
        const wchar_t* dataStatus;
    };
    const stringutils::PairList eu{{L"region", L"eu"}};
    // Two rows side by side show the role of the parameters. For app-f the web fails and the
    // expired row is served as stale. For app-h the row was stored for other parameters, so it is
    // neither revalidated nor served, and the look-up fails. The core application in the same
    // position still succeeds, but with the built-in list and not with its stored URL.
    const std::vector<Row> rows = {
        {"fresh, no comparison", "app-a", kFresh, eu, false, {}, true, true, true, kStoredUrl, 0, "", L"fresh"},
        {"fresh, same parameters, keys without regard to case", "app-b", kFresh, eu, true, {{L"REGION", L"eu"}}, true,
         true, true, kStoredUrl, 0, "", L"fresh"},
        {"fresh, other parameters: asked again without ETag", "app-c", kFresh, eu, true, {{L"region", L"us"}}, true,
         true, true, kWebUrl, 1, "", L"fresh"},
        {"expired: asked again with the ETag", "app-d", kExpired, {}, false, {}, true, true, true, kWebUrl, 1,
         kStoredEtag, L"fresh"},
        {"nothing stored", "app-e", kNone, {}, false, {}, true, true, true, kWebUrl, 1, "", L"fresh"},
        {"expired, web failed, stale allowed", "app-f", kExpired, {}, false, {}, false, true, true, kStoredUrl, 1,
         kStoredEtag, L"stale"},
        {"expired, web failed, stale not allowed", "app-g", kExpired, {}, false, {}, false, false, false, nullptr, 1,
         kStoredEtag, nullptr},
        {"expired, other parameters, web failed", "app-h", kExpired, eu, true, {}, false, true, false, nullptr, 1, "",
         nullptr},
        {"core: built-in list", kCoreApp, kExpired, eu, true, {}, false, true, true, kBuiltInUrl, 1, "", L"stale"},
        {"second internal: built-in list", kSecondApp, kNone, {}, false, {}, false, true, true, kBuiltInUrl, 1, "",
         L"stale"},
        {"KRV: no built-in list", kKrvApp, kNone, {}, false, {}, false, true, false, nullptr, 1, "", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        env.Forget(row.app);
        // The expired rows lie one second in the past, the fresh ones ten minutes ahead, far more
        // than a row of the table takes.
        if (row.stored != kNone) StoreRow(row.app, row.stored == kFresh ? Now() + 600 : Now() - 1, kStoredUrl, row.storedParams);
        // Clearing comes before the script is set up, so Posts() counts this row's requests alone.
        ASSERT_TRUE(sim.Clear());
        if (row.webOk) {
            Script script;
            // The ttl is 900 s ahead, so an answer from the web must come back marked fresh.
            script.answer = Answer(row.app, std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
            Serve(script);
        } else {
            Fail();
        }

        // The second argument is false throughout, which keeps the fall-back to the core
        // application out of this table.
        CTvServiceDiscovery discovery(W(row.app), false, row.staleAllowed);
        SDRequest request;
        request.application_id = W(row.app);
        request.op = L"get";
        request.compareRoutingParams = row.compare;
        request.routing_params = row.requestParams;
        SDInfo answer;
        EXPECT_EQ(discovery.GetSerializedSDInfo(request, answer), row.result);
        EXPECT_EQ(Posts(), row.posts);
        if (row.posts) {
            EXPECT_EQ(SentEtag(), row.sentEtag);
        }
        if (row.url) {
            EXPECT_EQ(U(PolicyUrl(answer)), row.url);
            // at() throws on an empty list, so a missing entry fails the test instead of reading
            // past the end.
            EXPECT_EQ(answer.entries.at(0).data_status, row.dataStatus);
        } else {
            // A failed look-up must hand back no entries, even where an expired answer was read on
            // the way, as for app-g.
            EXPECT_TRUE(answer.entries.empty());
        }
    }
}

TEST_F(DiscoveryTest, TheRequestReachesTheDiscoveryHostByName) {
    Script script;
    script.answer = Answer("app", std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
    Serve(script);
    // The identity has to be stored before the look-up, because the body is built from what is
    // stored when the request is made.
    DiscoveryEnvironment::StoreIdentity(L"device-9", L"nonce-9");
    CTvServiceDiscovery discovery(L"app", false, true);
    std::vector<std::wstring> urls;
    ASSERT_TRUE(discovery.GetServersForService(L"QEL_Policy", urls));
    // One URL is returned although the service has two fields: the secondary one is null in this
    // answer and is not listed as an empty string.
    EXPECT_EQ(urls, std::vector<std::wstring>{W(kWebUrl)});

    const auto requests = DiscoveryRequests(sim);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Value("Host"), "sd.qelcloud.com");
    EXPECT_EQ(r.Value("QEL-TrackAppId"), "app");
    // rfind with position 0 is a prefix test, so a character set after the media type is accepted.
    EXPECT_EQ(r.Value("Content-Type").rfind("application/json", 0), 0u);
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, W(r.body)));
    EXPECT_STREQ(doc[L"client_id"].GetString(), L"device-9");
    EXPECT_STREQ(doc[L"nonce"].GetString(), L"nonce-9");
    EXPECT_STREQ(doc[L"app_list"][0][L"application_id"].GetString(), L"app");
    EXPECT_STREQ(doc[L"op"].GetString(), L"get");
}

TEST_F(DiscoveryTest, AnEnvironmentOfTheTestDomainSelectsItsHost) {
    // The discovery URL is built once per process, from what is stored by then.
    ASSERT_TRUE(EnvironmentStore::Set(L"dev.test"));
    Script script;
    script.answer = Answer("app", std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
    Serve(script);
    CTvServiceDiscovery discovery(L"app", false, true);
    std::vector<std::wstring> urls;
    ASSERT_TRUE(discovery.GetServersForService(L"QEL_Policy", urls));
    const auto requests = DiscoveryRequests(sim);
    ASSERT_EQ(requests.size(), 1u);
    // "dev.test" ends up in two places: as the host sd.dev.qelcloud.test and, cut to "dev", as the
    // env member of the body.
    EXPECT_EQ(requests[0].Value("Host"), "sd.dev.qelcloud.test");
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, W(requests[0].body)));
    EXPECT_STREQ(doc[L"env"].GetString(), L"dev");
}

TEST_F(DiscoveryTest, ServersComeInOrderAndAStoredFreshAnswerCostsNoExchange) {
    // The answer's own ttl of "1" is long past, so what keeps it fresh for the second look-up is
    // the max-age set below. The URLs carry blanks, a missing slash and a parenthesised part, to
    // show that they reach the caller normalised.
    const std::string entry = "[{\"application_id\":\"app\",\"ttl\":\"1\",\"profile_status\":\"a\",\"urls\":["
                              "{\"service_name\":\"QEL_MSG\",\"primary_url\":\" https://msg.qelcloud.com/messaging \","
                              "\"secondary_url\":\"https://msg.dev.qelcloud.com/m(2)\"},"
                              "{\"service_name\":\"QEL_GNS\",\"primary_url\":\"\",\"secondary_url\":null}]}]";
    Script script;
    script.answer = entry;
    script.maxAge = 600;
    Serve(script);
    CTvServiceDiscovery discovery(L"app", false, true);
    // The leftover element must be gone after the call: the list is replaced, not added to.
    std::vector<std::wstring> urls{L"left over"};
    ASSERT_TRUE(discovery.GetServersForService(L"QEL_MSG", urls));
    // The primary URL comes before the secondary one, which gives the caller the order in which to
    // try them.
    EXPECT_EQ(urls, (std::vector<std::wstring>{L"https://msg.qelcloud.com/messaging/", L"https://msg.dev.qelcloud.com/m/"}));
    // A listed service without URLs: nothing to fall back to here.
    EXPECT_FALSE(discovery.GetServersForService(L"QEL_GNS", urls));
    EXPECT_TRUE(urls.empty());
    // Two look-ups, one request: the second was answered from the stored row, even though it found
    // no URL.
    EXPECT_EQ(Posts(), 1u);
}

TEST_F(DiscoveryTest, FallBacksToTheCoreApplication) {
    const std::string core = Answer(kCoreApp, std::to_string(Now() + 900),
                                    {{"QEL_Policy", "https://policy.qelcloud.com/core/"},
                                     {"QEL_Policy_Orch", "https://policyorch.qelcloud.com/core/"},
                                     {"QEL_MSG", "https://msg.qelcloud.com/core/"}});
    // The application's own answer is valid but lists none of the services asked for below, so
    // those look-ups have to turn to the core application.
    const std::string own = Answer("app", std::to_string(Now() + 900), {{"QEL_CommandTracker", kWebUrl}});
    Script script;
    // The answers are keyed by application id. unknown-app has none, so for it the discovery
    // itself fails, which is a different path from a service that is not listed.
    script.answers = "{\"e4924ad0-c513-11e3-be43-ef8523d0c858\":" + core + ",\"app\":" + own + "}";
    Serve(script);

    struct Case {
        const char* name;
        const wchar_t* app;
        bool fallBack;
        const wchar_t* service;
        bool result;
        const wchar_t* url;
        const wchar_t* newName;
    };
    // An orchestration service missing from the application's answer is replaced by the core's
    // plain policy URL, and newName tells the caller about the change. When the discovery has
    // failed, a request for plain policy goes the other way and gets the core's orchestration URL,
    // with newName left empty. The two internal ids differ too: KRV may fall back, the other may
    // not.
    const std::vector<Case> cases = {
        {"not listed: the core's answer", L"app", true, L"QEL_MSG", true, L"https://msg.qelcloud.com/core/", L""},
        {"orchestration not listed: plain policy", L"app", true, L"QEL_Policy_Orch", true,
         L"https://policy.qelcloud.com/core/", L"QEL_Policy"},
        {"policy names without regard to case", L"app", true, L"qel_policy_orch", true,
         L"https://policy.qelcloud.com/core/", L"QEL_Policy"},
        {"discovery failed: orchestration", L"unknown-app", true, L"QEL_Policy", true,
         L"https://policyorch.qelcloud.com/core/", L""},
        {"fall-back not enabled", L"app", false, L"QEL_MSG", false, nullptr, L""},
        {"an internal id other than KRV never falls back", L"19d9d9d8-49be-4624-9925-78b60551327c", true,
         L"QEL_Nothing", false, nullptr, L""},
        {"the KRV id does", L"d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43", true, L"QEL_MSG", true,
         L"https://msg.qelcloud.com/core/", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Just this application's row is dropped; the core's answer may remain stored from an
        // earlier case.
        env.Forget(U(c.app));
        qeltest::LogCapture log;
        CTvServiceDiscovery discovery(c.app, c.fallBack, true);
        std::vector<std::wstring> urls;
        std::wstring newName;
        EXPECT_EQ(discovery.GetServersForService(c.service, urls, &newName), c.result);
        if (c.url) {
            EXPECT_EQ(urls, std::vector<std::wstring>{c.url});
        }
        EXPECT_EQ(newName, c.newName);
        if (!c.fallBack) {
            EXPECT_TRUE(log.Contains("Fallback on QEL not enabled."));
        }
    }
}

TEST_F(DiscoveryTest, TheFallBackRunsOncePerObject) {
    // The core lists QEL_MSG but not QEL_GNS: the first look-up can fall back with success and the
    // second finds nothing.
    const std::string core = Answer(kCoreApp, std::to_string(Now() + 900), {{"QEL_MSG", "https://msg.qelcloud.com/"}});
    Script script;
    script.answers = "{\"e4924ad0-c513-11e3-be43-ef8523d0c858\":" + core + ",\"app\":" +
                     Answer("app", std::to_string(Now() + 900), {}) + "}";
    Serve(script);
    CTvServiceDiscovery discovery(L"app", true, true);
    std::vector<std::wstring> urls;
    ASSERT_TRUE(discovery.GetServersForService(L"QEL_MSG", urls));
    // Falling back switches the object itself to the core application, so a caller that keeps it
    // no longer asks for the id it was built with.
    EXPECT_EQ(discovery.AppId(), W(kCoreApp));
    // The object now asks for the core application, which never falls back.
    qeltest::LogCapture log;
    EXPECT_FALSE(discovery.GetServersForService(L"QEL_GNS", urls));
    EXPECT_TRUE(log.Contains("doing service discovery for appid e4924ad0-c513-11e3-be43-ef8523d0c858 serviceName QEL_GNS"));
    EXPECT_FALSE(log.Contains("doing service discovery for appid app "));
}

TEST_F(DiscoveryTest, AnEmptyApplicationIdAsksNothing) {
    qeltest::LogCapture log;
    // The fall-back is enabled here, yet an empty id stops before it: no request goes out, not
    // even for the core application.
    CTvServiceDiscovery discovery(L"", true, true);
    std::vector<std::wstring> urls;
    EXPECT_FALSE(discovery.GetServersForService(L"QEL_Policy", urls));
    EXPECT_TRUE(log.Contains("appid is empty"));
    EXPECT_EQ(Posts(), 0u);
}

TEST_F(DiscoveryTest, RevalidationWithTheEtagAndNotModified) {
    Script script;
    // 50 s ahead is far from the 3600 s and 120 s expected later, so with a tolerance of 30 s the
    // three sources of the expiry cannot be mistaken for one another.
    const long long bodyTtl = Now() + 50;
    script.answer = Answer("app", std::to_string(bodyTtl), {{"QEL_Policy", kWebUrl}});
    script.etag = "\"v1\"";
    Serve(script);
    // A new client for each look-up, so whatever carries over from one to the next comes from the
    // store and not from the object.
    auto lookUp = [&] {
        CTvServiceDiscovery discovery(L"app", false, true);
        std::vector<std::wstring> urls;
        EXPECT_TRUE(discovery.GetServersForService(L"QEL_Policy", urls));
        EXPECT_EQ(urls, std::vector<std::wstring>{W(kWebUrl)});
    };
    lookUp();
    // Nothing was stored yet, so the first request has no ETag to send.
    EXPECT_EQ(SentEtag(), "");
    auto row = env.Row(L"core.db", "app");
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[2], std::to_wstring(bodyTtl));  // no max-age: the answer's own ttl
    EXPECT_EQ(row[3], L"\"v1\"");

    // Expired: revalidated; the 304 keeps the stored answer and renews it for an hour.
    SDRequest request;
    request.application_id = L"app";
    // Sets the ttl to 0 and keeps the ETag, which is what makes a conditional request possible.
    ASSERT_TRUE(CTvServiceDiscoveryStore::ExpireTtl(request));
    lookUp();
    EXPECT_EQ(Posts(), 2u);
    EXPECT_EQ(SentEtag(), "\"v1\"");
    row = env.Row(L"pp.db", "app");
    ASSERT_EQ(row.size(), 4u);
    // The tolerance of 30 s allows for the time between storing the row and reading the clock
    // here.
    EXPECT_NEAR(std::stoll(row[2]), Now() + 3600, 30);
    EXPECT_EQ(row[3], L"\"v1\"");
    SDInfo stored;
    // A 304 carries no body, so the text must still be the one from the first exchange and must
    // still parse.
    ASSERT_TRUE(stored.FromJson(row[1]));
    EXPECT_EQ(PolicyUrl(stored), W(kWebUrl));

    lookUp();  // fresh now
    // The renewed expiry took effect: a third look-up leaves the count at two.
    EXPECT_EQ(Posts(), 2u);

    // A 304 with a max-age takes the max-age.
    ASSERT_TRUE(CTvServiceDiscoveryStore::ExpireTtl(request));
    script.maxAge = 120;
    Serve(script);
    lookUp();
    EXPECT_EQ(Posts(), 3u);
    // 120 s comes from the header, so the default hour applies when a 304 names no max-age.
    EXPECT_NEAR(std::stoll(env.Row(L"core.db", "app")[2]), Now() + 120, 30);
}

TEST_F(DiscoveryTest, MaxAgeWinsOverTheAnswersTtl) {
    Script script;
    // 12345 is long past. If the answer's own ttl were used, the result would be stale and the
    // expiry nowhere near 300 s ahead.
    script.answer = Answer("app", "12345", {{"QEL_Policy", kWebUrl}});
    script.maxAge = 300;
    Serve(script);
    CTvServiceDiscovery discovery(L"app", false, true);
    SDRequest request;
    request.application_id = L"app";
    request.op = L"get";
    SDInfo answer;
    ASSERT_TRUE(discovery.GetSerializedSDInfo(request, answer));
    EXPECT_NEAR(std::stoll(answer.entries[0].ttl), Now() + 300, 30);
    EXPECT_EQ(answer.entries[0].data_status, L"fresh");
    // The caller and the row get the same computed expiry, so both agree on when the answer ends.
    EXPECT_EQ(env.Row(L"core.db", "app")[2], answer.entries[0].ttl);
}

TEST_F(DiscoveryTest, AnAnswerStoredWhileTheClockWasAheadIsAskedForAgainOnceItIsSetRight) {
    Script script;
    script.answer = Answer("app", "1", {{"QEL_Policy", kWebUrl}});
    script.maxAge = 600;
    Serve(script);
    SDRequest request;
    request.application_id = L"app";
    request.op = L"get";
    SDInfo answer;
    // Moves the program's clock 30 days ahead, in seconds, so that the row is stored with an
    // expiry of real time plus 30 days and 600 s.
    TvClock::ShiftForTest(30 * 86400);
    {
        CTvServiceDiscovery discovery(L"app", false, true);
        ASSERT_TRUE(discovery.GetSerializedSDInfo(request, answer));
    }
    TvClock::ShiftForTest(0);
    // The stored expiry lies 30 days and 600 s ahead, further than any answer is kept.
    CTvServiceDiscovery discovery(L"app", false, true);
    // By plain comparison with the clock the row would be fresh for another month. The upper limit
    // on a kept lifetime makes it count as expired, so a second request goes out and the new
    // expiry is 600 s ahead.
    ASSERT_TRUE(discovery.GetSerializedSDInfo(request, answer));
    EXPECT_EQ(Posts(), 2u);
    EXPECT_NEAR(std::stoll(answer.entries[0].ttl), Now() + 600, 30);
    // A server's lifetime beyond the longest is kept to it.
    script.maxAge = 400 * 86400;
    Serve(script);
    // A ttl of 0 forces the next look-up to ask the server again, which is how the new max-age
    // gets in.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(request, {}, W(Answer("app", "1", {})), L"0", L""));
    ASSERT_TRUE(discovery.GetSerializedSDInfo(request, answer));
    EXPECT_NEAR(std::stoll(answer.entries[0].ttl), Now() + BuildConfig::kCachedAnswerMaxLifetimeSeconds, 30);
    // An answer cut down to the limit must pass the same limit when it is read back. If it did
    // not, each look-up would ask again.
    ASSERT_TRUE(discovery.GetSerializedSDInfo(request, answer));
    EXPECT_EQ(Posts(), 3u) << "an answer kept to the longest lifetime is fresh";
}

TEST_F(DiscoveryTest, CodeOfAMismatchedIdentityIsRetriedOnce) {
    struct Case {
        int mismatches;
        bool result;
    };
    // With one mismatch the retry succeeds; with two the retry fails as well. Both cases make
    // exactly two requests, so there is no third attempt.
    for (const Case& c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.mismatches);
        env.Forget("app");
        ASSERT_TRUE(sim.Clear());
        Script script;
        script.answer = Answer("app", std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
        // The number of requests the simulator answers with code 1007 before it gives the real
        // answer.
        script.mismatch = c.mismatches;
        Serve(script);
        qeltest::LogCapture log;
        CTvServiceDiscovery discovery(L"app", false, false);
        std::vector<std::wstring> urls;
        EXPECT_EQ(discovery.GetServersForService(L"QEL_Policy", urls), c.result);
        EXPECT_EQ(Posts(), 2u);
        EXPECT_TRUE(log.Contains("device_id/nonce mismatch"));
        EXPECT_TRUE(log.Contains("REST call failed, ErrorCode=1007"));
        CTvErrorInfo error;
        if (!c.result) {
            // The error left behind is the one from the retry, with the server's own code 1007 and
            // not an HTTP status.
            ASSERT_TRUE(discovery.GetLastError(error));
            EXPECT_EQ(error.code, 1007);
            EXPECT_EQ(error.category, kErrorCategoryHttp);
        }
    }
}

TEST_F(DiscoveryTest, SizeCheckComesBeforeParsing) {
    const std::string valid = Answer("app", std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
    // length is the size of the body in bytes; parsed says whether the answer gets past the size
    // check to the parser, whatever comes of it there.
    struct Case {
        size_t length;
        bool json;  // a valid answer padded with blanks, else letters
        bool result;
        bool parsed;
    };
    // The accepted sizes run from 1 to 20480 bytes. At 20480 a valid answer is taken, while the
    // same answer with one more blank is refused for its size alone.
    const std::vector<Case> cases = {{0, false, false, false},     {1, false, false, true},
                                     {20480, true, true, true},    {20481, true, false, false},
                                     {20480, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.json ? " json" : " text"));
        env.Forget("app");
        ASSERT_TRUE(sim.Clear());
        Script script;
        script.rawBody = true;
        // JSON allows blanks after the value, so padding changes the size and not the meaning. The
        // length in a json row must be at least that of the valid answer, or the unsigned
        // subtraction wraps round.
        script.body = c.json ? valid + std::string(c.length - valid.size(), ' ') : std::string(c.length, 'x');
        Serve(script);
        qeltest::LogCapture log;
        CTvServiceDiscovery discovery(L"app", false, false);
        std::vector<std::wstring> urls;
        EXPECT_EQ(discovery.GetServersForService(L"QEL_Policy", urls), c.result);
        // The size message and the parse message exclude each other: a refused size is logged and
        // the parser never sees the text.
        EXPECT_EQ(log.Contains("Invalid Service discovery response, size=" + std::to_string(c.length)), !c.parsed);
        EXPECT_EQ(log.Contains("Couldn't load service discovery response"), c.parsed && !c.result);
        // A refused answer leaves no row behind, whichever of the two checks turned it down.
        EXPECT_EQ(env.RowCount(L"core.db", "app"), c.result ? 1 : 0);
        // Nothing thrown: the record says no web error happened.
        CTvErrorInfo error;
        // The server replied with success, so a body that is refused does not count as a web error
        // and GetLastError reports none.
        EXPECT_FALSE(discovery.GetLastError(error));
    }
}

TEST_F(DiscoveryTest, AMalformedAnswerKeepsTheStoredOne) {
    // The row is expired, so the look-up does ask the server; the stored answer is then the last
    // resort.
    StoreRow("app", Now() - 1, kStoredUrl);
    const auto before = env.Row(L"core.db", "app");
    Script script;
    script.rawBody = true;
    // The reply breaks off in the middle of the object, so it is within the size limits but does
    // not parse.
    script.body = "[{\"application_id\":\"app\",";
    Serve(script);
    CTvServiceDiscovery discovery(L"app", false, true);
    std::vector<std::wstring> urls;
    ASSERT_TRUE(discovery.GetServersForService(L"QEL_Policy", urls));  // the stale entry
    EXPECT_EQ(urls, std::vector<std::wstring>{W(kStoredUrl)});
    // The row is unchanged down to its ttl. It stays expired, so the next look-up asks the server
    // again.
    EXPECT_EQ(env.Row(L"core.db", "app"), before);
    EXPECT_EQ(env.Row(L"pp.db", "app"), before);
}

TEST_F(DiscoveryTest, AServiceUrlThatIsNotHttpsIsMissing) {
    Script script;
    // One URL uses http and the other https, to show that the refusal affects a single service and
    // not the answer as a whole.
    script.answer = Answer("app", std::to_string(Now() + 900),
                           {{"QEL_Policy", "http://policy.qelcloud.com/"}, {"QEL_MSG", "https://msg.qelcloud.com/"}});
    Serve(script);
    qeltest::LogCapture log;
    CTvServiceDiscovery discovery(L"app", false, true);
    std::vector<std::wstring> urls;
    // With its URL emptied the service counts as one without servers, so the caller gets false and
    // an empty list, never the http address.
    EXPECT_FALSE(discovery.GetServersForService(L"QEL_Policy", urls));
    EXPECT_TRUE(urls.empty());
    EXPECT_TRUE(log.Contains("Refusing service URL that is not https: service QEL_Policy"));
    EXPECT_TRUE(discovery.GetServersForService(L"QEL_MSG", urls));
}

TEST_F(DiscoveryTest, ConfigureServerAlwaysAsksAndStores) {
    // The row is fresh on purpose: an ordinary look-up would be answered from it without a
    // request.
    StoreRow("app", Now() + 600, kStoredUrl);
    Script script;
    script.answer = Answer("app", std::to_string(Now() + 900), {{"QEL_Policy", kWebUrl}});
    Serve(script);
    // The client is built for the core application, but the request names app, and it is app's row
    // that must change.
    CTvServiceDiscovery discovery(W(kCoreApp), false, true);
    SDRequest request;
    request.application_id = L"app";
    request.op = L"add";
    request.routing_params = {{L"region", L"eu"}};
    // Keeps the stored ETag out of the request. The server then has to send a full answer for the
    // new parameters and cannot reply with a 304.
    request.sendEtag = false;
    ASSERT_TRUE(discovery.ConfigureServer(request));
    EXPECT_EQ(Posts(), 1u);
    EXPECT_EQ(SentEtag(), "");
    const auto row = env.Row(L"core.db", "app");
    ASSERT_EQ(row.size(), 4u);
    // The parameters of the request are stored next to the new answer, so that later look-ups can
    // compare theirs with them.
    EXPECT_NE(row[0].find(L"region"), std::wstring::npos);
    EXPECT_NE(row[1].find(W(kWebUrl)), std::wstring::npos);
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, W(DiscoveryRequests(sim)[0].body)));
    EXPECT_STREQ(doc[L"op"].GetString(), L"add");
    EXPECT_STREQ(doc[L"app_list"][0][L"routing_params"][L"region"].GetString(), L"eu");

    Fail();
    // The stored row is still fresh and stale answers are allowed, yet the result is false: a
    // change the server did not accept is not covered up with a stored answer.
    EXPECT_FALSE(discovery.ConfigureServer(request));
}

TEST_F(DiscoveryTest, LastErrorHoldsTheWebFailureOnly) {
    qeltest::LogCapture log;
    CTvServiceDiscovery discovery(L"app", false, false);
    CTvErrorInfo error;
    // Before the first look-up there is no error to report; the call says so by its result and a
    // log line.
    EXPECT_FALSE(discovery.GetLastError(error));
    EXPECT_TRUE(log.Contains("lasterror has not been set"));
    Fail();
    std::vector<std::wstring> urls;
    EXPECT_FALSE(discovery.GetServersForService(L"QEL_Policy", urls));
    ASSERT_TRUE(discovery.GetLastError(error));
    EXPECT_EQ(error.category, kErrorCategoryHttp);
    std::wstring status;
    // The record also carries the HTTP status and the service name as parameters, so a caller can
    // tell a failed discovery from a failure of another service.
    EXPECT_TRUE(error.GetParam(kErrorParamHttpStatus, status));
    EXPECT_EQ(status, L"500");
    std::wstring service;
    EXPECT_TRUE(error.GetParam(kErrorParamServiceName, service));
    EXPECT_EQ(service, L"Discovery");
}

// Stopping the web layer is for good; each case of this program runs in a process of its own.
TEST_F(DiscoveryTest, AStopMeetingTheRequestRenewsNothing) {
    StoreRow("app", Now() - 10, kStoredUrl);  // expired: the next look-up asks the server
    // Takes the rows of both files, since a renewal is written to both and each has to be
    // compared.
    const auto rows = [&] { return std::pair(env.Row(L"core.db", "app"), env.Row(L"pp.db", "app")); };
    const auto before = rows();
    // Returns a copy of the error, because the client that holds it is gone when the look-up ends.
    // The outcome of the look-up itself is not checked here.
    auto lookUp = [] {
        CTvServiceDiscovery discovery(L"app", false, true);
        std::vector<std::wstring> urls;
        discovery.GetServersForService(L"QEL_Policy", urls);
        CTvErrorInfo error;
        discovery.GetLastError(error);
        return error;
    };
    bool arrived = false;
    // Stops the web layer while the request is waiting for its answer. The answer held back is
    // valid and carries another URL and a later ttl, so the rows would visibly change if it were
    // still taken in.
    const CTvErrorInfo cancelled = webtest::StopWhilePending(
        sim, "/applicationurls", Answer("app", std::to_string(Now() + 50), {{"QEL_Policy", kWebUrl}}), lookUp,
        arrived);
    // Without this check the test could pass for the wrong reason, with the stop coming before the
    // request had reached the simulator.
    EXPECT_TRUE(arrived);
    EXPECT_EQ(cancelled.code, ERROR_WINHTTP_OPERATION_CANCELLED);
    // A cancelled request must leave the stored rows as they were, the expired ttl and the ETag
    // included.
    EXPECT_EQ(rows(), before);
    // The stop has already taken place, so this look-up is turned away before anything is sent;
    // the count below stays at the one request from before.
    const CTvErrorInfo refused = lookUp();
    EXPECT_EQ(refused.description, L"Request not sent: the service is stopping");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(Posts(), 1u);
}
