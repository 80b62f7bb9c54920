// The basic-enrollment client against the cloud simulator: the state table, nonce rotation, the
// answers that count, URL fall-through, offline ids and their registration, device-id changes, and
// what reaches the log file and the analytics pipeline.
#include "enrollment/BasicEnroll_client.h"

#include "CloudSim.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "service/src/enrollment/EnrollmentTestSupport.h"
#include "storage/TvQELDatabase.h"
#include "web/TvWinProxyRetriever.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace Torvan::TVQEL;
using BasicEnrollment::WebClient;
using cloudsim::Answer;

namespace {

// The one application id in these tests for which a client makes an offline id; the other ids
// tried below, the empty one included, are refused one.
constexpr const wchar_t* kOfflineApp = L"a053060c-3a34-11e4-8a01-005056b7244f";

// Unix seconds one day ahead, as the bare number that goes unquoted into a JSON answer. Past()
// gives ten seconds ago as a wide string for Store(), so an identity stored with it is already due
// for renewal.
std::string Future() { return std::to_string(static_cast<long long>(std::time(nullptr)) + 86400); }
std::wstring Past() { return std::to_wstring(static_cast<long long>(std::time(nullptr)) - 10); }

// A client id of the form the server issues, told apart by its first characters.
std::string FormId(const std::string& tag) { return tag + std::string(32 - tag.size(), '0') + "-0123456789EF"; }
// The wide form, for comparing with what the client stores. The id is 45 characters: FormId("NEW")
// is NEW, 29 zeros and the 13-character tail. A tag may have at most 32 characters, because the
// padding length is an unsigned subtraction.
std::wstring WFormId(const std::string& tag) { return stringutils::FromUtf8(FormId(tag)); }

// All three values go into the JSON text unescaped. That lets a test pass a ttl that is a quoted
// string or negative, or put JSON escapes such as \\r\\n into an id, which the client's parser
// then turns into real control characters.
Answer Enrolled(const std::string& id, const std::string& nonce, const std::string& ttl = Future()) {
    return Answer().Json("{\"client_id\":\"" + id + "\",\"nonce\":\"" + nonce + "\",\"ttl\":" + ttl + "}");
}

// A refusal in the server's shape: the HTTP status together with a JSON error code, which the
// client reads for its own decisions (CE_1013) and reports as the error's codeText.
Answer Failure(int status, const std::string& code) {
    return Answer().Status(status).Json("{\"ErrorCode\":\"" + code + "\",\"ErrorDesc\":\"refused\"}");
}

// Every test gets a new fixture object, and with it its own environment and simulator. A test
// prepares the stored identity and the simulator's answers, runs a client, then checks the
// requests sent, the rows kept and the side effects recorded by the fakes in env.
class BasicEnrollTest : public ::testing::Test {
protected:
    // A failed start ends SetUp with a fatal failure, and the test body is then skipped. The
    // single discovery URL is the simulator's root; the client appends /SyncClientId or
    // /RegisterOffline to whatever URL the lookup returns.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        env.lookup.urls = {sim.HttpsUrl(L"")};
    }

    // Writes an identity directly, without the checks an answer from the server goes through, so
    // short ids such as A are accepted here. The enrollment time is a fixed moment in the past. A
    // failed save marks the test as failed but returns only from this helper.
    static void Store(const std::wstring& id, const std::wstring& nonce, const std::wstring& ttl,
                      const std::wstring& status) {
        DeviceInfo info{id, nonce, ttl, L"1700000000", status};
        ASSERT_TRUE(info.Save());
    }
    // The result of Load is ignored on purpose of the callers: with no stored row the fields stay
    // empty, which tests check through deviceid.empty(). Load can answer from the row cache, so a
    // test that changes the table by SQL removes the cached row first.
    static DeviceInfo Stored() {
        DeviceInfo info;
        info.Load();
        return info;
    }
    // The JSON bodies the simulator received on a path, in order.
    std::vector<std::map<std::wstring, std::wstring>> Bodies(const std::string& path) {
        std::vector<std::map<std::wstring, std::wstring>> bodies;
        for (const auto& r : sim.Requests())
            if (r.path == path) {
                // The parse result is not checked. A body without an expected key shows up in the
                // test as the exception thrown by at().
                std::map<std::wstring, std::wstring> body;
                jsonutils::ParseToMap(stringutils::FromUtf8(r.body), body);
                bodies.push_back(body);
            }
        return bodies;
    }
    // Includes requests on every path in the order received, so comparing the whole list also
    // proves that no extra request was sent.
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const auto& r : sim.Requests()) paths.push_back(r.path);
        return paths;
    }
    // Counts the rows in the database file itself and not through DeviceNonceStore. The -1 for a
    // file that cannot be opened keeps such a failure from passing as an expected count of 0.
    long long NonceRows() {
        CTvDatabase db;
        if (!storagetest::OpenPlain(db, env.Folder().File(L"core.db"))) return -1;
        return storagetest::CountRows(db, L"tb_devicenonceinfo");
    }
    void Route(const std::string& path, const std::vector<Answer>& answers) { ASSERT_TRUE(sim.Route(path, answers)); }
    // Sets the simulator's own state for basic enrollment instead of replacing its answer on a
    // path. The value is raw JSON, and an empty reply means the command failed.
    void Switch(const std::string& json) {
        ASSERT_NE(sim.Command("{\"cmd\":\"state\",\"key\":\"basicenroll\",\"value\":" + json + "}"), "");
    }

    // Declared before the simulator, so it is built first and destroyed last: the simulator is
    // gone before the environment is taken down.
    enrolltest::EnrollmentEnvironment env;
    cloudsim::Simulator sim;
};

}  // namespace

