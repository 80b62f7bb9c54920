// The policy table: freshness of stored rows (retrieval time, document expiry, the default's
// expiry), the row cache and its switch, etags, parameters and their error texts.
#include "policy/TvPolicyStore.h"

#include "PolicyTestSupport.h"
#include "policydata/TvPolicyDefault.h"

using namespace Torvan::TVQEL;
using namespace policytest;

namespace {

// Checks the policy store against real database files in a temporary folder, so each result can be
// compared with what is on disk. Tests write rows through Store or SetParams, then read them back
// through GetRaw, GetEtag, GetParams and GetApps, or straight from a file with Column, which goes
// around the store and its row cache. Output arguments are often seeded with a marker such as
// "untouched", so that a test can tell a value the call wrote from one it left alone.
class PolicyStoreTest : public ::testing::Test {
protected:
    storagetest::TempFolder folder{L"pstore"};
    // Must be declared after folder: members are initialised in declaration order, and this one
    // takes the folder's path.
    storagetest::ActiveConfig config{folder.Path()};

    // The column name is joined into the SQL text, so pass only a literal name; the app id is
    // bound. A file that can't be opened yields a marker text, so the caller's comparison fails
    // visibly.
    std::wstring Column(const std::wstring& column, const std::wstring& appId, const std::wstring& file = L"core.db") {
        CTvDatabase db;
        if (!storagetest::OpenPlain(db, folder.File(file))) return L"<no file>";
        return storagetest::ReadOne(db, L"SELECT " + column + L" FROM tb_policy WHERE appId=?", {appId});
    }

    static std::wstring DefaultText() {
        CTvPolicySerializer policy;
        TvPolicyDefault::FillDefaultPolicy(L"", policy);
        return policy.ToJsonText();
    }
};

}  // namespace

TEST_F(PolicyStoreTest, Freshness) {
    const struct {
        const char* name;
        std::wstring config;
        std::wstring time;
        // Not the opposite of expired: text that can't be loaded is neither fresh nor expired, as
        // the last case shows.
        bool fresh;
        bool expired;
    } cases[] = {
        {"within its expiry", PolicyText(L"A", L"\"policy_expiry\":\"600\""), NowText(-100), true, false},
        {"past its expiry", PolicyText(L"A", L"\"policy_expiry\":\"600\""), NowText(-601), false, true},
        {"time 0", PolicyText(L"A", L"\"policy_expiry\":\"600\""), L"0", false, true},
        {"empty time", PolicyText(L"A", L"\"policy_expiry\":\"600\""), L"", false, true},
        {"expiry 0", PolicyText(L"A", L"\"policy_expiry\":\"0\""), NowText(), false, true},
        {"no expiry: the default's 9000 s", PolicyText(L"A", L""), NowText(-8000), true, false},
        {"no expiry, past the default's", PolicyText(L"A", L""), NowText(-9001), false, true},
        {"default policy without expiry", PolicyText(kDefaultPolicyId, L""), NowText(), false, true},
        {"default policy with its expiry", DefaultText(), NowText(), true, false},
        {"unloadable", L"{\"policy_id\":\"A\"}", NowText(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case keeps an earlier case's row, stored or cached, from answering.
        const std::wstring app = stringutils::NewGuidString();
        // Store takes even the unloadable text; only the read finds that it can't be used.
        ASSERT_TRUE(CTvPolicyStore::Store(app, c.config, c.time, L"\"e\""));
        std::wstring policy, time = L"untouched";
        // Starts as the opposite of the expected value, so the check passes only if GetRaw sets
        // the flag.
        bool expired = !c.expired;
        EXPECT_EQ(CTvPolicyStore::GetRaw(app, policy, time, expired), c.fresh);
        EXPECT_EQ(expired, c.expired);
        EXPECT_EQ(policy, c.config);  // the stored text comes out in every case
        EXPECT_EQ(time, c.fresh ? c.time : L"untouched");
    }
    std::wstring policy = L"untouched", time;
    bool expired = true;
    EXPECT_FALSE(CTvPolicyStore::GetRaw(L"absent", policy, time, expired));
    // A missing row is not an expired one: the flag, seeded true, is cleared.
    EXPECT_FALSE(expired);
    EXPECT_EQ(policy, L"untouched");
}

TEST_F(PolicyStoreTest, WritesBothFilesAndReadsCoreThroughTheCache) {
    ASSERT_TRUE(CTvPolicyStore::Store(L"app", PolicyText(L"ONE"), NowText(), L"\"e1\""));
    EXPECT_EQ(Column(L"config", L"app", L"pp.db"), PolicyText(L"ONE"));
    {
        // Changed behind the store's back: the cache still answers, unless cache reads are off.
        CTvDatabase db;
        ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"core.db")));
        ASSERT_TRUE(db.ExecuteBound(L"UPDATE tb_policy SET config=?, etag=? WHERE appId=?",
                                    {PolicyText(L"TWO"), L"\"e2\"", L"app"}));
    }
    std::wstring policy, time, etag;
    bool expired = false;
    ASSERT_TRUE(CTvPolicyStore::GetRaw(L"app", policy, time, expired));
    EXPECT_EQ(policy, PolicyText(L"ONE"));
    ASSERT_TRUE(CTvPolicyStore::GetEtag(L"app", etag));
    EXPECT_EQ(etag, L"\"e1\"");
    // Takes effect on the next call: the same row that just read as ONE now reads as TWO, which
    // shows that the earlier answers came from the cache.
    config.Config().m_databaseCacheDisabled = true;
    ASSERT_TRUE(CTvPolicyStore::GetRaw(L"app", policy, time, expired));
    EXPECT_EQ(policy, PolicyText(L"TWO"));
    ASSERT_TRUE(CTvPolicyStore::GetEtag(L"app", etag));
    EXPECT_EQ(etag, L"\"e2\"");
    // Store updates the one row.
    ASSERT_TRUE(CTvPolicyStore::Store(L"app", PolicyText(L"THREE"), NowText(), L""));
    CTvDatabase db;
    ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"core.db")));
    EXPECT_EQ(storagetest::ReadOne(db, L"SELECT COUNT(*) FROM tb_policy"), L"1");
}

