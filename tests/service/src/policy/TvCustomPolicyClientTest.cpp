// The custom-policy client against the cloud simulator: ttl from max-age, revalidation with the
// stored etag, the additional information from response headers, the 304 and stale paths, the
// refresh event, parameters and their equality, and the store's reads of core.db only.
#include "policy/TvCustomPolicyClient.h"

#include "PolicyTestSupport.h"
#include "policy/TvCustomPolicyStore.h"
#include "service/src/web/WebStopSupport.h"

#include <optional>

using namespace Torvan::TVQEL;
using namespace policytest;
using cloudsim::Answer;

namespace {

// One row of tb_custompolicy as text, in the column order of the SELECT in ReadRow, which fills it
// by position; change both together. ttl is the moment of expiry in seconds since 1970, not a
// duration.
struct CustomRow {
    std::wstring config, ttl, etag, info, params;
};

// Lets a test play both ends of a fetch: Serve sets what the service will answer, and ReadRow
// shows what the client left on disk. Tests make a second client object where the answer must come
// from the stored row and not from the state of the first client.
class CustomPolicyTest : public PolicyFixture {
protected:
    // Goes to the file with plain SQL, past the store. An empty result means either that the file
    // could not be opened or that the pair has no row. Pass pp.db to see the second copy.
    std::optional<CustomRow> ReadRow(const std::wstring& appId, const std::wstring& category,
                                     const std::wstring& file = L"core.db") {
        CTvDatabase db;
        if (!storagetest::OpenPlain(db, folder.File(file))) return std::nullopt;
        std::vector<std::wstring> row;
        if (!db.QueryRow(L"SELECT config, ttl, etag, respAdditionalInfo, params FROM tb_custompolicy "
                         L"WHERE appId=? AND category=?",
                         {appId, category}, row))
            return std::nullopt;
        return CustomRow{row[0], row[1], row[2], row[3], row[4]};
    }

    // The service's entry for (app, category): members of the simulator's state entry.
    void Serve(const std::wstring& app, const std::wstring& category, const std::string& members) {
        // The state is replaced as a whole, so a pair served earlier is gone after the next call.
        // For application X and category c the key is "X|c"; members come without the outer
        // braces.
        SetState("custompolicies", "{\"" + Utf8(app) + "|" + Utf8(category) + "\":{" + members + "}}");
    }

    // A text that doesn't parse marks the test as failed but doesn't stop it, so the caller goes
    // on with whatever the map holds.
    static std::map<std::wstring, std::wstring> Info(const std::wstring& json) {
        std::map<std::wstring, std::wstring> map;
        EXPECT_TRUE(jsonutils::ParseToMap(json, map)) << stringutils::ToUtf8(json);
        return map;
    }
};

// Two of the four headers must survive: those whose name starts with "qel-" in any letter case.
// "X-qel-not" has it in the middle and "Server-Timing" not at all. The etag is escaped twice, once
// for C++ and once for JSON, and arrives as "c1" with its quotes.
const std::string kHeaders =
    "\"headers\":[[\"QEL-Policy-Kind\",\"Full Text\"],[\"qel-lower\",\"x\"],[\"X-qel-not\",\"n\"],"
    "[\"Server-Timing\",\"s\"]],\"etag\":\"\\\"c1\\\"\",\"max_age\":600";

}  // namespace