TEST_F(BasicEnrollTest, CacheOnlyClientsAnswerFromTheStoreAndSendNothing) {
    DeviceInfo info;
    EXPECT_FALSE(WebClient(L"", true, false).GetEnrollInfo(info));
    // A ttl of 0 would make an ordinary client renew. The cache-only client returns the id all the
    // same and does not even ask for a discovery URL.
    Store(L"A", L"N", L"0", L"enrolled");
    std::wstring id;
    EXPECT_TRUE(WebClient(L"", true, false).GetDeviceId(id));
    EXPECT_EQ(id, L"A");
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_TRUE(env.lookup.asked.empty());
}

TEST_F(BasicEnrollTest, WithoutADiscoveryUrlNothingIsAnsweredEvenFromTheStore) {
    // The stored identity is fresh and would need no exchange, so the refusals below come from the
    // missing URL alone: first an empty list from the lookup, then no lookup object at all.
    Store(L"A", L"N", stringutils::FromUtf8(Future()), L"enrolled");
    env.lookup.urls.clear();
    DeviceInfo info;
    EXPECT_FALSE(WebClient(L"", false, false).GetEnrollInfo(info));
    env.Config().m_pServiceUrlLookup = nullptr;
    EXPECT_FALSE(WebClient(L"", false, false).GetEnrollInfo(info));
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(BasicEnrollTest, FirstEnrollmentStoresTheServersIdentity) {
    // No route is set, so the simulator's built-in enrollment answers and issues the identity.
    WebClient client(L"", false, false);
    DeviceInfo info;
    ASSERT_TRUE(client.GetEnrollInfo(info));
    const auto bodies = Bodies("/SyncClientId");
    ASSERT_EQ(bodies.size(), 1u);
    // A device without an identity has no id and no earlier nonce to present; it sends only its
    // proposal for the next one.
    EXPECT_EQ(bodies[0].at(L"client_id"), L"");
    EXPECT_EQ(bodies[0].at(L"prev_nonce"), L"");
    EXPECT_EQ(bodies[0].at(L"next_nonce").size(), 36u);

    const DeviceInfo stored = Stored();
    EXPECT_EQ(stored.deviceid, info.deviceid);
    EXPECT_EQ(stored.enrollstatus, L"enrolled");
    EXPECT_FALSE(stored.IsExpired());
    // The minute of tolerance covers the time the exchange takes.
    EXPECT_LE(std::abs(stored.GetLastEnrollmentTime() - static_cast<long long>(std::time(nullptr))), 60);
    EXPECT_EQ(env.store.m_values.at(L"clid"), info.deviceid);
    // Once an exchange is answered, no proposal may stay behind, or the next renewal would present
    // it as an unanswered one.
    EXPECT_EQ(NonceRows(), 0);
    // Going from no identity to the first one is not a device-id change, so no callback task is
    // scheduled.
    EXPECT_TRUE(env.scheduler.tasks.empty());
    EXPECT_EQ(env.scheduler.wakeups, 1) << "tasks waiting for an identity are looked at again";
    EXPECT_EQ(env.lookup.asked, std::vector<std::wstring>{std::wstring(Constants::CoreAppId) +
                                                          L"|QEL_Basic_Enroll|01|unknown"});
    EXPECT_EQ(env.policy.asked, std::vector<std::wstring>{std::wstring(Constants::CoreAppId) + L"|3"});

    // A fresh identity needs no exchange.
    ASSERT_TRUE(sim.Clear());
    // A second client object finds the identity in the store. The wake-up count stays at 1,
    // because only an exchange that brings an identity wakes the waiting tasks.
    EXPECT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(env.scheduler.wakeups, 1);
}

// Each proposal left in the store belongs to a renewal whose answer never arrived. The server may
// have moved to any of them, so the request lists the stored nonce first and then the proposals in
// the order they were made.
TEST_F(BasicEnrollTest, RenewalPresentsTheNonceWithItsUnansweredProposals) {
    Store(L"A", L"N1", Past(), L"enrolled");
    ASSERT_TRUE(DeviceNonceStore::Add(L"N1", L"P1"));
    ASSERT_TRUE(DeviceNonceStore::Add(L"N1", L"P2"));
    Route("/SyncClientId", {Failure(500, "SE_500")});
    WebClient client(L"", false, false);
    DeviceInfo info;
    // A failed renewal keeps the stored identity.
    EXPECT_TRUE(client.GetEnrollInfo(info));
    EXPECT_EQ(info.deviceid, L"A");
    const auto bodies = Bodies("/SyncClientId");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at(L"client_id"), L"A");
    EXPECT_EQ(bodies[0].at(L"prev_nonce"), L"N1,P1,P2");
    std::vector<std::wstring> proposals;
    ASSERT_TRUE(DeviceNonceStore::GetByTempId(L"N1", proposals));
    // The new proposal is stored as well and survives the failed exchange, so the next renewal
    // would present N1, P1, P2 and this one.
    EXPECT_EQ(proposals, (std::vector<std::wstring>{L"P1", L"P2", bodies[0].at(L"next_nonce")}));
    CTvErrorInfo error;
    // The call succeeds with the old identity, yet the failed exchange remains readable on the
    // client, tagged with the id the device held at the time.
    ASSERT_TRUE(client.GetLastError(error));
    std::wstring lastSeen;
    EXPECT_TRUE(error.GetParam(kErrorParamLastSeenDeviceId, lastSeen));
    EXPECT_EQ(lastSeen, L"A");
}