TEST_F(PolicyStoreTest, EtagParamsAndApps) {
    std::wstring etag = L"untouched";
    EXPECT_TRUE(CTvPolicyStore::GetEtag(L"none", etag));  // the lookup ran
    EXPECT_EQ(etag, L"untouched");
    EXPECT_FALSE(CTvPolicyStore::GetEtag(L"", etag));

    PolicyParams params;
    EXPECT_FALSE(CTvPolicyStore::GetParams(L"none", params));
    EXPECT_FALSE(CTvPolicyStore::GetParams(L"", params));
    ASSERT_TRUE(CTvPolicyStore::Store(L"b", PolicyText(L"B"), NowText(), L"\"e\""));
    EXPECT_FALSE(CTvPolicyStore::GetParams(L"b", params));  // a row without parameters

    PolicyParams set;
    set.affiliateId = L"aff";
    set.additionalInfo[L"Sku"] = L"1";
    std::wstring error;
    // No row exists for this id yet, so SetParams has to create one, not just update it.
    ASSERT_TRUE(CTvPolicyStore::SetParams(L"a", set, PolicyText(L"P"), error));
    ASSERT_TRUE(CTvPolicyStore::GetParams(L"a", params));
    EXPECT_EQ(params.affiliateId, L"aff");
    EXPECT_EQ(params.additionalInfo[L"sku"], L"1");  // names fold on load

    std::vector<std::wstring> apps{L"dropped"};
    ASSERT_TRUE(CTvPolicyStore::GetApps(apps));
    // The seeded entry is gone, so the list is replaced, not appended to. "b" comes first because
    // its row was stored first; the order is not alphabetical.
    EXPECT_EQ(apps, (std::vector<std::wstring>{L"b", L"a"}));
}

TEST_F(PolicyStoreTest, SetParamsReplacesTheRowOrKeepsItsPolicy) {
    ASSERT_TRUE(CTvPolicyStore::Store(L"app", PolicyText(L"OLD"), NowText(), L"\"e\""));
    std::wstring policy, time;
    bool expired = false;
    // This read has to come before SetParams: without a cached row, the later check could not show
    // that the cache entry is dropped.
    ASSERT_TRUE(CTvPolicyStore::GetRaw(L"app", policy, time, expired));  // now cached

    PolicyParams params;
    params.keepOldPolicy = true;
    std::wstring error;
    // With keepOldPolicy set, the NEW text is ignored and OLD stays, but the time goes to 0 and
    // the etag is emptied. Time 0 counts as expired, so the kept policy is no longer served as
    // fresh.
    ASSERT_TRUE(CTvPolicyStore::SetParams(L"app", params, PolicyText(L"NEW"), error));
    EXPECT_EQ(Column(L"config", L"app"), PolicyText(L"OLD"));
    EXPECT_EQ(Column(L"lastRetrievalTime", L"app"), L"0");
    EXPECT_EQ(Column(L"etag", L"app"), L"");
    EXPECT_EQ(Column(L"lastRetrievalTime", L"app", L"pp.db"), L"0");
    // The cached row is gone: the next read sees the expired one.
    EXPECT_FALSE(CTvPolicyStore::GetRaw(L"app", policy, time, expired));
    EXPECT_TRUE(expired);

    params.keepOldPolicy = false;
    ASSERT_TRUE(CTvPolicyStore::SetParams(L"app", params, PolicyText(L"NEW"), error));
    EXPECT_EQ(Column(L"config", L"app"), PolicyText(L"NEW"));
    // Allows for the clock moving on between the write and this check. Text that isn't a number
    // makes stoll throw, which also fails the test.
    EXPECT_NEAR(std::stoll(Column(L"lastRetrievalTime", L"app")), Now(), 5);
    EXPECT_TRUE(error.empty());

    // The error names each empty argument, app id first, followed by one ":Empty"; with both empty
    // it reads "appid Policy :Empty".
    const struct {
        std::wstring app, policy, error;
    } bad[] = {{L"", L"p", L"appid :Empty"}, {L"a", L"", L"Policy :Empty"}, {L"", L"", L"appid Policy :Empty"}};
    for (const auto& b : bad) {
        std::wstring text;
        EXPECT_FALSE(CTvPolicyStore::SetParams(b.app, params, b.policy, text));
        EXPECT_EQ(text, b.error);
    }
    EXPECT_FALSE(CTvPolicyStore::Store(L"", L"p", L"1", L""));
}