TEST_F(CustomPolicyTest, FetchStoresWithTtlFromMaxAgeAndServesTheFreshCopy) {
    const std::wstring app = NewAppId();
    Serve(app, L"Cat", "\"config\":\"CONFIG-1\"," + kHeaders);
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    ASSERT_TRUE(client.GetRawPolicy(app, L"Cat", policy, info));
    EXPECT_EQ(policy, L"CONFIG-1");
    // Names lower-cased, values whole with their case; only "qel-..." and content-type.
    const std::map<std::wstring, std::wstring> expected{{L"content-type", L"application/json; charset=utf-8"},
                                                        {L"qel-lower", L"x"},
                                                        {L"qel-policy-kind", L"Full Text"}};
    EXPECT_EQ(Info(info), expected);

    const auto row = ReadRow(app, L"Cat");
    ASSERT_TRUE(row.has_value());
    // The ttl is the fetch time plus max_age: fetched at 1000 with max_age 600 it would be 1600.
    // The margin of 5 covers the seconds that pass between the fetch and this check.
    EXPECT_NEAR(std::stoll(row->ttl), Now() + 600, 5);
    EXPECT_EQ(row->etag, L"\"c1\"");
    // The info text handed to the caller is stored as it is, so a later read from the row gives
    // the same text.
    EXPECT_EQ(row->info, info);
    EXPECT_EQ(ReadRow(app, L"Cat", L"pp.db")->config, L"CONFIG-1");

    const auto packets = dispatcher.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].eventid, L"custompolicyrefresh.Cat");
    EXPECT_EQ(packets[0].category, L"core");
    EXPECT_EQ(packets[0].eventAppid, app);
    EXPECT_EQ(packets[0].eventdata, L"CONFIG-1");

    // The request: parameters with the category, sent to the discovered service.
    const auto requests = PolicyRequests("Policy/GetCustomConfig");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/Policy/GetCustomConfig");
    CategoryPolicyParams sent;
    ASSERT_TRUE(sent.LoadWithCategory(stringutils::FromUtf8(requests[0].body)));
    EXPECT_EQ(sent.GetCategory(), L"Cat");
    EXPECT_EQ(sent.params.appId, app);
    EXPECT_EQ(sent.params.deviceType, L"pc");
    // Custom policies are looked up under a service name of their own, not the one of ordinary
    // policies.
    EXPECT_EQ(lookup.Calls().at(0).serviceName, L"QEL_Custom_Policy");

    // Fresh: whatever discovery says, the service is not asked again.
    lookup.Set(L"QEL_Custom_Policy", {});
    // A new client holds nothing from the first fetch, so its answer has to come from the stored
    // row.
    TvCustomPolicyClient again(true, true);
    std::wstring policy2, info2;
    ASSERT_TRUE(again.GetRawPolicy(app, L"Cat", policy2, info2));
    EXPECT_EQ(policy2, policy);
    EXPECT_EQ(info2, info);
    EXPECT_EQ(PolicyRequests("Policy/GetCustomConfig").size(), 1u);
    // The category is exact.
    EXPECT_FALSE(again.GetRawPolicy(app, L"cat", policy2, info2));
}

TEST_F(CustomPolicyTest, WithoutMaxAgeEveryReadRevalidatesAnd304KeepsTheStoredInfo) {
    const std::wstring app = NewAppId();
    // Without max_age the ttl becomes the fetch time itself, which makes the row expired at the
    // next read while its text and etag stay usable for revalidation.
    Serve(app, L"c", "\"config\":\"CFG\",\"etag\":\"\\\"v1\\\"\",\"headers\":[[\"QEL-A\",\"1\"]]");
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    ASSERT_TRUE(client.GetRawPolicy(app, L"c", policy, info));
    const auto first = ReadRow(app, L"c");
    ASSERT_TRUE(first.has_value());
    EXPECT_NEAR(std::stoll(first->ttl), Now(), 2);  // expired at once

    // The service's headers change, but a 304 hands back the stored texts.
    Serve(app, L"c", "\"config\":\"CFG\",\"etag\":\"\\\"v1\\\"\",\"max_age\":300,\"headers\":[[\"QEL-B\",\"2\"]]");
    // The first fetch was a 200 and posted its event; it is dropped here so that the check at the
    // end sees the second fetch alone.
    dispatcher.Clear();
    TvCustomPolicyClient second(true, true);
    std::wstring policy2, info2;
    ASSERT_TRUE(second.GetRawPolicy(app, L"c", policy2, info2));
    const auto requests = PolicyRequests("Policy/GetCustomConfig");
    ASSERT_EQ(requests.size(), 2u);
    // The stored etag goes out unchanged, with its quotes, because the service compares the whole
    // value.
    EXPECT_EQ(requests[1].Value("If-None-Match"), "\"v1\"");
    EXPECT_EQ(policy2, L"CFG");
    // QEL-B from the second answer is ignored: the body and the info belong together, and a 304
    // brings no new body.
    EXPECT_EQ(info2, info);
    EXPECT_EQ(Info(info2).count(L"qel-a"), 1u);
    const auto renewed = ReadRow(app, L"c");
    // The max-age of the 304 does count: the row lives on for 300 seconds from now, although its
    // text and info are the old ones.
    EXPECT_NEAR(std::stoll(renewed->ttl), Now() + 300, 5);
    EXPECT_EQ(renewed->etag, L"\"v1\"");
    EXPECT_TRUE(dispatcher.Packets().empty());  // no event for a 304
}