TEST_F(BasicEnrollTest, TheNonceListStopsGrowingAtTheLimit) {
    struct Case {
        int max;
        int proposals;
        const wchar_t* prev;
        const wchar_t* next;
    };
    // The limit counts the stored nonce T too. With 10 and nine proposals the list is exactly
    // full, so P9 is proposed again instead of a new nonce. With 4 and five proposals there are
    // six entries: T and P1 stay, and the last two, P4 and P5, fill the rest. With a limit of 1
    // only T fits, so T is also what is proposed.
    const Case cases[] = {
        {10, 9, L"T,P1,P2,P3,P4,P5,P6,P7,P8,P9", L"P9"},
        {4, 5, L"T,P1,P4,P5", L"P5"},
        {4, 3, L"T,P1,P2,P3", L"P3"},
        {1, 0, L"T", L"T"},
    };
    for (const auto& c : cases) {
        // All cases use the same nonce T, so proposals left from one case would lengthen the list
        // of the next.
        ASSERT_TRUE(DeviceNonceStore::DeleteAll());
        for (int i = 1; i <= c.proposals; ++i) DeviceNonceStore::Add(L"T", L"P" + std::to_wstring(i));
        WebClient client(L"", false, false);
        client.SetMaxNonceCount(c.max);
        EnrollRequest request;
        client.FillNonceInfo(DeviceInfo{L"A", L"T", L"0", L"0", L"enrolled"}, request);
        EXPECT_EQ(request.prev_nonce, c.prev) << c.max;
        EXPECT_EQ(request.next_nonce, c.next) << c.max;
        // No row is added when the list is full, and none is removed: P2 and P3 in the second case
        // are left out of the request but stay in the table.
        EXPECT_EQ(NonceRows(), c.proposals) << c.max;
    }
    // Below the limit a new proposal is made and kept.
    ASSERT_TRUE(DeviceNonceStore::DeleteAll());
    WebClient client(L"", false, false);
    EnrollRequest request;
    client.FillNonceInfo(DeviceInfo{L"A", L"T", L"0", L"0", L"enrolled"}, request);
    EXPECT_EQ(request.prev_nonce, L"T");
    EXPECT_EQ(request.next_nonce.size(), 36u);
    EXPECT_EQ(NonceRows(), 1);
}

// The same six entries as in the direct case with a limit of 4, but here the limit comes from the
// policy during a whole enrollment, and the result is read from the request that was sent.
TEST_F(BasicEnrollTest, ThePolicyLimitApplies) {
    env.policy.settings.maxnonce_count = 4;
    Store(L"A", L"T", Past(), L"enrolled");
    for (int i = 1; i <= 5; ++i) DeviceNonceStore::Add(L"T", L"P" + std::to_wstring(i));
    Route("/SyncClientId", {Failure(500, "SE_500")});
    WebClient client(L"", false, false);
    DeviceInfo info;
    client.GetEnrollInfo(info);
    EXPECT_EQ(client.MaxNonceCount(), 4);
    const auto bodies = Bodies("/SyncClientId");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at(L"prev_nonce"), L"T,P1,P4,P5");
    EXPECT_EQ(bodies[0].at(L"next_nonce"), L"P5");
}

