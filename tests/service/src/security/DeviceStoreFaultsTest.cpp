// The device identity under a failure at every statement step: a new identity saved over the
// stored one, a nonce proposal and a callback registration report success only when written,
// never leave the identity half-replaced, and are written by the next run.
#include "security/DeviceEnrollmentStore.h"

#include "service/src/storage/StoreFaultSweep.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace {

// Leaves one stored identity row in a temporary core.db and an empty row cache before a test body
// runs. The cache is reached through a static accessor and outlives the fixture, so a row left in
// it could answer in place of the new folder's file.
class DeviceStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetCache();
        DeviceInfo first{L"OLD", L"N1", L"100", L"1", L"enrolled"};
        ASSERT_TRUE(first.Save());
        ForgetCache();
    }
    void TearDown() override { ForgetCache(); }
    static void ForgetCache() { CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid"); }
    // A failing ASSERT here returns from this helper alone: the failure is recorded, but the
    // calling lambda goes on.
    void Execute(const std::wstring& sql, const std::vector<std::wstring>& values = {},
                 const wchar_t* file = L"core.db") {
        CTvDatabase db;
        ASSERT_TRUE(OpenPlain(db, folder.File(file)));
        ASSERT_TRUE(db.ExecuteBound(sql, values));
    }
    RowSet Read(const std::wstring& sql, const wchar_t* file = L"core.db") { return Rows(folder.File(file), sql); }

    // Declared before config, which is built from this folder's path.
    TempFolder folder{L"devfault"};
    ActiveConfig config{folder.Path()};
};

// Compares whole row sets, so no row, two rows or a row mixing old and new columns, such as NEW
// with N1, counts as Broken.
Stored Of(const RowSet& rows, const RowSet& before, const RowSet& after) {
    return rows == before ? Stored::Before : rows == after ? Stored::After : Stored::Broken;
}

}  // namespace

TEST_F(DeviceStoreFaultsTest, EveryStepOfAnIdentitySavedFailingInTurn) {
    const RowSet before = {{L"OLD", L"N1", L"100", L"1", L"enrolled"}};
    const RowSet after = {{L"NEW", L"N2", L"200", L"2", L"registered"}};
    SweepRoad road;
    road.arrange = [&] {
        // Puts the old row back with plain SQL, so the starting state does not depend on the Save
        // under test. The SQL bypasses the cache, which is why it is emptied afterwards.
        Execute(L"DELETE FROM tb_deviceinfo");
        Execute(L"INSERT INTO tb_deviceinfo VALUES('OLD','N1','100','1','enrolled')");
        ForgetCache();
    };
    road.run = [&] {
        DeviceInfo info{after[0][0], after[0][1], after[0][2], after[0][3], after[0][4]};
        return info.Save();
    };
    road.stored = [&] {
        const Stored file = Of(Read(L"SELECT * FROM tb_deviceinfo"), before, after);
        // What the process answers is what the file holds.
        DeviceInfo loaded;
        // The cache is deliberately not emptied before this Load: a new identity left in it by a
        // failed Save must show up here as a difference from the file.
        loaded.Load();
        const RowSet answered = {{loaded.deviceid, loaded.tempid, loaded.ttl, loaded.lastEnrollmentTime,
                                  loaded.enrollstatus}};
        return Of(answered, before, after) == file ? file : Stored::Broken;
    };
    RecordSweep("identity save", SweepSteps(road));
}

TEST_F(DeviceStoreFaultsTest, EveryStepOfANonceProposalAndACallbackRegistrationFailingInTurn) {
    SweepRoad nonce;
    // The table starts empty, so the state before is an empty row set and the state after is the
    // single pair N1, P1.
    nonce.arrange = [&] { Execute(L"DELETE FROM tb_devicenonceinfo"); };
    nonce.run = [] { return DeviceNonceStore::Add(L"N1", L"P1"); };
    nonce.stored = [&] { return Of(Read(L"SELECT * FROM tb_devicenonceinfo"), {}, {{L"N1", L"P1"}}); };
    RecordSweep("nonce proposal", SweepSteps(nonce));

    SweepRoad callback;
    ASSERT_TRUE(DeviceCallbackStore::Store(L"app", L"C:\\first.dll"));  // pp.db exists
    callback.arrange = [&] {
        Execute(L"DELETE FROM tb_devicecallback", {}, L"pp.db");
        Execute(L"INSERT INTO tb_devicecallback VALUES('app','C:\\old.dll')", {}, L"pp.db");
    };
    callback.run = [] { return DeviceCallbackStore::Store(L"app", L"C:\\new.dll"); };
    callback.stored = [&] {
        return Of(Read(L"SELECT * FROM tb_devicecallback", L"pp.db"), {{L"app", L"C:\\old.dll"}},
                  {{L"app", L"C:\\new.dll"}});
    };
    RecordSweep("callback registration", SweepSteps(callback));
}
