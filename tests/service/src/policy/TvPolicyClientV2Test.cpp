// The policy client against the cloud simulator: the outcome of every fetch mode for each stored
// row and service answer, the KRV and stale fall-backs, the default policy and its property, the
// refresh events, the layering of settings, the request it sends, its request parameters, and a
// fetch under a failure at every step and every request.
#include "policy/TvPolicyClientV2.h"

#include "PolicyTestSupport.h"
#include "base/ITvEventAppSource.h"
#include "base/QELConstants.h"
#include "policy/PropertyStore.h"
#include "policy/TvPolicyClient.h"
#include "policy/TvPolicyStore.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPolicyDefault.h"
#include "web/TvQELBaseWebService.h"
#include "service/src/storage/StoreFaultSweep.h"
#include "service/src/web/WebStopSupport.h"
#include "storage/TvDbRowCache.h"

#include <optional>

using namespace Torvan::TVQEL;
using namespace policytest;
using cloudsim::Answer;

namespace {

// The state of the application's row before a run. The table holds no such flag: StoreRow gets the
// effect through the retrieval time alone.
enum class Row { None, Fresh, Expired };

// One row of tb_policy as text. Here time is when the policy was fetched, not when it ends as in
// tb_custompolicy; the lifetime comes from policy_expiry inside config.
struct StoredRow {
    std::wstring config, time, etag;
};

// Adds to the shared fixture what the tests need around a fetch: StoreRow and ServePolicy set both
// sides, ReadRow shows the files afterwards, and IdOf tells by the policy id where a text came
// from, such as STORED, WEB or DEFAULT_PROD.
class PolicyClientTest : public PolicyFixture {
protected:
    std::optional<StoredRow> ReadRow(const std::wstring& appId) { return ReadRow(folder, appId); }
    // Takes the folder as an argument because the outcome test moves the data folder for every
    // run. A missing file counts as no row and is checked before the open.
    static std::optional<StoredRow> ReadRow(const storagetest::TempFolder& files, const std::wstring& appId,
                                            const std::wstring& file = L"core.db") {
        CTvDatabase db;
        if (!files.Exists(file) || !storagetest::OpenPlain(db, files.File(file))) return std::nullopt;
        std::vector<std::wstring> row;
        if (!db.QueryRow(L"SELECT config, lastRetrievalTime, etag FROM tb_policy WHERE appId=?", {appId}, row))
            return std::nullopt;
        return StoredRow{row[0], row[1], row[2]};
    }

    // The row as a fresh one (fetched now) or an expired one (fetched two hours ago, one hour of life).
    void StoreRow(const std::wstring& appId, Row row, const std::wstring& id, const std::wstring& etag = L"\"old\"") {
        if (row == Row::None) return;
        // PolicyText gives a life of 3600 seconds by default, so a row fetched 7200 seconds ago
        // ran out an hour ago. An empty table and an expired row differ: the second still has a
        // text and an etag to fall back on.
        ASSERT_TRUE(CTvPolicyStore::Store(appId, PolicyText(id), row == Row::Fresh ? NowText() : NowText(-7200), etag));
    }

    // The whole state is replaced, so every other application, KRV included, is unknown to the
    // service afterwards. JsonQuote escapes the quotes that are part of the etag.
    void ServePolicy(const std::wstring& appId, const std::wstring& id, int status = 200,
                     const std::string& etag = "\"new\"") {
        SetState("policies", "{\"" + Utf8(appId) + "\":{\"policy\":" + Utf8(PolicyText(id)) + ",\"etag\":" +
                                 cloudsim::JsonQuote(etag) + ",\"status\":" + std::to_string(status) + "}}");
    }

    // A text that can't be loaded gives a marker instead of an error, so a comparison of ids fails
    // and shows it.
    static std::wstring IdOf(const std::wstring& text) {
        CTvPolicySerializer policy;
        return policy.Load(text) ? policy.policyId : L"<unloadable>";
    }
};

// One row of the outcome table, run in both web modes.
struct OutcomeCase {
    const char* name;
    // Decides whether the service is asked at all, and what is left to fall back on when its
    // answer is of no use.
    Row stored;
    // The service's answer for the application; 0 for a bare 304.
    int status;
    // Handed to the client's constructor. It matters when a row is expired and the service gives
    // no policy.
    bool staleAllowed;
    bool krvServed;                    // the service has a KRV policy
    // Mode 2 (cacheServer) has no last resort, so a run without any policy ends in false.
    const wchar_t* mode2;              // policy id returned in mode 2, null for false
    // Mode 1 (cacheServerThenDefault) differs from mode 2 in one point: where that gives false,
    // this gives the built-in default policy.
    const wchar_t* mode1;              // in mode 1
    std::vector<std::wstring> events;  // "eventid/category/APP|KRV" of the posted packets
    // The default policy of mode 1 is never stored, so a run that returns DEFAULT_PROD can still
    // expect null here.
    const wchar_t* storedId;           // id in the application's row afterwards, null for no row
    bool rowRenewed;                   // the row's time is now
};

// What a 200 posts, in this order. The middle packet has no application in its header, which is
// why its text ends with the slash; the id is in the event data instead.
const std::vector<std::wstring> kAllThree = {L"policyrefresh/core/APP", L"policyrefresh/internal/",
                                             L"policyrefreshv2/core/APP"};
// What a 201, a 304 and the application's copy of the KRV policy post: the third event, which
// carries the old and the new text, stays away.
const std::vector<std::wstring> kFirstTwo = {L"policyrefresh/core/APP", L"policyrefresh/internal/"};
// The KRV policy is fetched and announced for itself, then stored and announced for the application.
const std::vector<std::wstring> kKrvThenApp = {L"policyrefresh/core/KRV", L"policyrefresh/internal/",
                                               L"policyrefreshv2/core/KRV", L"policyrefresh/core/APP",
                                               L"policyrefresh/internal/"};

// Each line is read from left to right as the state before, the answer, and what must follow. Take
// the expired row with a 304: both modes return STORED, two events are posted, and the row keeps
// its text with a new time. With the 500 and stale copies not allowed, the row stays untouched,
// mode 2 fails and mode 1 gives the default.
const OutcomeCase kOutcomes[] = {
    {"fresh row, service not asked", Row::Fresh, 200, true, false, L"STORED", L"STORED", {}, L"STORED", false},
    {"absent row, 200", Row::None, 200, true, false, L"WEB", L"WEB", kAllThree, L"WEB", true},
    {"expired row, 200", Row::Expired, 200, true, false, L"WEB", L"WEB", kAllThree, L"WEB", true},
    {"expired row, 201", Row::Expired, 201, true, false, L"WEB", L"WEB", kFirstTwo, L"WEB", true},
    {"expired row, 304", Row::Expired, 304, true, false, L"STORED", L"STORED", kFirstTwo, L"STORED", true},
    {"absent row, 304", Row::None, 0, true, false, nullptr, L"DEFAULT_PROD", {}, nullptr, false},
    {"expired row, 404 falls back to KRV", Row::Expired, 404, true, true, L"KRVPOLICY", L"KRVPOLICY", kKrvThenApp,
     L"KRVPOLICY", true},
    {"absent row, 404 falls back to KRV", Row::None, 404, false, true, L"KRVPOLICY", L"KRVPOLICY", kKrvThenApp,
     L"KRVPOLICY", true},
    {"expired row, 404 without KRV: the stale copy", Row::Expired, 404, true, false, L"STORED", L"STORED", {},
     L"STORED", false},
    {"expired row, 500, stale allowed", Row::Expired, 500, true, true, L"STORED", L"STORED", {}, L"STORED", false},
    {"expired row, 500, stale not allowed", Row::Expired, 500, false, true, nullptr, L"DEFAULT_PROD", {}, L"STORED",
     false},
    {"absent row, 500", Row::None, 500, true, true, nullptr, L"DEFAULT_PROD", {}, nullptr, false},
};

}  // namespace