// The policy's count is the cloud's number: above the limit it keeps and sends no more nonces than
// the limit, however many unanswered renewals came before.
TEST_F(BasicEnrollTest, ThePolicyCountIsBoundedByTheLimit) {
    struct Case {
        int policy;
        int kept;
    };
    // Two below the limit and the limit itself apply unchanged, one above is cut to the limit, and
    // so is the largest 32-bit integer, which any arithmetic on the raw value could overflow. A
    // negative count falls back to the default instead of being cut to a bound.
    const Case cases[] = {
        {BasicEnrollment::kMaxNonceCountLimit - 2, BasicEnrollment::kMaxNonceCountLimit - 2},
        {BasicEnrollment::kMaxNonceCountLimit, BasicEnrollment::kMaxNonceCountLimit},
        {BasicEnrollment::kMaxNonceCountLimit + 1, BasicEnrollment::kMaxNonceCountLimit},
        {2147483647, BasicEnrollment::kMaxNonceCountLimit},
        {-5, BasicEnrollment::kDefaultMaxNonceCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        // Empties the request record, so that Bodies returns only this case's single request.
        sim.Clear();
        ASSERT_TRUE(DeviceNonceStore::DeleteAll());
        env.policy.settings.maxnonce_count = c.policy;
        Store(L"A", L"T", Past(), L"enrolled");
        // More proposals than any limit: each one an unanswered renewal.
        for (int i = 1; i <= BasicEnrollment::kMaxNonceCountLimit + 20; ++i) DeviceNonceStore::Add(L"T", L"P" + std::to_wstring(i));
        Route("/SyncClientId", {Failure(500, "SE_500")});
        WebClient client(L"", false, false);
        DeviceInfo info;
        client.GetEnrollInfo(info);
        EXPECT_EQ(client.MaxNonceCount(), c.kept);
        const auto bodies = Bodies("/SyncClientId");
        ASSERT_EQ(bodies.size(), 1u);
        // The stored nonce T is one of the entries counted, so a kept count of n means T and n - 1
        // proposals.
        const auto sent = stringutils::Split(bodies[0].at(L"prev_nonce"), L',');
        EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.kept));
        EXPECT_EQ(NonceRows(), BasicEnrollment::kMaxNonceCountLimit + 20) << "a full list grows no more";
    }
}

// Runs one call for each kind of stored identity and checks the exact requests and the identity
// left afterwards. Status and ttl together choose the path: offline goes to registration, an
// expired or zero ttl to renewal, and a fresh identity to neither.
TEST_F(BasicEnrollTest, EachStoredStateTakesItsPath) {
    // Has the 45-character form of an issued id, so the server's answer can return the same id
    // without it being refused.
    const std::wstring offlineId = L"AB" + std::wstring(30, L'0') + L"-1234567890AB";
    const std::wstring a = WFormId("A"), fresh = WFormId("NEW");
    // An empty sync or registration list means that the request is not expected. The idAfter
    // pointers refer to the strings declared above, which must outlive the table.
    struct Case {
        const char* name;
        std::wstring id, ttl, status;
        std::vector<Answer> sync, registration;
        std::vector<std::string> paths;
        const wchar_t* statusAfter;
        const wchar_t* idAfter;
    };
    // In the CE_1013 case one call makes two requests: the renewal is refused with that code, and
    // the client goes on to register the id it has. The code is written in lower case there, so it
    // is matched without regard to case. Other refusals, CE_1002 on renewal and CE_1014 on
    // registration, end the exchange and leave id and status as they were.
    const Case cases[] = {
        {"empty", L"", L"", L"", {Enrolled(FormId("NEW"), "N2")}, {}, {"/SyncClientId"}, L"enrolled", fresh.c_str()},
        {"fresh", a, stringutils::FromUtf8(Future()), L"enrolled", {}, {}, {}, L"enrolled", a.c_str()},
        {"expired", a, Past(), L"enrolled", {Enrolled(FormId("A"), "N2")}, {}, {"/SyncClientId"}, L"enrolled", a.c_str()},
        {"registered, ttl 0", a, L"0", L"registered", {Enrolled(FormId("A"), "N2")}, {}, {"/SyncClientId"},
         L"enrolled", a.c_str()},
        {"offline", offlineId, L"0", L"offline", {}, {Enrolled(stringutils::ToUtf8(offlineId), "N2")},
         {"/RegisterOffline"}, L"registered", offlineId.c_str()},
        {"CE_1013", offlineId, Past(), L"enrolled", {Failure(400, "ce_1013")},
         {Enrolled(stringutils::ToUtf8(offlineId), "N2")}, {"/SyncClientId", "/RegisterOffline"}, L"registered",
         offlineId.c_str()},
        {"failed renewal", a, Past(), L"enrolled", {Failure(401, "CE_1002")}, {}, {"/SyncClientId"},
         L"enrolled", a.c_str()},
        {"failed registration", offlineId, L"0", L"offline", {}, {Failure(400, "CE_1014")}, {"/RegisterOffline"},
         L"offline", offlineId.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The DELETE below bypasses the row cache. With the cached row left in place, a case could
        // still see the identity of the one before it.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        {
            CTvQELDatabase db;
            ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
            ASSERT_TRUE(db.Execute(L"DELETE FROM tb_deviceinfo"));
        }
        if (!c.id.empty()) Store(c.id, L"N1", c.ttl, c.status);
        ASSERT_TRUE(sim.Clear());
        // A request the case does not expect gets a 500, which cannot change the identity; the
        // comparison of paths then reports it.
        sim.Route("/SyncClientId", c.sync.empty() ? std::vector<Answer>{Failure(500, "unexpected")} : c.sync);
        sim.Route("/RegisterOffline",
                  c.registration.empty() ? std::vector<Answer>{Failure(500, "unexpected")} : c.registration);
        DeviceInfo info;
        // True in the failing cases as well: a device that holds an identity still answers with
        // it.
        EXPECT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
        EXPECT_EQ(Paths(), c.paths);
        const DeviceInfo stored = Stored();
        EXPECT_EQ(stored.enrollstatus, c.statusAfter);
        EXPECT_EQ(stored.deviceid, c.idAfter);
        EXPECT_EQ(info.deviceid, c.idAfter);
    }
}

