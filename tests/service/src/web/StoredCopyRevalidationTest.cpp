// Every client that keeps a stored copy with its ETag (discovery, policy, custom policy), its copy
// damaged in the database in each way it can be: the next request carries no tag, the server sends
// the document whole, the client answers with it and the stored copy is replaced; an intact copy
// is still revalidated with its tag.
#include "CloudSim.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "discovery/TvServiceDiscovery.h"
#include "discovery/TvServiceDiscoveryStore.h"
#include "policy/TvCustomPolicyClient.h"
#include "policy/TvPolicyClientV2.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "service/src/policy/PolicyTestSupport.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// The quotes are part of the value: HTTP writes an entity tag as a quoted string, and Run compares
// the If-None-Match header with this text as it stands.
const std::string kTag = "\"t1\"";

// One way a stored copy is damaged: the SQL run on every database file, with the client's key.
struct Damage {
    const char* what;
    std::wstring sql;  // empty: the copy stays intact (only expired)
};

// One client with a stored copy and its tag.
struct Client {
    const char* name;
    std::vector<std::string> paths;  // every path the client may ask
    // Scripts answer `n` (1, 2) of the service, with the tag `kTag`.
    std::function<Answer(int n)> answer;
    // Runs the client; true when it answered with document `n`.
    std::function<bool(int n)> call;
    // True when the stored copy reads back as document `n`.
    std::function<bool(int n)> stored;
    // The SQL here, in expire and in each damage has one placeholder, because Execute binds a
    // single value, the client's key.
    std::wstring forget;  // SQL that deletes the stored copy
    std::wstring expire;  // SQL that makes the stored copy expired, keeping it intact
    // Besides cut-off and empty text, the lists hold valid JSON of the wrong shape, such as '[]'
    // for discovery and '[1,2]' for the policy: text that merely parses must not keep its tag.
    std::vector<Damage> damages;
    std::function<void()> forgetCached;  // drops the process's cached rows of the client
};

// Runs the statement on both files, so a client need not say which one holds its table, and gives
// up at the first file that fails. A statement that matches no row has to succeed as well: the
// first round of Run deletes a copy that does not exist yet.
bool Execute(const std::wstring& sql, const std::wstring& key) {
    for (const wchar_t* file : {L"core.db", L"pp.db"}) {
        CTvQELDatabase db;
        if (!db.OpenV2(file, false, true, L"", false, true) || !db.ExecuteBound(sql, {key})) return false;
    }
    return true;
}

class StoredCopyRevalidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.StartByName(&error)) << error;
    }

    // Picks the logged requests for these paths, in the order of the log. Run does not clear the
    // log, so the result also holds the requests of earlier rounds.
    std::vector<cloudsim::Request> RequestsTo(const std::vector<std::string>& paths) {
        std::vector<cloudsim::Request> out;
        for (auto& request : sim.Requests())
            for (const auto& path : paths)
                if (request.route == path) out.push_back(request);
        return out;
    }

    // Plays one round per damage: store document 1, expire and damage the row, then offer document
    // 2 and look at the request, the answer and the stored copy. Each round begins by deleting the
    // row, so no damage carries over into the next.
    void Run(const Client& client, const std::wstring& key) {
        // The intact round is the control: it shows that this client does send its tag, without
        // which a missing tag in the other rounds would prove nothing.
        std::vector<Damage> damages{{"intact", L""}};
        damages.insert(damages.end(), client.damages.begin(), client.damages.end());
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(client.name) + ", " + damage.what);
            // The row and the cached rows both have to go, or the first call could be answered
            // from the previous round's copy.
            ASSERT_TRUE(Execute(client.forget, key));
            client.forgetCached();
            for (const auto& path : client.paths) ASSERT_TRUE(sim.Route(path, client.answer(1)));
            ASSERT_TRUE(client.call(1)) << "the first answer was not taken";
            ASSERT_TRUE(client.stored(1));

            // A copy still in its lifetime could be used without asking the server, and then there
            // would be no request to examine.
            ASSERT_TRUE(Execute(client.expire, key));
            if (!damage.sql.empty()) {
                ASSERT_TRUE(Execute(damage.sql, key));
            }
            // The SQL above went past the process's cache; a row cached before it could hide both
            // the expiry and the damage.
            client.forgetCached();
            // The second document comes with the same tag: a request that sends it gets a 304.
            for (const auto& path : client.paths) ASSERT_TRUE(sim.Route(path, client.answer(2)));
            // The count doubles as an index: with 3 requests logged so far, requests[3] is the
            // first one sent after the expiry.
            const std::size_t before = RequestsTo(client.paths).size();
            const bool intact = damage.sql.empty();
            // With the intact copy the 304 brings no body, so the client has to answer with
            // document 1 although the server holds document 2. A damaged copy has to lead to
            // document 2.
            EXPECT_TRUE(client.call(intact ? 1 : 2));
            const auto requests = RequestsTo(client.paths);
            ASSERT_GT(requests.size(), before) << "no request after the copy expired";
            EXPECT_EQ(requests[before].Value("If-None-Match"), intact ? kTag : "");
            // Makes the check below see what was written to the database, not a row kept in
            // memory.
            client.forgetCached();
            EXPECT_TRUE(client.stored(intact ? 1 : 2)) << "the stored copy was not replaced";
            for (const auto& path : client.paths) ASSERT_TRUE(sim.Route(path, std::vector<Answer>{}));
        }
    }

    cloudsim::Simulator sim;
};

}  // namespace

