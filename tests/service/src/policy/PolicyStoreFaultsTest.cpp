// The policy tables under a failure at every statement step: a policy, its parameters and a
// category policy stored over an earlier one in both files report success only when both took
// it, never leave the file read from behind a copy, and are stored whole by the next run.
#include "policy/TvCustomPolicyStore.h"
#include "policy/TvPolicyStore.h"

#include "PolicyTestSupport.h"
#include "base/QELConstants.h"
#include "service/src/storage/StoreFaultSweep.h"
#include "storage/TvDbRowCache.h"

using namespace Torvan::TVQEL;
using namespace policytest;
using namespace storagetest;

namespace {

// Each test describes one store operation to the sweep as three callbacks: arrange puts the
// earlier row back in both files, run makes the store call, and stored reads both files and
// classifies them against the before and after rows. Arranging and reading go through plain SQL,
// not the store being tested, so the comparison rests on what the files themselves hold.
constexpr const wchar_t* kApp = L"0f7c1c7e-7a52-4c52-9f51-1e2d3c4b5a69";

class PolicyStoreFaultsTest : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE requires it; a failed assertion leaves this helper only,
    // not the calling test.
    void Put(const std::wstring& sql, const std::vector<std::wstring>& values) {
        for (const wchar_t* file : {L"core.db", L"pp.db"}) {
            CTvDatabase db;
            ASSERT_TRUE(OpenPlain(db, folder.File(file)));
            ASSERT_TRUE(db.ExecuteBound(sql, values));
        }
    }
    // Gives core.db first, then pp.db. Just the app id is bound, so the query must have exactly
    // one placeholder.
    std::vector<RowSet> Read(const std::wstring& sql) {
        return {Rows(folder.File(L"core.db"), sql, {kApp}), Rows(folder.File(L"pp.db"), sql, {kApp})};
    }

    // Must stay above config, whose initializer uses the folder's path; members are built in
    // declaration order.
    TempFolder folder{L"pfault"};
    ActiveConfig config{folder.Path()};
};

}  // namespace

TEST_F(PolicyStoreFaultsTest, EveryStepOfAPolicyStoreFailingInTurn) {
    ASSERT_TRUE(CTvPolicyStore::Store(kApp, L"{}", L"1", L""));  // both files exist
    const std::wstring select = L"SELECT config, LastRetrievalTime, etag FROM tb_policy WHERE appId=?";
    const RowSet before = {{PolicyText(L"OLD"), L"100", L"\"e1\""}};
    const RowSet after = {{PolicyText(L"NEW"), L"200", L"\"e2\""}};
    SweepRoad road;
    road.arrange = [&] {
        // Removes the row an earlier run left, so that the insert below always yields a single OLD
        // row.
        Put(L"DELETE FROM tb_policy", {});
        Put(L"INSERT INTO tb_policy(appId, config, lastRetrievalTime, etag) VALUES(?,?,?,?)",
            {kApp, before[0][0], before[0][1], before[0][2]});
        // The SQL above bypasses the store, so a row cached by an earlier run is dropped;
        // otherwise the store could work from NEW while the files hold OLD.
        CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, kApp);
    };
    road.run = [&] { return CTvPolicyStore::Store(kApp, after[0][0], after[0][1], after[0][2]); };
    road.stored = [&] { return Classify(Read(select), before, after); };
    RecordSweep("policy store", SweepSteps(road));
}

TEST_F(PolicyStoreFaultsTest, EveryStepOfParametersKeepingThePolicyFailingInTurn) {
    ASSERT_TRUE(CTvPolicyStore::Store(kApp, L"{}", L"1", L""));
    const std::wstring select = L"SELECT config, params FROM tb_policy WHERE appId=?";
    PolicyParams params;
    params.keepOldPolicy = true;
    // The config is the same before and after; only params changes, from empty to the JSON text.
    const RowSet before = {{PolicyText(L"KEPT"), L""}};
    const RowSet after = {{PolicyText(L"KEPT"), params.ToJsonText()}};
    SweepRoad road;
    road.arrange = [&] {
        Put(L"DELETE FROM tb_policy", {});
        Put(L"INSERT INTO tb_policy(appId, config, lastRetrievalTime, params, etag) VALUES(?,?,?,?,?)",
            {kApp, before[0][0], L"100", L"", L""});
        CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, kApp);
    };
    road.run = [&] {
        std::wstring error;
        // With keepOldPolicy set, this placeholder must not replace the stored config: a row
        // holding it would match neither KEPT row.
        return CTvPolicyStore::SetParams(kApp, params, PolicyText(L"PLACEHOLDER"), error);
    };
    road.stored = [&] { return Classify(Read(select), before, after); };
    RecordSweep("policy parameters", SweepSteps(road));
}

TEST_F(PolicyStoreFaultsTest, EveryStepOfACategoryPolicyStoreFailingInTurn) {
    ASSERT_TRUE(CTvCustomPolicyStore::Store(kApp, L"cat", L"{}", L"1", L"", L""));
    // The category is written into the query because Read binds the app id alone.
    const std::wstring select =
        L"SELECT config, ttl, etag, respAdditionalInfo FROM tb_custompolicy WHERE appId=? AND category='cat'";
    const RowSet before = {{L"{\"v\":1}", L"100", L"\"e1\"", L"i1"}};
    const RowSet after = {{L"{\"v\":2}", L"200", L"\"e2\"", L"i2"}};
    SweepRoad road;
    road.arrange = [&] {
        Put(L"DELETE FROM tb_custompolicy", {});
        Put(L"INSERT INTO tb_custompolicy(appId, category, config, ttl, etag, respAdditionalInfo) VALUES(?,?,?,?,?,?)",
            {kApp, L"cat", before[0][0], before[0][1], before[0][2], before[0][3]});
    };
    road.run = [&] {
        // Store takes the additional info before the etag, the reverse of the SELECT's columns,
        // hence index 3 ahead of 2. Swapped, i2 would land in the etag column and the row would
        // not match after.
        return CTvCustomPolicyStore::Store(kApp, L"cat", after[0][0], after[0][1], after[0][3], after[0][2]);
    };
    road.stored = [&] { return Classify(Read(select), before, after); };
    RecordSweep("category policy store", SweepSteps(road));
}