TEST_F(BasicEnrollTest, AnAnswerThatDoesNotCountSendsTheClientToTheNextUrl) {
    // In order: a ttl that is not a number, a negative one, zero, a missing nonce, an id of the
    // wrong form, a nonce with a comma, cut-off JSON and an HTTP failure. The comma matters
    // because it separates the entries of prev_nonce, where N1,N2 would read as two nonces.
    const std::vector<Answer> spoiled = {
        Enrolled(FormId("X"), "N", "\"12a4\""),
        Enrolled(FormId("X"), "N", "-5"),
        Enrolled(FormId("X"), "N", "0"),
        Answer().Json("{\"client_id\":\"" + FormId("X") + "\",\"ttl\":" + Future() + "}"),
        Enrolled("X", "N"),
        Enrolled(FormId("X"), "N1,N2"),
        Answer().Body("{\"client_id\":"),
        Failure(503, "SE_503"),
    };
    // The path prefix shows in the recorded requests which of the two URLs was tried.
    env.lookup.urls = {sim.HttpsUrl(L"/first"), sim.HttpsUrl(L"/second")};
    for (std::size_t i = 0; i < spoiled.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sim.Clear());
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        {
            CTvQELDatabase db;
            ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
            ASSERT_TRUE(db.Execute(L"DELETE FROM tb_deviceinfo"));
        }
        sim.Route("/first/SyncClientId", spoiled[i]);
        sim.Route("/second/SyncClientId", Enrolled(FormId("GOOD"), "N"));
        WebClient client(L"", false, false);
        DeviceInfo info;
        ASSERT_TRUE(client.GetEnrollInfo(info));
        EXPECT_EQ(info.deviceid, WFormId("GOOD"));
        // Exactly one request to each URL: an answer that does not count is not asked for again at
        // the same place.
        EXPECT_EQ(Paths(), (std::vector<std::string>{"/first/SyncClientId", "/second/SyncClientId"}));
        // The answer that counted leaves no error behind.
        CTvErrorInfo error;
        EXPECT_FALSE(client.GetLastError(error));
    }
}

TEST_F(BasicEnrollTest, AnIdentityOfAnotherFormIsAFailedEnrollmentAndNothingOfItIsStored) {
    // The first id is ten megabytes long. The next three hold a line break, a NUL and a line
    // separator, and once decoded they have the right 45 characters (30 + 2 + 13 or 31 + 1 + 13),
    // so a check of the length alone would accept them. The last has a good id and a line break in
    // its nonce.
    const std::vector<Answer> hostile = {
        Enrolled(std::string(10 * 1024 * 1024, 'A'), "N2"),
        Enrolled("0123456789ABCDEF0123456789ABCD\\r\\n-0123456789AB", "N2"),
        Enrolled("0123456789ABCDEF0123456789ABCDE\\u0000-0123456789AB", "N2"),
        Enrolled("0123456789ABCDEF0123456789ABCDE\\u2028-0123456789AB", "N2"),
        Enrolled(FormId("OK"), "N2\\r\\nX-Injected: 1"),
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        storagetest::LogCapture log;
        // First enrollment: no identity comes of it.
        {
            CTvQELDatabase db;
            ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
            ASSERT_TRUE(db.Execute(L"DELETE FROM tb_deviceinfo"));
        }
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        // Removes what an earlier round may have published, so the absence of clid checked below
        // belongs to this answer.
        env.store.m_values.clear();
        Route("/SyncClientId", {hostile[i]});
        DeviceInfo info;
        EXPECT_FALSE(WebClient(L"", false, false).GetEnrollInfo(info));
        EXPECT_TRUE(Stored().deviceid.empty());
        EXPECT_EQ(env.store.m_values.count(L"clid"), 0u);

        // Renewal: the stored identity stays, and no device-id change is signalled.
        Store(WFormId("A"), L"N1", Past(), L"enrolled");
        Route("/SyncClientId", {hostile[i]});
        EXPECT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
        EXPECT_EQ(Stored().deviceid, WFormId("A"));
        // The nonce is checked apart from the id, because the last answer's id is well formed and
        // only its nonce is refused.
        EXPECT_EQ(Stored().tempid, L"N1");
        EXPECT_TRUE(env.scheduler.tasks.empty());
        EXPECT_EQ(env.store.m_values.count(L"clid"), 0u);

        const std::string text = log.Text();
        // The refusal must be logged, but without the refused value. The size bound catches the
        // ten-megabyte id in any spelling, the run of A characters catches a long piece of it, and
        // X-Injected catches the nonce's second line.
        EXPECT_NE(text.find("refused: "), std::string::npos) << text.substr(0, 4096);
        EXPECT_LT(text.size(), 256u * 1024);
        EXPECT_EQ(text.find("AAAAAAAAAAAAAAAA"), std::string::npos);
        EXPECT_EQ(text.find("X-Injected"), std::string::npos);
    }
}