// The clients run one after another on one simulator. A fatal assertion inside Run leaves only
// Run, so a failure in one client does not hide the results of the next.
TEST_F(StoredCopyRevalidationTest, ADamagedCopyIsAskedForWholeByEveryClient) {
    {
        discoverytest::DiscoveryEnvironment env;
        discoverytest::DiscoveryEnvironment::StoreIdentity(L"DEVICE-1", L"NONCE-1");
        const std::string app = "copies-app";
        // The document number becomes part of the host, policy1.example or policy2.example, and
        // call and stored recognise the document by it.
        const auto host = [](int n) { return "policy" + std::to_string(n) + ".example"; };
        const auto url = [&](int n) { return "https://" + host(n) + "/"; };
        // The lambdas capture the locals by reference, so Run has to be called while app, host and
        // url are in scope.
        Client discovery{"discovery",
                         {"/applicationurls"},
                         [&](int n) {
                             return Answer()
                                 .Json(discoverytest::Answer(app, "1", {{"QEL_Policy", url(n)}}))
                                 .ETag(kTag);
                         },
                         [&](int n) {
                             CTvServiceDiscovery client(discoverytest::W(app), false, false);
                             std::vector<std::wstring> urls;
                             return client.GetServersForService(L"QEL_Policy", urls) && urls.size() == 1 &&
                                    urls[0].find(discoverytest::W(host(n))) != std::wstring::npos;
                         },
                         [&](int n) {
                             SDRequest request;
                             request.application_id = discoverytest::W(app);
                             SDInfo answer;
                             SDServiceEntry entry;
                             return CTvServiceDiscoveryStore::Read(request, answer) &&
                                    answer.FindServiceEntry(L"QEL_Policy", entry) &&
                                    entry.primary_url.find(discoverytest::W(host(n))) != std::wstring::npos;
                         },
                         L"DELETE FROM tb_servicediscovery WHERE appid=?",
                         L"UPDATE tb_servicediscovery SET ttl='0' WHERE appid=?",
                         {{"answer not JSON", L"UPDATE tb_servicediscovery SET sdjson='[{\"application_id\"' WHERE appid=?"},
                          {"answer empty", L"UPDATE tb_servicediscovery SET sdjson='' WHERE appid=?"},
                          {"answer of no application", L"UPDATE tb_servicediscovery SET sdjson='[]' WHERE appid=?"}},
                         [&] {
                             CTvDbRowCache::ServiceDiscoveryCache().Remove(Constants::TB_SERVICEDISCOVERY,
                                                                           discoverytest::W(app));
                         }};
        Run(discovery, discoverytest::W(app));
    }

    storagetest::TempFolder folder{L"copies-policy"};
    storagetest::ActiveConfig config{folder.Path()};
    policytest::FakeDispatcher dispatcher;
    policytest::FakeUrlLookup lookup;
    auto& c = config.Config();
    c.m_osName = L"Windows";
    c.m_osVersion = L"10.0";
    c.m_locale = L"en-US";
    c.m_deviceType = L"pc";
    // The configuration gets plain pointers, so both fakes have to exist for as long as the
    // clients run.
    c.m_pEventDispatcher = &dispatcher;
    c.m_pServiceUrlLookup = &lookup;
    lookup.Set(L"QEL_Policy", {sim.HttpsUrl(L"/")});
    lookup.Set(L"QEL_Policy_Orch", {sim.HttpsUrl(L"/")});
    lookup.Set(L"QEL_Custom_Policy", {sim.HttpsUrl(L"/")});

    // One id serves both remaining clients, whose copies lie in different tables, so the SQL of
    // one leaves the other's rows alone.
    const std::wstring app = stringutils::NewGuidString();
    const auto policyText = [](int n) { return policytest::PolicyText(L"P" + std::to_wstring(n)); };
    Client policy{"policy",
                  {"/Policy/GetConfig"},
                  [&](int n) { return Answer().Body(policytest::Utf8(policyText(n))).ETag(kTag); },
                  [&](int n) {
                      std::wstring text;
                      return TvPolicyClientV2(false, false).GetRawPolicy(app, text, cacheServer) &&
                             text == policyText(n);
                  },
                  [&](int n) {
                      CTvQELDatabase db;
                      std::vector<std::wstring> row;
                      return db.OpenV2(L"core.db", false, true, L"", false, true) &&
                             db.QueryRow(L"SELECT config FROM tb_policy WHERE appid=?", {app}, row) &&
                             row.size() == 1 && row[0] == policyText(n);
                  },
                  L"DELETE FROM tb_policy WHERE appid=?",
                  L"UPDATE tb_policy SET LastRetrievalTime='0' WHERE appid=?",
                  {{"policy not JSON", L"UPDATE tb_policy SET config='{\"policy_id\":' WHERE appid=?"},
                   {"policy empty", L"UPDATE tb_policy SET config='' WHERE appid=?"},
                   {"no policy document", L"UPDATE tb_policy SET config='[1,2]' WHERE appid=?"}},
                  [&] { CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, app); }};
    Run(policy, app);

    // This text is not JSON, so for the config column only emptiness counts as damage; the JSON
    // damage goes to the information column.
    const auto customText = [](int n) { return L"CUSTOM-" + std::to_wstring(n); };
    // A copy here has two parts, the text and the information taken from the response headers, and
    // each is damaged with the other left intact. The last function is empty because the test
    // drops no cached rows for this client.
    Client custom{"custom policy",
                  {"/Policy/GetCustomConfig"},
                  [&](int n) {
                      return Answer().Body(policytest::Utf8(customText(n))).ETag(kTag).Header("QEL-Kind", "k");
                  },
                  [&](int n) {
                      std::wstring text, info;
                      return TvCustomPolicyClient(false, false).GetRawPolicy(app, L"Cat", text, info) &&
                             text == customText(n) && info.find(L"qel-kind") != std::wstring::npos;
                  },
                  [&](int n) {
                      CTvQELDatabase db;
                      std::vector<std::wstring> row;
                      return db.OpenV2(L"core.db", false, true, L"", false, true) &&
                             db.QueryRow(L"SELECT config, respAdditionalInfo FROM tb_custompolicy WHERE appid=? AND "
                                         L"category='Cat'",
                                         {app}, row) &&
                             row.size() == 2 && row[0] == customText(n) && !row[1].empty();
                  },
                  L"DELETE FROM tb_custompolicy WHERE appid=?",
                  L"UPDATE tb_custompolicy SET ttl='0' WHERE appid=?",
                  {{"policy empty", L"UPDATE tb_custompolicy SET config='' WHERE appid=?"},
                   {"information not JSON", L"UPDATE tb_custompolicy SET respAdditionalInfo='{\"qel-' WHERE appid=?"},
                   {"information empty", L"UPDATE tb_custompolicy SET respAdditionalInfo='' WHERE appid=?"}},
                  [] {}};
    Run(custom, app);
}