// Twelve cases in two modes make 24 runs. Each gets a new folder and a new application id, so no
// row or event of one run can reach the next.
TEST_F(PolicyClientTest, OutcomesOfTheWebModes) {
    // Every run gets its own files and reads them, not the process-wide row cache.
    config.Config().m_databaseCacheDisabled = true;
    for (const OutcomeCase& c : kOutcomes) {
        for (int mode : {cacheServer, cacheServerThenDefault}) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            storagetest::TempFolder files{L"outcome"};
            // Has to come before StoreRow, which writes to whatever folder the configuration names
            // at that moment.
            config.Config().m_dataFolder = files.Path();
            const std::wstring app = NewAppId();
            StoreRow(app, c.stored, L"STORED");
            // With the stored etag the service answers 304.
            const std::string etag = c.status == 304 ? "\\\"old\\\"" : "\\\"new\\\"";
            // Written out by hand instead of through ServePolicy, because the KRV entry must be in
            // the same object: a second SetState would wipe the first.
            std::string policies = "{\"" + Utf8(app) + "\":{\"policy\":" + Utf8(PolicyText(L"WEB")) + ",\"etag\":\"" +
                                   etag + "\",\"status\":" + std::to_string(c.status == 0 || c.status == 304 ? 200 : c.status) +
                                   "}";
            if (c.krvServed) policies += ",\"KRV\":{\"policy\":" + Utf8(PolicyText(L"KRVPOLICY")) + "}";
            SetState("policies", policies + "}");
            if (c.status == 0) {
                // With no stored row there is no etag that could match, so this 304 has to be
                // forced by a fixed answer on the path.
                ASSERT_TRUE(sim.Route("/orch/Policy/GetConfig", Answer().Status(304)));
            }
            // Drops the requests recorded so far but keeps the route set above, so the count at
            // the end belongs to this run.
            ASSERT_TRUE(sim.Clear());
            dispatcher.Clear();

            TvPolicyClientV2 client(true, c.staleAllowed);
            std::wstring policy;
            const wchar_t* expected = mode == cacheServer ? c.mode2 : c.mode1;
            // Asserted rather than expected, because with the wrong result the checks below would
            // look at an empty or unrelated text.
            ASSERT_EQ(client.GetRawPolicy(app, policy, mode), expected != nullptr);
            if (expected) {
                EXPECT_EQ(IdOf(policy), expected);
            }

            std::vector<std::wstring> events;
            for (const Packet& p : dispatcher.Packets()) {
                // The random id is replaced by APP so that the table can hold fixed texts; KRV
                // stays readable as itself.
                const std::wstring who = p.eventAppid == app ? L"APP" : p.eventAppid;
                events.push_back(p.eventid + L"/" + p.category + L"/" + who);
            }
            EXPECT_EQ(events, c.events);

            const auto row = ReadRow(files, app);
            // The row is checked in failing runs too: an answer that gave no policy must neither
            // create a row nor remove one.
            ASSERT_EQ(row.has_value(), c.storedId != nullptr);
            if (row) {
                EXPECT_EQ(IdOf(row->config), c.storedId);
                if (c.rowRenewed) {
                    EXPECT_NEAR(std::stoll(row->time), Now(), 5);
                } else if (c.stored == Row::Expired) {
                    // The row was stored with a time two hours back, so anything older than a
                    // minute proves that it was not renewed.
                    EXPECT_LT(std::stoll(row->time), Now() - 60);
                }
                if (c.stored == Row::Fresh || (!c.rowRenewed && c.stored == Row::Expired)) {
                    EXPECT_EQ(row->etag, L"\"old\"");  // untouched
                } else if (c.krvServed && c.status == 404) {
                    // The copy of the KRV policy is stored for the application without an etag, so
                    // no etag of another policy stands beside the application's name.
                    EXPECT_EQ(row->etag, L"");
                } else if (c.status == 200 || c.status == 201) {
                    EXPECT_EQ(row->etag, L"\"new\"");
                } else if (c.status == 304) {
                    // The served etag is the stored one in this case, so it has to be the same
                    // before and after.
                    EXPECT_EQ(row->etag, L"\"old\"");
                }
                const auto copy = ReadRow(files, app, L"pp.db");  // both files are written
                ASSERT_TRUE(copy.has_value());
                EXPECT_EQ(copy->config, row->config);
            }
            if (c.stored == Row::Fresh) {
                // A row that is still in its lifetime is answered from the file alone, whatever
                // the service would say.
                EXPECT_TRUE(sim.Requests().empty());
            }
            if (c.status == 0) {
                // An empty list takes the fixed answer away again; otherwise the following cases
                // would get this 304 instead of the one in their state.
                ASSERT_TRUE(sim.Route("/orch/Policy/GetConfig", std::vector<Answer>{}));
            }
        }
    }
}