TEST_F(BasicEnrollTest, ATtlGivenAsDigitsCountsLikeANumber) {
    // Here the ttl arrives as a JSON string of digits and is accepted, unlike the string 12a4
    // above.
    Switch("{\"answer\":\"ttl_digits\"}");
    DeviceInfo info;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
    EXPECT_FALSE(Stored().IsExpired());
}

TEST_F(BasicEnrollTest, ANetworkErrorOnTheFirstUrlFallsThroughToTheSecond) {
    // The first address is port 1 on the local machine, where no server is expected, so the
    // connection itself fails before any HTTP status exists.
    env.lookup.urls = {L"https://127.0.0.1:1", sim.HttpsUrl(L"")};
    WebClient client(L"", false, false);
    DeviceInfo info;
    ASSERT_TRUE(client.GetEnrollInfo(info));
    CTvErrorInfo error;
    EXPECT_FALSE(client.GetLastError(error));

    // Both failing: the last error is the second URL's.
    Store(info.deviceid, info.tempid, Past(), L"enrolled");
    Route("/SyncClientId", {Failure(502, "SE_502")});
    WebClient again(L"", false, false);
    // The stored identity makes the call succeed, while the error kept is the HTTP 502 and not the
    // connection failure that came before it.
    EXPECT_TRUE(again.GetEnrollInfo(info));
    ASSERT_TRUE(again.GetLastError(error));
    EXPECT_EQ(error.category, kErrorCategoryHttp);
    EXPECT_EQ(error.codeText, L"SE_502");
}

TEST_F(BasicEnrollTest, ARenewalWithAnotherIdIsADeviceIdChange) {
    storagetest::LogCapture log;
    // This id is 27 characters long and the new one 45, which are the lengths the log line below
    // prints after the first four characters of each.
    const std::wstring oldId = L"OLDIDENTITY0000000000000001";
    Store(oldId, L"N1", Past(), L"registered");
    env.properties.values[L"flip_count"] = L"7";
    const std::wstring newId = L"NEWIDENTITY000000000000000000002-000000000002";
    Route("/SyncClientId", {Enrolled(stringutils::ToUtf8(newId), "N2")});
    DeviceInfo info;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
    EXPECT_EQ(info.deviceid, newId);
    ASSERT_EQ(env.scheduler.tasks.size(), 1u);
    EXPECT_EQ(env.scheduler.tasks[0].first, 1);
    EXPECT_EQ(env.scheduler.tasks[0].second->GetName(), L"DeviceCallbackTask");
    // The counter continues from the stored 7. It and the published clid change in the same call
    // that schedules the callback task.
    EXPECT_EQ(env.properties.values.at(L"flip_count"), L"8");
    EXPECT_EQ(env.store.m_values.at(L"clid"), newId);

    // The log file names the ids by prefix only; the analytics pipeline gets them whole.
    const std::string text = log.Text();
    EXPECT_NE(text.find("device id flipped old:OLDI...(27) isoffline:1 new:NEWI...(45)"), std::string::npos) << text;
    EXPECT_EQ(text.find("OLDIDENTITY0000000000000001"), std::string::npos);
    EXPECT_EQ(text.find(stringutils::ToUtf8(newId)), std::string::npos);
    // The new nonce must not reach the log in any line, not only in the one about the change.
    EXPECT_EQ(text.find("N2"), std::string::npos);
    bool whole = false;
    for (const auto& m : env.analytics.messages)
        whole |= m.find(L"device id flipped old:OLDIDENTITY0000000000000001 isoffline:1 "
                        L"new:" + newId) != std::wstring::npos;
    EXPECT_TRUE(whole);
}

// Without a scheduler there is no callback task to hand over, but the change is still counted. A
// missing counter starts from zero, so the first change gives 1.
TEST_F(BasicEnrollTest, TheFirstChangeCountsOneAndNoSchedulerStillCounts) {
    env.Config().m_pTaskScheduler = nullptr;
    WebClient client(L"", false, false);
    client.HandleDeviceIdFlip(L"A", L"B");
    EXPECT_EQ(env.properties.values.at(L"flip_count"), L"1");
    client.HandleDeviceIdFlip(L"B", L"C");
    EXPECT_EQ(env.properties.values.at(L"flip_count"), L"2");
}

TEST_F(BasicEnrollTest, AnAnswerThatCannotBeStoredFailsTheSyncAndKeepsTheIdentity) {
    Store(L"A", L"N1", Past(), L"enrolled");
    Stored();  // the row is now in the cache, which the client reads
    {
        // Dropping the table makes the save fail, while the cached row still lets the client see
        // the device as A.
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(L"DROP TABLE tb_deviceinfo"));
    }
    Route("/SyncClientId", {Enrolled(FormId("B"), "N2")});
    WebClient client(L"", false, false);
    DeviceInfo info = Stored();
    // Calls the sync step directly to see its own result. The caller's info must keep A and N1,
    // and although B is a different id, neither clid nor a callback task may appear, since these
    // follow only a successful store.
    EXPECT_FALSE(client.HandleBasicSync(info));
    EXPECT_EQ(info.deviceid, L"A");
    EXPECT_EQ(info.tempid, L"N1");
    EXPECT_EQ(env.store.m_values.count(L"clid"), 0u);
    EXPECT_TRUE(env.scheduler.tasks.empty());
}