TEST_F(CustomPolicyTest, OtherSuccessStatusesPostNoEvent) {
    const std::wstring app = NewAppId();
    // 203 is a success, so the policy is returned like any other, but the refresh event is tied to
    // status 200.
    Serve(app, L"c", "\"config\":\"CFG\",\"status\":203");
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    ASSERT_TRUE(client.GetRawPolicy(app, L"c", policy, info));
    EXPECT_TRUE(dispatcher.Packets().empty());
    // The first constructor argument switches refresh events. With false, even the 200 below posts
    // nothing.
    TvCustomPolicyClient quiet(false, true);
    Serve(app, L"d", "\"config\":\"CFG\"");
    ASSERT_TRUE(quiet.GetRawPolicy(app, L"d", policy, info));
    EXPECT_TRUE(dispatcher.Packets().empty());
}

TEST_F(CustomPolicyTest, StaleFallBackNeedsConfigAndInfo) {
    const std::wstring app = NewAppId();
    SetState("custompolicies", "{}");  // every pair 404
    // A stale copy is served when it is allowed and both config and info are not empty. The info
    // need not be JSON: "garbage" passes, while an empty text doesn't.
    const struct {
        const char* name;
        std::wstring config, info;
        bool staleAllowed;
        bool served;
    } cases[] = {
        {"config and info", L"OLD", L"{\"qel-a\":\"1\",\"isstale\":\"false\"}", true, true},
        {"info that is no JSON", L"OLD", L"garbage", true, true},
        {"stale not allowed", L"OLD", L"{}", false, false},
        {"empty info", L"OLD", L"", true, false},
        {"empty config", L"", L"{}", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A category of its own keeps the row of one case from answering for the next.
        const std::wstring category = L"cat" + std::to_wstring(++n);
        // The ttl lies ten seconds back, so the row is expired and the client has to ask the
        // service, which answers 404.
        ASSERT_TRUE(CTvCustomPolicyStore::Store(app, category, c.config, NowText(-10), c.info, L""));
        TvCustomPolicyClient client(true, c.staleAllowed);
        std::wstring policy = L"untouched", info = L"untouched";
        ASSERT_EQ(client.GetRawPolicy(app, category, policy, info), c.served);
        if (!c.served) {
            // A failed call must leave the caller's text alone, so a caller may keep its earlier
            // value.
            EXPECT_EQ(policy, L"untouched");
            continue;
        }
        EXPECT_EQ(policy, L"OLD");
        const auto map = Info(info);
        // The mark is set by the client, not copied: the first case stores "isstale" as "false"
        // and the second stores no JSON at all, yet both come back as "true".
        EXPECT_EQ(map.at(L"isstale"), L"true");
        // Of the served cases just the first has JSON to carry over. front() needs a text that is
        // not empty, which holds because a case with empty info is never served and has left the
        // loop by now.
        if (c.info.front() == L'{') {
            EXPECT_EQ(map.at(L"qel-a"), L"1");
        }
        // The failure behind a stale answer stays readable: the call returned true, yet the 404 is
        // kept as the last error.
        CTvErrorInfo error;
        ASSERT_TRUE(client.GetLastError(error));
        EXPECT_EQ(error.params[L"HTTPSTATUSCODE"], L"404");
    }
}

TEST_F(CustomPolicyTest, FailuresAndEmptyBodies) {
    const std::wstring app = NewAppId();
    storagetest::LogCapture log;
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    // An id of 65 characters is refused before discovery runs, as is the empty category below; the
    // check of lookup.Calls() proves the order.
    EXPECT_FALSE(client.GetRawPolicy(std::wstring(65, L'a'), L"c", policy, info));
    EXPECT_FALSE(client.GetRawPolicy(app, L"", policy, info));
    EXPECT_TRUE(log.Contains("appid is invalid"));
    EXPECT_TRUE(log.Contains("category is invalid"));
    EXPECT_TRUE(lookup.Calls().empty());

    // Two servers with empty bodies: both asked, no error recorded.
    lookup.Set(L"QEL_Custom_Policy", {sim.HttpsUrl(L"/one/"), sim.HttpsUrl(L"/two/")});
    ASSERT_TRUE(sim.Route("/one/Policy/GetCustomConfig", Answer().Body("")));
    // A 304 is of no use here: no row is stored for this pair, so there is no text to hand back.
    ASSERT_TRUE(sim.Route("/two/Policy/GetCustomConfig", Answer().Status(304)));
    EXPECT_FALSE(client.GetRawPolicy(app, L"c", policy, info));
    // An answer without a usable body doesn't end the loop over the servers; the second one is
    // still asked.
    EXPECT_EQ(sim.Requests().size(), 2u);
    EXPECT_TRUE(log.Contains("Failed to retrieve HTTP body for policy file request"));
    CTvErrorInfo error;
    // Both exchanges got a success or a 304, so the call fails without leaving an error. A caller
    // can't take a missing error as a sign of success.
    EXPECT_FALSE(client.GetLastError(error));
    EXPECT_TRUE(log.Contains("lasterror has not been set"));
    EXPECT_FALSE(ReadRow(app, L"c").has_value());

    // With an empty list the lookup itself returns false, and no request is made.
    lookup.Set(L"QEL_Custom_Policy", {});
    EXPECT_FALSE(client.GetRawPolicy(app, L"c", policy, info));
    EXPECT_TRUE(log.Contains("unable to get policy servers"));
}

TEST_F(CustomPolicyTest, SetParamsEqualityMergeAndKeepOldPolicy) {
    const std::wstring app = NewAppId();
    CategoryPolicyParams params;
    // The category travels inside additional_info and is found whatever the case of its name:
    // "Category" here, "category" further down.
    ASSERT_TRUE(params.LoadWithCategory(L"{\"affid\":\"Aff\",\"additional_info\":{\"Category\":\"Games\",\"tier\":\"Gold\"}}"));
    EXPECT_EQ(params.GetCategory(), L"Games");
    TvCustomPolicyClient client(false, true);
    // No policy has been fetched yet, so this makes a row that holds the parameters and an empty
    // config. The last argument chooses between merging with the stored parameters (false) and
    // replacing them (true).
    ASSERT_TRUE(client.SetParams(app, L"Games", params, false));
    auto row = ReadRow(app, L"Games");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->etag, L"");
    EXPECT_EQ(row->config, L"");

    // Equal ignoring case: nothing written (the stored ttl stays).
    ASSERT_TRUE(CTvCustomPolicyStore::Store(app, L"Games", L"CFG", L"12345", L"{\"qel-a\":\"1\"}", L"\"e\""));
    CategoryPolicyParams same;
    ASSERT_TRUE(same.LoadWithCategory(L"{\"affid\":\"AFF\",\"additional_info\":{\"category\":\"games\",\"tier\":\"gold\"}}"));
    ASSERT_TRUE(client.SetParams(app, L"Games", same, false));
    EXPECT_EQ(ReadRow(app, L"Games")->ttl, L"12345");

    // Changed without keepoldpolicy: policy, info and etag emptied, so no stale copy remains.
    CategoryPolicyParams changed;
    ASSERT_TRUE(changed.LoadWithCategory(L"{\"location\":\"fr-FR\",\"additional_info\":{\"category\":\"Games\"}}"));
    // A policy fetched for other parameters no longer fits, hence the emptied row. The parameters
    // themselves are merged: location comes from this call, affid and tier from the stored ones.
    ASSERT_TRUE(client.SetParams(app, L"Games", changed, false));
    row = ReadRow(app, L"Games");
    EXPECT_EQ(row->config, L"");
    EXPECT_EQ(row->info, L"");
    EXPECT_NEAR(std::stoll(row->ttl), Now(), 5);
    CategoryPolicyParams stored;
    ASSERT_TRUE(CTvCustomPolicyStore::GetParams(app, L"Games", stored));
    EXPECT_EQ(stored.params.location, L"fr-FR");
    EXPECT_EQ(stored.params.affiliateId, L"Aff");  // merged from the stored ones
    EXPECT_EQ(stored.params.additionalInfo[L"tier"], L"Gold");
    SetState("custompolicies", "{}");
    TvCustomPolicyClient reader(false, true);
    std::wstring policy, info;
    // The service answers 404, and the emptied config and info rule out a stale answer although
    // this client allows one.
    EXPECT_FALSE(reader.GetRawPolicy(app, L"Games", policy, info));

    // keepoldpolicy: the stored policy and info stay, expired with ttl "0".
    ASSERT_TRUE(CTvCustomPolicyStore::Store(app, L"Games", L"CFG", NowText(600), L"{\"qel-a\":\"1\"}", L"\"e\""));
    CategoryPolicyParams keep;
    ASSERT_TRUE(keep.LoadWithCategory(L"{\"location\":\"de-DE\",\"keepoldpolicy\":true,\"additional_info\":{\"category\":\"Games\"}}"));
    ASSERT_TRUE(client.SetParams(app, L"Games", keep, true));
    row = ReadRow(app, L"Games");
    EXPECT_EQ(row->config, L"CFG");
    EXPECT_EQ(row->info, L"{\"qel-a\":\"1\"}");
    EXPECT_EQ(row->ttl, L"0");
    // The etag goes even though the text stays: with it the service could answer 304 and the old
    // policy would be renewed in spite of the new parameters.
    EXPECT_EQ(row->etag, L"");
    ASSERT_TRUE(CTvCustomPolicyStore::GetParams(app, L"Games", stored));
    EXPECT_EQ(stored.params.affiliateId, L"");  // replaced
    // The kept text is served as a stale copy: ttl "0" forces a request, the service still answers
    // 404, and the client falls back.
    ASSERT_TRUE(reader.GetRawPolicy(app, L"Games", policy, info));
    EXPECT_EQ(policy, L"CFG");
    EXPECT_EQ(Info(info).at(L"isstale"), L"true");

    EXPECT_FALSE(client.SetParams(std::wstring(65, L'x'), L"Games", keep, false));
    std::vector<std::pair<std::wstring, std::wstring>> apps;
    ASSERT_TRUE(client.GetApps(apps));
    // A single pair, so the refused id of 65 characters left no row behind.
    EXPECT_EQ(apps, (std::vector<std::pair<std::wstring, std::wstring>>{{app, L"Games"}}));
}