TEST_F(PolicyClientTest, RequestCarriesParametersAndStoredEtag) {
    const std::wstring app = NewAppId();
    StoreRow(app, Row::Expired, L"STORED", L"\"e-7\"");
    ServePolicy(app, L"WEB");
    TvPolicyClientV2 client(false, true);
    std::wstring policy;
    ASSERT_TRUE(client.GetRawPolicy(app, policy, cacheServer));
    const auto requests = PolicyRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/orch/Policy/GetConfig");
    // The request is conditional because a row with an etag exists, even though that row is
    // expired.
    EXPECT_EQ(requests[0].Value("If-None-Match"), "\"e-7\"");
    PolicyParams sent;
    ASSERT_TRUE(sent.Load(stringutils::FromUtf8(requests[0].body)));
    EXPECT_EQ(sent.appId, app);
    EXPECT_EQ(sent.deviceType, L"pc");
    // The request's deviceOs is filled from the configured version, not from the name "Windows",
    // and location from the locale.
    EXPECT_EQ(sent.deviceOs, L"10.0");
    EXPECT_EQ(sent.location, L"en-US");
    EXPECT_TRUE(dispatcher.Packets().empty());  // refresh events off

    // Discovery ran under the application with both fall-backs, as the policy component.
    const auto calls = lookup.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].appId, app);
    EXPECT_EQ(calls[0].serviceName, L"QEL_Policy_Orch");
    // Both flags are on although they are separate from the client's own stale setting: they are
    // about finding the server, not about the policy.
    EXPECT_TRUE(calls[0].fallBackToCore && calls[0].staleAllowed);
}

TEST_F(PolicyClientTest, InternalApplicationsUseTheCoreDiscoveryAndQelPolicy) {
    ServePolicy(Constants::KRVAppId, L"WEB");
    TvPolicyClientV2 client(false, true);
    std::wstring policy;
    ASSERT_TRUE(client.GetRawPolicy(Constants::KRVAppId, policy, cacheServer));
    ASSERT_EQ(lookup.Calls().size(), 1u);
    // The lookup is made in the name of the core application, while the policy asked for is still
    // that of KRV.
    EXPECT_EQ(lookup.Calls()[0].appId, Constants::CoreAppId);
    EXPECT_EQ(lookup.Calls()[0].serviceName, L"QEL_Policy");
    // QEL_Policy is set to the root address in SetUp and QEL_Policy_Orch to "/orch/", so the path
    // shows which of the two services was used.
    EXPECT_EQ(PolicyRequests().at(0).path, "/Policy/GetConfig");

    // A replacement name from discovery is the service name the request is made for.
    lookup.RenameTo(L"QEL_Policy");
    const std::wstring app = NewAppId();
    ServePolicy(app, L"WEB");
    storagetest::LogCapture log;
    TvPolicyClientV2 renamed(false, true);
    ASSERT_TRUE(renamed.GetRawPolicy(app, policy, cacheServer));
    EXPECT_TRUE(log.Contains("Change in servicename to QEL_Policy from QEL_Policy_Orch"));
}

TEST_F(PolicyClientTest, EveryServerIsTriedInOrderAndTheLastErrorDecidesKrv) {
    const std::wstring app = NewAppId();
    // The first server knows the application, the second does not: the first answer wins.
    lookup.Set(L"QEL_Policy_Orch", {sim.HttpsUrl(L"/a/"), sim.HttpsUrl(L"/orch/")});
    // The first server answers 500 and the second has the policy. The client goes on after the
    // failure and returns what the second one gave.
    ASSERT_TRUE(sim.Route("/a/Policy/GetConfig", Answer().Status(500).Json("{}")));
    ServePolicy(app, L"WEB");
    TvPolicyClientV2 client(false, false);
    std::wstring policy;
    ASSERT_TRUE(client.GetRawPolicy(app, policy, cacheServer));
    EXPECT_EQ(IdOf(policy), L"WEB");
    // Both servers were asked, one request each, with no repeat of the failed one.
    EXPECT_EQ(sim.Requests().size(), 2u);

    // 404 first and 500 last: no KRV fall-back, and the error kept is the last server's.
    const std::wstring other = NewAppId();
    ASSERT_TRUE(sim.Route("/a/Policy/GetConfig", Answer().Status(404).Json("{}")));
    // KRV could be served here, so a false result means that the fall-back was not tried, and not
    // that it failed.
    SetState("policies", "{\"" + Utf8(other) + "\":{\"status\":500},\"KRV\":{\"policy\":" +
                             Utf8(PolicyText(L"KRVPOLICY")) + "}}");
    TvPolicyClientV2 second(false, false);
    EXPECT_FALSE(second.GetRawPolicy(other, policy, cacheServer));
    CTvErrorInfo error;
    ASSERT_TRUE(second.GetLastError(error));
    // The 404 of the first server is overwritten by the 500 of the second. The fall-back looks at
    // this last status, so the order of the servers has a say in the outcome.
    EXPECT_EQ(error.params[L"HTTPSTATUSCODE"], L"500");
}