// The server rotates the nonce on every renewal: an answer whose store was refused (the file
// locked) is kept and stored by the next call, so the device still holds the one nonce the server
// accepts, and its next renewal succeeds.
TEST_F(BasicEnrollTest, AnAnswerWhoseStoreWasRefusedIsStoredByTheNextCall) {
    // The first enrollment uses the simulator's built-in server, which remembers the nonce it
    // issued; the last renewal in this test depends on that.
    DeviceInfo first;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(first));
    Store(first.deviceid, first.tempid, Past(), L"enrolled");
    // The trigger aborts each insert into the identity table while reads still work, which
    // imitates a file that refuses writes. Dropping it ends the condition.
    const auto refuse = [&](bool on) {
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(on ? L"CREATE TRIGGER refuse BEFORE INSERT ON tb_deviceinfo "
                                    L"BEGIN SELECT RAISE(ABORT, 'locked'); END"
                                  : L"DROP TRIGGER refuse"));
    };
    refuse(true);
    DeviceInfo renewed;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(renewed));
    EXPECT_EQ(renewed.deviceid, first.deviceid);
    EXPECT_NE(renewed.tempid, first.tempid) << "the call answers with the identity the server now knows";
    // Without this the check could be answered from the cache and would say nothing about the
    // table.
    CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
    EXPECT_EQ(Stored().tempid, first.tempid) << "what was stored stays whole";

    refuse(false);
    ASSERT_TRUE(sim.Clear());
    DeviceInfo next;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(next));
    EXPECT_TRUE(sim.Requests().empty()) << "the kept answer is stored, not asked for again";
    EXPECT_EQ(next.tempid, renewed.tempid);
    CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
    EXPECT_EQ(Stored().tempid, renewed.tempid);
    EXPECT_FALSE(Stored().IsExpired());

    // The server takes the device's next renewal: the nonce it holds is the current one.
    Store(first.deviceid, renewed.tempid, Past(), L"enrolled");
    // Only the ttl was set back above; the nonce is the one from the kept answer. A different
    // nonce afterwards shows that the server accepted it and rotated again.
    DeviceInfo later;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(later));
    EXPECT_NE(later.tempid, renewed.tempid);
    EXPECT_FALSE(Stored().IsExpired()) << "renewed, not refused with CE_1002";
}

// A renewal whose new nonce proposal cannot be kept (the file locked) is not sent: the server
// would move to a nonce the device forgot. The next call sends it.
TEST_F(BasicEnrollTest, ARenewalWhoseProposalCannotBeKeptIsNotSent) {
    Store(WFormId("A"), L"N1", Past(), L"enrolled");
    Route("/SyncClientId", {Enrolled(FormId("A"), "N2")});
    // This trigger blocks only the table of proposals. The identity table stays writable, so the
    // missing request is due to the proposal alone.
    const auto refuse = [&](bool on) {
        CTvQELDatabase db;
        ASSERT_TRUE(db.OpenV2(L"core.db", false, true, L"", false, true));
        ASSERT_TRUE(db.Execute(on ? L"CREATE TRIGGER refuse BEFORE INSERT ON tb_devicenonceinfo "
                                    L"BEGIN SELECT RAISE(ABORT, 'locked'); END"
                                  : L"DROP TRIGGER refuse"));
    };
    refuse(true);
    DeviceInfo info;
    EXPECT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info)) << "the stored identity still answers";
    EXPECT_EQ(info.tempid, L"N1");
    EXPECT_TRUE(Bodies("/SyncClientId").empty()) << "nothing proposes a nonce the device would forget";
    refuse(false);
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
    // The record was not cleared between the two calls, so the single request is the second
    // call's.
    EXPECT_EQ(Bodies("/SyncClientId").size(), 1u);
    EXPECT_EQ(Stored().tempid, L"N2");
}

TEST_F(BasicEnrollTest, AnAllowedApplicationMakesAnOfflineIdAndRegistersItLater) {
    env.Config().m_softwareId = L"sw-18";  // bucket 20, inside the default share
    Route("/SyncClientId", {Failure(500, "SE_500")});
    // Both conditions for an offline id hold here: the allowed application and a bucket inside the
    // share. The failed sync then leaves no server identity to use.
    WebClient client(kOfflineApp, false, true);
    DeviceInfo info;
    ASSERT_TRUE(client.GetEnrollInfo(info));
    EXPECT_TRUE(client.IsOfflineEnabled());
    EXPECT_EQ(info.deviceid.size(), 45u);
    DeviceInfo stored = Stored();
    EXPECT_EQ(stored.enrollstatus, L"offline");
    // With a ttl of 0 the offline id is never fresh, so the next call goes to the server. Until
    // the server has taken the id, it is not published as clid.
    EXPECT_EQ(stored.ttl, L"0");
    EXPECT_EQ(env.store.m_values.count(L"clid"), 0u);

    // Next time the id is registered with its tempid.
    ASSERT_TRUE(sim.Clear());
    DeviceInfo registered;
    // This client has no application id and no offline flag: registering depends on the stored
    // status, not on who made the id.
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(registered));
    const auto bodies = Bodies("/RegisterOffline");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at(L"client_id"), info.deviceid);
    // The tempid made with the offline id is offered as the next nonce, and prev_nonce is empty
    // because the server has not yet accepted any nonce for this id.
    EXPECT_EQ(bodies[0].at(L"next_nonce"), info.tempid);
    EXPECT_EQ(bodies[0].at(L"prev_nonce"), L"");
    EXPECT_EQ(Stored().enrollstatus, L"registered");
    EXPECT_EQ(registered.deviceid, info.deviceid);
    EXPECT_EQ(env.store.m_values.at(L"clid"), info.deviceid);
    // The server returned the same id, so registration is not a device-id change.
    EXPECT_TRUE(env.scheduler.tasks.empty());
    bool synced = false;
    for (const auto& m : env.analytics.messages)
        synced |= m.find(L"clientid status is synced.clientid=" + info.deviceid) != std::wstring::npos;
    EXPECT_TRUE(synced);
}