TEST_F(CustomPolicyTest, StoreReadsCoreDbOnly) {
    // Create both files through the store, then give pp.db a row of its own.
    ASSERT_TRUE(CTvCustomPolicyStore::Store(L"a", L"c", L"CORE", NowText(600), L"{}", L""));
    {
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"pp.db")));
        // Now the two files disagree about "a", and "b" exists in pp.db alone, so the answers
        // below show which file was read.
        ASSERT_TRUE(db.ExecuteBound(L"UPDATE tb_custompolicy SET config='PP' WHERE appId='a'", {}));
        ASSERT_TRUE(db.ExecuteBound(L"INSERT INTO tb_custompolicy(appId,category,config,ttl) VALUES('b','c','PP','9999999999')", {}));
    }
    std::wstring config, info, ttl;
    bool expired = false;
    ASSERT_TRUE(CTvCustomPolicyStore::GetPolicy(L"a", L"c", config, info, ttl, expired));
    EXPECT_EQ(config, L"CORE");
    EXPECT_FALSE(CTvCustomPolicyStore::GetPolicy(L"b", L"c", config, info, ttl, expired));
    std::wstring etag;
    EXPECT_TRUE(CTvCustomPolicyStore::GetEtag(L"a", L"c", etag));
    EXPECT_FALSE(CTvCustomPolicyStore::GetEtag(L"b", L"c", etag));
    // A row needs both parts of its key; an empty application or category is refused.
    EXPECT_FALSE(CTvCustomPolicyStore::Store(L"", L"c", L"x", L"1", L"", L""));
    EXPECT_FALSE(CTvCustomPolicyStore::Store(L"a", L"", L"x", L"1", L"", L""));
    // An empty or non-numeric ttl is expired.
    for (const wchar_t* ttlText : {L"", L"soon"}) {
        ASSERT_TRUE(CTvCustomPolicyStore::Store(L"a", L"c", L"CORE", ttlText, L"{}", L""));
        // An expired row is reported by a false result together with expired set to true, so the
        // caller must look at both.
        EXPECT_FALSE(CTvCustomPolicyStore::GetPolicy(L"a", L"c", config, info, ttl, expired));
        EXPECT_TRUE(expired);
    }
}