TEST_F(PolicyClientTest, KrvItselfNeverFallsBackToKrv) {
    // For an ordinary application a 404 leads to a fetch of KRV. KRV itself gets one here, and
    // without a stop the fetch would call itself again and again.
    SetState("policies", "{}");  // everything 404
    TvPolicyClientV2 client(true, true);
    std::wstring policy;
    storagetest::LogCapture log;
    EXPECT_FALSE(client.GetRawPolicy(L"KRV", policy, cacheServer));
    EXPECT_TRUE(log.Contains("appid KRV should not fall back to krv"));
}

TEST_F(PolicyClientTest, RejectedAnswersStoreNothing) {
    struct Case {
        const char* name;
        Answer answer;
        const char* log;
    };
    const Case cases[] = {
        {"no version", Answer().Json("{\"policy_id\":\"X\"}"), "Failed to deserialize the received policy from server"},
        {"not JSON", Answer().Body("policy"), "Failed to deserialize the received policy from server"},
        {"empty body", Answer().Body(""), "Failed to retrieve HTTP body for policy file request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring app = NewAppId();
        // Set again on every turn, which replaces the answer of the case before.
        ASSERT_TRUE(sim.Route("/orch/Policy/GetConfig", c.answer));
        // Made anew for each case, since the first two wait for the same message and could
        // otherwise pass on an old one.
        storagetest::LogCapture log;
        TvPolicyClientV2 client(true, true);
        std::wstring policy = L"untouched";
        // A 200 is not enough: the text must load as a policy, and a document with an id but no
        // version doesn't. The check happens before storing, so a bad answer can't replace
        // anything.
        EXPECT_FALSE(client.GetRawPolicy(app, policy, cacheServer));
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_FALSE(ReadRow(app).has_value());
        EXPECT_TRUE(dispatcher.Packets().empty());
        CTvErrorInfo error;
        EXPECT_FALSE(client.GetLastError(error));  // the exchange itself succeeded
    }
}

TEST_F(PolicyClientTest, NoServersNoDispatcherAndAStoppedWebLayer) {
    const std::wstring app = NewAppId();
    ServePolicy(app, L"WEB");
    {
        lookup.Set(L"QEL_Policy_Orch", {});
        storagetest::LogCapture log;
        TvPolicyClientV2 client(true, true);
        std::wstring policy;
        // Discovery gives no address, so nothing is fetched or stored, and the block below starts
        // without a row.
        EXPECT_FALSE(client.GetRawPolicy(app, policy, cacheServer));
        EXPECT_TRUE(log.Contains("unable to get policy servers"));
        // Put back because the next block needs a working service to show that only the events are
        // missing.
        lookup.Set(L"QEL_Policy_Orch", {sim.HttpsUrl(L"/orch/")});
    }
    {
        // Without a dispatcher the policy is still stored and returned.
        config.Config().m_pEventDispatcher = nullptr;
        storagetest::LogCapture log;
        TvPolicyClientV2 client(true, true);
        std::wstring policy;
        EXPECT_TRUE(client.GetRawPolicy(app, policy, cacheServer));
        EXPECT_TRUE(log.Contains("event disptacher is empty"));
        EXPECT_TRUE(ReadRow(app).has_value());
        // Put back so that the configuration is as SetUp left it.
        config.Config().m_pEventDispatcher = &dispatcher;
    }
}

TEST_F(PolicyClientTest, FirstPolicyEventHasEmptyOldAndALaterOneTheStoredText) {
    const std::wstring app = NewAppId();
    ServePolicy(app, L"FIRST");
    TvPolicyClientV2 first(true, true);
    std::wstring policy;
    ASSERT_TRUE(first.GetRawPolicy(app, policy, cacheServer));
    const auto packets = dispatcher.Packets();
    // The three packets carry different data: the policy text, the application id, and a JSON
    // object with the old and the new text.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].eventdata, policy);
    EXPECT_EQ(packets[0].version, L"v1");
    EXPECT_EQ(packets[0].ppAppid, L"");
    EXPECT_EQ(packets[1].eventdata, app);
    std::map<std::wstring, std::wstring> change;
    ASSERT_TRUE(jsonutils::ParseToMap(packets[2].eventdata, change));
    EXPECT_EQ(change[L"old"], L"");
    EXPECT_EQ(change[L"new"], policy);
    EXPECT_NE(packets[2].eventdata.find(L"\n    \"old\""), std::wstring::npos);  // pretty, "old" first

    // Expire the row; the next 200 reports the stored text as old.
    ASSERT_TRUE(CTvPolicyStore::Store(app, policy, L"0", L"\"x\""));
    ServePolicy(app, L"SECOND");
    // Without this, index 2 below would still point at the event of the first fetch.
    dispatcher.Clear();
    TvPolicyClientV2 second(true, true);
    std::wstring next;
    ASSERT_TRUE(second.GetRawPolicy(app, next, cacheServer));
    change.clear();
    ASSERT_TRUE(jsonutils::ParseToMap(dispatcher.Packets().at(2).eventdata, change));
    EXPECT_EQ(change[L"old"], policy);
    EXPECT_EQ(IdOf(change[L"new"]), L"SECOND");
}

TEST_F(PolicyClientTest, AStoredDefaultPolicyIsNeitherStaleNorOld) {
    const std::wstring app = NewAppId();
    CTvPolicySerializer defaults;
    TvPolicyDefault::FillDefaultPolicy(app, defaults);
    // The same kind of row that SetParams leaves as a placeholder: the built-in default policy
    // with time "0".
    ASSERT_TRUE(CTvPolicyStore::Store(app, defaults.ToJsonText(), L"0", L""));
    SetState("policies", "{\"" + Utf8(app) + "\":{\"status\":500}}");
    TvPolicyClientV2 client(true, true);
    std::wstring policy;
    // Stale copies are allowed and a row is there, yet the call fails: a stored default is no
    // policy the application ever received, so it is not handed out as one.
    EXPECT_FALSE(client.GetRawPolicy(app, policy, cacheServer));

    ServePolicy(app, L"WEB");
    TvPolicyClientV2 again(true, true);
    ASSERT_TRUE(again.GetRawPolicy(app, policy, cacheServer));
    std::map<std::wstring, std::wstring> change;
    ASSERT_TRUE(jsonutils::ParseToMap(dispatcher.Packets().at(2).eventdata, change));
    // For the same reason the event reports no old policy, as for an application that never had
    // one.
    EXPECT_EQ(change[L"old"], L"");
}

TEST_F(PolicyClientTest, CacheModesNeverAskTheService) {
    const std::wstring app = NewAppId();
    TvPolicyClientV2 client(true, true);
    std::wstring policy;
    // No row exists yet, and cacheOnly has neither a service nor a default to turn to.
    EXPECT_FALSE(client.GetRawPolicy(app, policy, cacheOnly));
    EXPECT_TRUE(lookup.Calls().empty());

    std::wstring property = L"untouched";
    // The name is fixed and the property cache lives as long as the process, so this holds only if
    // nothing earlier in the same process has asked for the default policy.
    EXPECT_FALSE(PropertyStore::Get(L"default_policy", property));
    ASSERT_TRUE(client.GetRawPolicy(app, policy, cacheThenDefault));
    EXPECT_EQ(IdOf(policy), L"DEFAULT_PROD");
    ASSERT_TRUE(PropertyStore::Get(L"default_policy", property));
    // Asking for the default leaves the text "empty" in the property when it had no value. The
    // failed cacheOnly call before did not touch it.
    EXPECT_EQ(property, L"empty");

    // Expired rows: served in both modes when stale copies are allowed, else mode 0 fails and
    // mode 3 gives the default.
    StoreRow(app, Row::Expired, L"STORED");
    EXPECT_TRUE(client.GetRawPolicy(app, policy, cacheOnly));
    EXPECT_EQ(IdOf(policy), L"STORED");
    TvPolicyClientV2 strict(true, false);
    // The row is the one the first client has just served; the second constructor argument alone
    // makes the difference.
    EXPECT_FALSE(strict.GetRawPolicy(app, policy, cacheOnly));
    ASSERT_TRUE(strict.GetRawPolicy(app, policy, cacheThenDefault));
    EXPECT_EQ(IdOf(policy), L"DEFAULT_PROD");

    // Replaces the expired row of the same application, after which the strict client is content
    // with the stored copy.
    StoreRow(app, Row::Fresh, L"FRESH");
    EXPECT_TRUE(strict.GetRawPolicy(app, policy, cacheOnly));
    EXPECT_EQ(IdOf(policy), L"FRESH");
    // Checked at the end so that it covers all calls above: no mode used here may look for a
    // server, send a request or post an event.
    EXPECT_TRUE(lookup.Calls().empty());
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_TRUE(dispatcher.Packets().empty());
}

TEST_F(PolicyClientTest, DefaultPolicyPropertyOverridesOnlyWithADefaultPolicy) {
    CTvPolicySerializer custom;
    TvPolicyDefault::FillDefaultPolicy(L"", custom);
    // The built-in value is 10, so 77 can come from the property alone.
    custom.generalSettings.maxnonce_count = 77;
    const struct {
        std::wstring property;
        int expectedNonces;
    } cases[] = {
        {custom.ToJsonText(), 77},
        {PolicyText(L"NOT_DEFAULT"), 10},
        {L"empty", 10},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(PropertyStore::Set(L"default_policy", c.property));
        TvPolicyClientV2 client(true, true);
        CTvPolicySerializer policy;
        // A new application has no row, which forces the default policy in this mode.
        ASSERT_TRUE(client.GetSerializedPolicy(NewAppId(), policy, cacheThenDefault));
        EXPECT_EQ(policy.generalSettings.maxnonce_count, c.expectedNonces);
        // Needed for the second case: that text sets no maxnonce_count, so the number could be 10
        // even if the text were used. The id would then be NOT_DEFAULT.
        EXPECT_EQ(policy.policyId, L"DEFAULT_PROD");
    }
}

TEST_F(PolicyClientTest, AppIdLength) {
    storagetest::LogCapture log;
    TvPolicyClientV2 client(true, true);
    std::wstring policy;
    // The length is checked ahead of the mode, so even the modes that end in a default policy
    // refuse 65 characters.
    for (int mode : {0, 1, 2, 3, 7}) EXPECT_FALSE(client.GetRawPolicy(std::wstring(65, L'a'), policy, mode));
    // An empty id is refused as well, although the mode would have a default to give.
    EXPECT_FALSE(client.GetRawPolicy(L"", policy, cacheThenDefault));
    EXPECT_TRUE(log.Contains("appid is invalid"));
    EXPECT_TRUE(lookup.Calls().empty());
    // 64 characters is the longest id accepted; with no row for it the default is returned.
    EXPECT_TRUE(client.GetRawPolicy(std::wstring(64, L'a'), policy, cacheThenDefault));
    // An unknown mode behaves as mode 2.
    const std::wstring app = NewAppId();
    ServePolicy(app, L"WEB");
    EXPECT_TRUE(client.GetRawPolicy(app, policy, 7));
    EXPECT_EQ(IdOf(policy), L"WEB");
}

TEST_F(PolicyClientTest, SettingsAreLayeredDefaultsKrvOwn) {
    const std::wstring app = NewAppId();
    // KRV sets two values and the application just one of them. server_down_ttl is 22 here and 33
    // there, so it shows which layer comes last; maxnonce_count shows that the KRV value survives
    // where the application is silent.
    ASSERT_TRUE(CTvPolicyStore::Store(
        L"KRV", PolicyText(L"KRVPOLICY", L"\"policy_expiry\":\"3600\",\"maxnonce_count\":\"21\",\"server_down_ttl\":\"22\""),
        NowText(), L""));
    ASSERT_TRUE(CTvPolicyStore::Store(app, PolicyText(L"OWN", L"\"policy_expiry\":\"3600\",\"server_down_ttl\":\"33\""),
                                      NowText(), L""));
    CTvPolicySerializer policy;
    // Both rows are within their lifetime, so cacheOnly finds every layer in the files.
    ASSERT_TRUE(LoadPolicySettings(app, policy, nullptr, cacheOnly));
    EXPECT_EQ(policy.policyId, L"OWN");
    EXPECT_EQ(policy.generalSettings.server_down_ttl, 33);      // own
    EXPECT_EQ(policy.generalSettings.maxnonce_count, 21);       // KRV
    EXPECT_EQ(policy.generalSettings.server_down_retrycount, 2);  // built-in default

    // Internal applications take no KRV layer.
    ASSERT_TRUE(CTvPolicyStore::Store(Constants::CoreAppId, PolicyText(L"CORE"), NowText(), L""));
    CTvPolicySerializer core;
    ASSERT_TRUE(LoadPolicySettings(Constants::CoreAppId, core, nullptr, cacheOnly));
    // The KRV row with 21 is still stored, so the built-in 10 shows that it was passed over.
    EXPECT_EQ(core.generalSettings.maxnonce_count, 10);

    // Nothing to be had: the caller's record stays as it was in modes 0 and 2.
    CTvPolicySerializer untouched;
    untouched.generalSettings.maxnonce_count = 5;
    EXPECT_FALSE(LoadPolicySettings(NewAppId(), untouched, nullptr, cacheOnly));
    // The layers must not be built directly in the caller's record, or a failed load would leave
    // defaults in it in place of the 5.
    EXPECT_EQ(untouched.generalSettings.maxnonce_count, 5);
    EXPECT_TRUE(untouched.policyId.empty());
}

TEST_F(PolicyClientTest, CallerContextReachesDiscovery) {
    TvComponent caller(L"contextmodel", L"core", 1);
    CTvPolicySerializer policy;
    // The result is of no interest: a lookup has to happen, and it records the module of the
    // component it was given.
    LoadPolicySettings(NewAppId(), policy, &caller, cacheServer);
    ASSERT_FALSE(lookup.Calls().empty());
    EXPECT_EQ(lookup.Calls()[0].module, L"core");
}

TEST_F(PolicyClientTest, CorePolicyClientServesStaleCopyBeforeTheServerUnlessForced) {
    const std::wstring app = NewAppId();
    StoreRow(app, Row::Expired, L"STORED");
    ServePolicy(app, L"WEB");
    std::wstring policy;
    CTvErrorInfo error;
    // With false a stale copy is good enough and no request is made, although the service has
    // something newer. With true, as below, the service is asked first.
    ASSERT_TRUE(CTvPolicyClient::GetRawPolicy(app, policy, false, nullptr, error));
    EXPECT_EQ(IdOf(policy), L"STORED");
    EXPECT_TRUE(sim.Requests().empty());
    ASSERT_TRUE(CTvPolicyClient::GetRawPolicy(app, policy, true, nullptr, error));
    EXPECT_EQ(IdOf(policy), L"WEB");

    SetState("policies", "{\"" + Utf8(app) + "\":{\"status\":503}}");
    const std::wstring other = NewAppId();
    EXPECT_FALSE(CTvPolicyClient::GetRawPolicy(other, policy, true, nullptr, error));
    // The state now has an entry just for the first application. This one has neither an entry nor
    // a KRV policy to fall back on, so the error is 404 and not the 503 of the other.
    EXPECT_EQ(error.params[L"HTTPSTATUSCODE"], L"404");
}

TEST_F(PolicyClientTest, SetParamsComparesIgnoringCaseAndExpiresTheRow) {
    const std::wstring app = NewAppId();
    PolicyParams params;
    params.deviceType = L"PC";
    params.affiliateId = L"Aff";
    params.additionalInfo[L"sku"] = L"Gold";
    TvPolicyClientV2 client(false, true);
    // Starts as true to show that the call writes it: it comes back as the keepOldPolicy value of
    // the parameters, which is false here.
    bool keepOld = true;
    ASSERT_TRUE(client.SetParams(app, params, keepOld, false));
    EXPECT_FALSE(keepOld);
    const auto placeholder = ReadRow(app);
    ASSERT_TRUE(placeholder.has_value());
    // The parameters need a row to live in, so an application without a policy gets the default
    // one as a placeholder.
    EXPECT_EQ(IdOf(placeholder->config), L"DEFAULT_PROD");
    std::wstring text, time;
    bool expired = false;
    // False with expired set means that a row is there but too old, so the placeholder doesn't
    // keep the first real fetch from happening.
    EXPECT_FALSE(CTvPolicyStore::GetRaw(app, text, time, expired));
    EXPECT_TRUE(expired);  // expiry 0: the next read goes to the service

    // Equal apart from letter case: nothing is written.
    ASSERT_TRUE(CTvPolicyStore::Store(app, PolicyText(L"KEPT"), NowText(), L"\"e\""));
    PolicyParams same = params;
    same.deviceType = L"pc";
    same.additionalInfo[L"sku"] = L"GOLD";
    ASSERT_TRUE(client.SetParams(app, same, keepOld, false));
    EXPECT_EQ(IdOf(ReadRow(app)->config), L"KEPT");

    // Different: completed from the stored ones unless replaced; the row's etag is cleared.
    PolicyParams changed;
    changed.location = L"fr-FR";
    // Just location is given. deviceType "PC" and sku "Gold" come from the stored parameters, in
    // the letter case of the first call and not of the equal ones sent later.
    ASSERT_TRUE(client.SetParams(app, changed, keepOld, false));
    PolicyParams stored;
    ASSERT_TRUE(CTvPolicyStore::GetParams(app, stored));
    EXPECT_EQ(stored.location, L"fr-FR");
    EXPECT_EQ(stored.deviceType, L"PC");
    EXPECT_EQ(stored.additionalInfo[L"sku"], L"Gold");
    EXPECT_EQ(ReadRow(app)->etag, L"");
    ASSERT_TRUE(client.SetParams(app, changed, keepOld, true));  // equal now
    PolicyParams replaced;
    replaced.location = L"de-DE";
    // With true as the last argument nothing is taken over, so deviceType, which this call leaves
    // out, ends up empty.
    ASSERT_TRUE(client.SetParams(app, replaced, keepOld, true));
    ASSERT_TRUE(CTvPolicyStore::GetParams(app, stored));
    EXPECT_EQ(stored.deviceType, L"");

    // keepoldpolicy keeps the stored document, expired.
    ASSERT_TRUE(CTvPolicyStore::Store(app, PolicyText(L"KEPT"), NowText(), L"\"e\""));
    PolicyParams keep;
    keep.location = L"it-IT";
    keep.keepOldPolicy = true;
    // The flag inside the parameters keeps the text, and the time "0" still sends the next read to
    // the service.
    ASSERT_TRUE(client.SetParams(app, keep, keepOld, false));
    EXPECT_TRUE(keepOld);
    EXPECT_EQ(IdOf(ReadRow(app)->config), L"KEPT");
    EXPECT_EQ(ReadRow(app)->time, L"0");

    CTvErrorInfo error;
    EXPECT_FALSE(client.GetLastError(error));
    // None of the calls before left an error. This one fails at the id check and records a policy
    // error of its own, with no web exchange behind it.
    EXPECT_FALSE(client.SetParams(std::wstring(65, L'x'), keep, keepOld, false));
    ASSERT_TRUE(client.GetLastError(error));
    EXPECT_EQ(error.category, kErrorCategoryPolicy);
    EXPECT_EQ(error.description, L"appid is invalid for policy");
}

TEST_F(PolicyClientTest, CollectPolicyAppsGathersEverySourceOnce) {
    ASSERT_TRUE(CTvPolicyStore::Store(L"b-stored", PolicyText(L"X"), NowText(), L""));
    ASSERT_TRUE(CTvPolicyStore::Store(Constants::CoreAppId, PolicyText(L"X"), NowText(), L""));
    ASSERT_TRUE(CTvAppIdStore::Store({L"a-state", L"installed"}));
    // Gives one id that no other source has and one that the store has too, so the result shows
    // that doubles are dropped.
    struct Source : ITvEventAppSource {
        bool GetApps(std::vector<std::wstring>& ids) override {
            ids.push_back(L"c-events");
            ids.push_back(L"b-stored");
            return true;
        }
    } source;
    // The registry gets the address of a local object, so it must be unregistered before the test
    // ends. The check in between is an EXPECT for that reason: an ASSERT would leave the function
    // with the address still registered.
    EventAppSources::Register(&source);
    std::vector<std::wstring> apps{L"kept"};
    EXPECT_TRUE(CollectPolicyApps(apps, false));
    EventAppSources::Unregister(&source);
    // What the caller had in the list stays in front. KRV is added though it was never stored, and
    // the core application appears once though it is both stored and added.
    const std::vector<std::wstring> expected{L"kept", L"a-state", L"b-stored", L"c-events", Constants::KRVAppId,
                                             Constants::CoreAppId};
    EXPECT_EQ(apps, expected);

    std::vector<std::wstring> stored{L"dropped"};
    // With true the list is replaced, not extended, and holds the stored applications alone:
    // "dropped", the installed one and KRV are missing.
    EXPECT_TRUE(CollectPolicyApps(stored, true));
    EXPECT_EQ(stored, (std::vector<std::wstring>{L"b-stored", Constants::CoreAppId}));
}

namespace {

// Runs in a child process: stopping the web layer is for good. The first request is under way
// when the stop comes, the second is refused.
int StoppedWebLayerGivesNoPolicy(cloudsim::Simulator& sim, FakeUrlLookup& lookup) {
    // Each way to fail has its own exit code from 1 to 5, which is what the parent sees of the
    // step that went wrong; 0 means that all of them held.
    const std::wstring app = stringutils::NewGuidString();
    // An expired row whose text the refused request would otherwise hand back as an answer.
    if (!CTvPolicyStore::Store(app, PolicyText(L"STORED"), L"0", L"\"e\"")) return 1;
    storagetest::LogCapture log;
    // Stale copies are not allowed, so the expired row can't turn a cancelled request into a
    // success.
    TvPolicyClientV2 client(true, false);
    std::wstring policy;
    bool arrived = false;
    // Fails in two ways: a policy was returned in spite of the stop, or the request never arrived
    // and the stop hit nothing.
    if (webtest::StopWhilePending(sim, "/orch/Policy/GetConfig", Utf8(PolicyText(L"LATE")),
                                  [&] { return client.GetRawPolicy(app, policy, cacheServer); }, arrived) ||
        !arrived)
        return 2;
    if (client.GetRawPolicy(app, policy, cacheServer)) return 2;
    // Two different messages, one for the request cut off on its way and one for the request that
    // was never sent.
    if (!log.Contains("Request cancelled: the service is stopping") ||
        !log.Contains("Request not sent: the service is stopping"))
        return 3;
    std::wstring text, time;
    bool expired = false;
    // The row must still be expired. Taking the stop for a 304 would have given it a new retrieval
    // time.
    if (CTvPolicyStore::GetRaw(app, text, time, expired) || !expired) return 4;  // not renewed
    // One request for two calls shows that the second ended before the network, and the recorded
    // lookup shows that discovery did run.
    return sim.Requests().size() == 1 && !lookup.Calls().empty() ? 0 : 5;
}

}  // namespace

TEST_F(PolicyClientTest, StoppedWebLayerRenewsNothing) {
    // The exit takes place in the child process of the death test, so the web layer of the parent
    // keeps working. Any code but 0 fails the test.
    EXPECT_EXIT(std::exit(StoppedWebLayerGivesNoPolicy(sim, lookup)), ::testing::ExitedWithCode(0), "");
}

TEST_F(PolicyClientTest, APolicyThatCouldNotBeStoredIsReturnedButNotAnnounced) {
    const std::wstring app = NewAppId();
    ServePolicy(app, L"WEB");
    // Create both files, then make every write of tb_policy fail.
    ASSERT_TRUE(CTvPolicyStore::Store(L"other", PolicyText(L"X"), NowText(), L""));
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(file)));
        // Updates are blocked along with inserts, so the write fails whichever of the two the
        // store uses.
        ASSERT_TRUE(db.Execute(L"CREATE TRIGGER no_insert BEFORE INSERT ON tb_policy BEGIN SELECT RAISE(ABORT, 'no'); END;"
                               L"CREATE TRIGGER no_update BEFORE UPDATE ON tb_policy BEGIN SELECT RAISE(ABORT, 'no'); END;"));
    }
    TvPolicyClientV2 client(true, true);
    std::wstring policy;
    // The caller gets the policy because the fetch itself went well. Without a row there is
    // nothing for a listener to read, so nothing is announced.
    ASSERT_TRUE(client.GetRawPolicy(app, policy, cacheServer));
    EXPECT_EQ(IdOf(policy), L"WEB");
    EXPECT_TRUE(dispatcher.Packets().empty());
    EXPECT_FALSE(ReadRow(app).has_value());
}