// The status becomes registered as with an unchanged id, but the server's id replaces the offline
// one, and that runs the same change handling as a renewal: one task and the counter from 7 to 8.
TEST_F(BasicEnrollTest, ARegistrationThatReturnsAnotherIdIsADeviceIdChange) {
    const std::wstring offlineId = L"CD" + std::wstring(30, L'1') + L"-1234567890CD";
    Store(offlineId, L"T1", L"0", L"offline");
    env.properties.values[L"flip_count"] = L"7";
    Route("/RegisterOffline", {Enrolled(FormId("SERVERID"), "N2")});
    DeviceInfo info;
    ASSERT_TRUE(WebClient(L"", false, false).GetEnrollInfo(info));
    EXPECT_EQ(info.deviceid, WFormId("SERVERID"));
    EXPECT_EQ(Stored().enrollstatus, L"registered");
    ASSERT_EQ(env.scheduler.tasks.size(), 1u);
    EXPECT_EQ(env.properties.values.at(L"flip_count"), L"8");
}

TEST_F(BasicEnrollTest, OtherApplicationsNeverMakeOfflineIds) {
    // The bucket is inside the share here, so the refusals in the loop are due to the application
    // id alone. The last client reverses this: allowed application, bucket outside.
    env.Config().m_softwareId = L"sw-18";
    Route("/SyncClientId", {Failure(500, "SE_500")});
    for (const wchar_t* app : {L"", L"e4924ad0-c513-11e3-be43-ef8523d0c858", L"some-other-app"}) {
        WebClient client(app, false, true);
        DeviceInfo info;
        EXPECT_FALSE(client.GetEnrollInfo(info));
        EXPECT_FALSE(client.IsOfflineEnabled());
    }
    env.Config().m_softwareId = L"sw-35";  // bucket 21, outside the default share
    WebClient throttled(kOfflineApp, false, true);
    DeviceInfo info;
    EXPECT_FALSE(throttled.GetEnrollInfo(info));
    EXPECT_TRUE(Stored().deviceid.empty());
}

TEST_F(BasicEnrollTest, ThreadsThatEnrollTogetherShareOneExchange) {
    // The first answer is slow, so the others wait on the enrollment mutex and then find it stored.
    Route("/SyncClientId", {Enrolled(FormId("SHARED"), "N1").DelayMs(1500), Enrolled(FormId("SECOND"), "N2")});
    // Sized before the threads start, so each thread writes to its own element and the references
    // stay valid.
    std::vector<std::wstring> ids(4);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id] { WebClient(L"", false, false).GetDeviceId(id); });
    for (auto& t : threads) t.join();
    // An id of SECOND would mean that a thread ran an exchange of its own after waiting, instead
    // of looking at the store again.
    for (const auto& id : ids) EXPECT_EQ(id, WFormId("SHARED"));
    EXPECT_EQ(Paths(), std::vector<std::string>{"/SyncClientId"});
}

// Stopping the web layer is for good; each case of this program runs in a process of its own.
TEST_F(BasicEnrollTest, AStopMeetingTheEnrollmentStoresNoIdentity) {
    // Set when the request reached the simulator, which proves that the stop met an exchange in
    // progress and not one that had yet to begin.
    bool arrived = false;
    DeviceInfo info;
    const bool enrolled = webtest::StopWhilePending(
        sim, "/SyncClientId", R"({"client_id":"LATE","nonce":"n","ttl":86400})",
        [&] { return WebClient(L"", false, false).GetEnrollInfo(info); }, arrived);
    EXPECT_TRUE(arrived);
    EXPECT_FALSE(enrolled);
    EXPECT_FALSE(WebClient(L"", false, false).GetEnrollInfo(info));  // refused outright now
    EXPECT_TRUE(Stored().deviceid.empty());
    EXPECT_EQ(env.store.m_values.count(L"clid"), 0u);
    // Still the one request from before the stop: the second call was refused without sending
    // anything.
    EXPECT_EQ(Bodies("/SyncClientId").size(), 1u);
}