TEST_F(CustomPolicyTest, APolicyThatCouldNotBeStoredIsReturnedButNotAnnounced) {
    const std::wstring app = NewAppId();
    Serve(app, L"c", "\"config\":\"CFG\"");
    // The row itself doesn't matter: storing it creates both files with their tables, which the
    // triggers below need.
    ASSERT_TRUE(CTvCustomPolicyStore::Store(L"other", L"c", L"x", L"1", L"{}", L""));
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(file)));
        // The trigger is kept in the database file, so it also stops the client's own connection.
        // Blocking inserts is enough because this application has no row that could be updated.
        ASSERT_TRUE(db.Execute(L"CREATE TRIGGER no_insert BEFORE INSERT ON tb_custompolicy BEGIN SELECT RAISE(ABORT, 'no'); END;"));
    }
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    // Losing the row is not an error for the caller, who still gets the fetched text. The event is
    // held back, since a listener reading the store would not find the policy.
    ASSERT_TRUE(client.GetRawPolicy(app, L"c", policy, info));
    EXPECT_EQ(policy, L"CFG");
    EXPECT_TRUE(dispatcher.Packets().empty());
    EXPECT_FALSE(ReadRow(app, L"c").has_value());
}

// Stopping the web layer is for good; each case of this program runs in a process of its own.
TEST_F(CustomPolicyTest, AStopMeetingTheRequestStoresAndAnnouncesNothing) {
    const std::wstring app = NewAppId();
    TvCustomPolicyClient client(true, true);
    std::wstring policy, info;
    bool arrived = false;
    const bool fetched = webtest::StopWhilePending(sim, "/Policy/GetCustomConfig", "\"CONFIG-LATE\"",
                                                   [&] { return client.GetRawPolicy(app, L"Cat", policy, info); },
                                                   arrived);
    // Shows that the request really got to the simulator. Without this check a client that never
    // sent anything would pass the test as well.
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(fetched);
    EXPECT_FALSE(client.GetRawPolicy(app, L"Cat", policy, info));  // refused outright now
    EXPECT_FALSE(ReadRow(app, L"Cat").has_value());
    EXPECT_TRUE(dispatcher.Packets().empty());
    // The second call added no request, so it was turned down before anything was sent.
    EXPECT_EQ(PolicyRequests("Policy/GetCustomConfig").size(), 1u);
}