// A policy fetched over an expired one, with every statement step and then every web request
// failing in turn: the policy is announced only once both files hold it, an earlier one stays
// whole otherwise, and the next fetch stores and announces it.
TEST_F(PolicyClientTest, EveryStepAndEveryRequestOfAFetchFailingInTurn) {
    const std::wstring app = NewAppId();
    ServePolicy(app, L"WEB");
    ASSERT_TRUE(CTvPolicyStore::Store(L"other", PolicyText(L"X"), NowText(), L""));  // both files exist
    // Taken once, so that the time found later can be compared with it as text; a new call of
    // NowText could give another second.
    const std::wstring oldTime = NowText(-7200);
    storagetest::SweepRoad road;
    road.arrange = [&] {
        for (const wchar_t* file : {L"core.db", L"pp.db"}) {
            CTvDatabase db;
            ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(file)));
            // The turn before may have left the old row, the new one or none, so the row is
            // removed and written again in both files.
            ASSERT_TRUE(db.ExecuteBound(L"DELETE FROM tb_policy WHERE appId=?", {app}));
            ASSERT_TRUE(db.ExecuteBound(
                L"INSERT INTO tb_policy(appId, config, lastRetrievalTime, etag) VALUES(?,?,?,'\"old\"')",
                {app, PolicyText(L"OLD"), oldTime}));
        }
        // The plain SQL above goes past the row cache. Without this the client could find the
        // policy of the turn before, take it as current and send no request.
        CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, app);
        // run judges by the events, so a packet left from an earlier turn would pass for a success
        // of this one.
        dispatcher.Clear();
    };
    road.run = [&] {
        TvPolicyClientV2 client(true, true);
        std::wstring policy;
        // The return value is no measure here: a policy that was fetched but not stored is
        // returned as well.
        client.GetRawPolicy(app, policy, cacheServer);
        // The road's own word that the policy changed: its refresh event.
        const auto events = dispatcher.Summary();
        return std::find(events.begin(), events.end(), L"policyrefresh/core/" + app) != events.end();
    };
    road.stored = [&] {
        std::vector<storagetest::RowSet> files;
        for (const wchar_t* file : {L"core.db", L"pp.db"}) {
            const auto row = ReadRow(folder, app, file);
            // The old row is there at the start of each turn, so a missing one means that the
            // write destroyed it.
            if (!row) return storagetest::Stored::Broken;
            // The time becomes one of two words, as its exact value changes from turn to turn. A
            // row with the new text and the old time, or the reverse, then matches neither of the
            // two expected states.
            files.push_back({{IdOf(row->config), row->time == oldTime ? L"old" : L"renewed"}});
        }
        return storagetest::Classify(files, {{L"OLD", L"old"}}, {{L"WEB", L"renewed"}});
    };
    storagetest::RecordSweep("policy fetch", storagetest::SweepSteps(road));

    // An undisturbed run comes first to count the requests of one fetch; that number says how many
    // places there are for a failure.
    road.arrange();
    ASSERT_TRUE(sim.Clear());
    ASSERT_TRUE(road.run());
    const int requests = static_cast<int>(sim.Requests().size());
    // With a count of 0 the loop below would have nothing to break and would pass without testing
    // anything.
    ASSERT_GT(requests, 0);
    // Two kinds of failure: an answer with an error status, and a connection cut before any
    // answer.
    for (const Answer& failure : {Answer().Status(503), Answer().Cut("before_response")}) {
        storagetest::SweepRequests(road, requests, [&](int n) { return sim.FailNth(n, failure); });
    }
}
