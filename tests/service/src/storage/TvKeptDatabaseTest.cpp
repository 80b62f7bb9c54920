// A connection kept open between uses: the file's lock only through a use, no SQLite lock between
// uses, the checks of a checked open at each use, a rebuild of the file that closes it, and the
// verdict carried through its commits while other stores commit between its uses.
#include "storage/TvKeptDatabase.h"

#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Torvan::TVQEL;
using storagetest::ActiveConfig;
using storagetest::CountRows;
using storagetest::DamageBehindTheStamp;
using storagetest::TempFolder;

namespace {

constexpr const wchar_t* kInsert = L"INSERT INTO tb_devicecallback VALUES(?,?)";

// pp.db as its first open makes it (the kept connection's first use), with enough rows for
// damage to land on them.
void FillPpDb(CTvKeptDatabase& kept) {
    CTvKeptDatabase::Use use(kept);
    ASSERT_TRUE(use);
    CTvDbTransaction transaction(use.Db());
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(use.Db().ExecuteBound(kInsert, {L"app" + std::to_wstring(i), std::wstring(200, L'p')}));
    ASSERT_TRUE(transaction.Commit());
}

bool WriteThrough(CTvKeptDatabase& kept, const std::wstring& appId) {
    CTvKeptDatabase::Use use(kept);
    if (!use) return false;
    CTvDbTransaction transaction(use.Db());
    return use.Db().ExecuteBound(kInsert, {appId, L"c:\\kept.dll"}) && transaction.Commit();
}

long long RowsOf(const TempFolder& folder, const std::wstring& appId) {
    CTvDatabase db;
    if (!storagetest::OpenPlain(db, folder.File(L"pp.db"))) return -1;
    return std::stoll(storagetest::ReadOne(db, L"SELECT COUNT(*) FROM tb_devicecallback WHERE appid=?", {appId}));
}

bool LockIsFree() {
    bool free = false;
    std::thread probe([&] {
        auto mutex = GetDbFileMutex(L"pp.db");
        free = mutex->try_lock();
        if (free) mutex->unlock();
    });
    probe.join();
    return free;
}

}  // namespace

TEST(KeptDatabase, HoldsTheFileLockOnlyThroughAUseAndNoSqliteLockBetweenUses) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CTvKeptDatabase kept(L"pp.db");
    FillPpDb(kept);
    sqlite3* first = nullptr;
    {
        CTvKeptDatabase::Use use(kept);
        ASSERT_TRUE(use);
        first = use.Db().Handle();
        EXPECT_FALSE(LockIsFree()) << "a use holds the file's lock as a store handle does";
        ASSERT_TRUE(use.Db().ExecuteBound(kInsert, {L"one", L"c:\\kept.dll"}));
    }
    EXPECT_TRUE(LockIsFree());
    {
        // Another store takes the whole file while the kept connection is open, without waiting.
        CTvQELDatabase other;
        ASSERT_TRUE(other.OpenV2(L"pp.db", false, true, L"", false, false));
        ASSERT_TRUE(other.Execute(L"BEGIN EXCLUSIVE; DELETE FROM tb_devicecallback WHERE appid='app1'; COMMIT;"));
    }
    CTvKeptDatabase::Use use(kept);
    ASSERT_TRUE(use);
    EXPECT_EQ(use.Db().Handle(), first) << "the file is as the process left it: the same connection serves";
    EXPECT_EQ(CountRows(use.Db(), L"tb_devicecallback"), 200);
}

// Damage found at a use (the file changed behind the process) is repaired as a checked open
// repairs it, and a rebuild made by another store's open closes the idle connection, which would
// otherwise keep the damaged file in place of the new one.
TEST(KeptDatabase, DamageIsRepairedAtTheNextUseOrByAnotherStoreWhileTheConnectionWaits) {
    struct Case {
        const char* name;
        bool repairedByAnotherStore;
    };
    for (const Case& c : {Case{"found at the next use", false}, Case{"repaired by another store's open", true}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ActiveConfig config(folder.Path());
        CTvKeptDatabase kept(L"pp.db");
        FillPpDb(kept);
        ASSERT_TRUE(WriteThrough(kept, L"before"));
        storagetest::Damage(folder.File(L"pp.db"), 3 * 4096, 40000);
        storagetest::LogCapture log;
        if (c.repairedByAnotherStore) {
            CTvQELDatabase store;
            ASSERT_TRUE(store.OpenV2(L"pp.db", false, true, L"", false, true));
            EXPECT_TRUE(log.Contains("DB Corruption...attempting to re-create."));
        }
        ASSERT_TRUE(WriteThrough(kept, L"after"));
        EXPECT_TRUE(log.Contains("DB Corruption...attempting to re-create."));
        EXPECT_TRUE(folder.Exists(L"ppcorrupt.db"));
        EXPECT_EQ(RowsOf(folder, L"after"), 1) << "written into the rebuilt file";
        CTvQELDatabase again;
        ASSERT_TRUE(again.OpenV2(L"pp.db", false, true, L"", false, true));
        CTvDbStatement read(again);
        ASSERT_TRUE(read.Prepare(L"SELECT appid FROM tb_devicecallback"));
        while (read.Step()) {
        }
        EXPECT_TRUE(read.ReachedEnd());
    }
}

// The kept connection's commits carry the verdict along as a new store handle's would, though
// other stores commit between its uses: damage no stamp can see is then trusted, not checked for,
// which shows the verdict was not dropped. A failed use closes the connection.
TEST(KeptDatabase, CommitsBetweenOtherStoresCommitsKeepTheVerdictAndAFailedUseCloses) {
    TempFolder folder;
    ActiveConfig config(folder.Path());
    CTvKeptDatabase kept(L"pp.db");
    FillPpDb(kept);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteThrough(kept, L"kept" + std::to_wstring(i)));
        CTvQELDatabase store;
        ASSERT_TRUE(store.OpenV2(L"pp.db", false, true, L"", false, true));
        ASSERT_TRUE(store.ExecuteBound(kInsert, {L"store" + std::to_wstring(i), L"c:\\store.dll"}));
    }
    ASSERT_TRUE(WriteThrough(kept, L"last"));
    ASSERT_TRUE(DamageBehindTheStamp(folder.File(L"pp.db")));
    {
        CTvQELDatabase checked;
        ASSERT_TRUE(checked.OpenV2(L"pp.db", false, true, L"", false, true));
        EXPECT_FALSE(folder.Exists(L"ppcorrupt.db")) << "the verdict spared the full check";
    }

    // The open connection keeps the file in its place until a failed use closes it.
    const std::wstring moved = folder.File(L"moved.db");
    EXPECT_FALSE(MoveFileExW(folder.File(L"pp.db").c_str(), moved.c_str(), 0));
    {
        CTvKeptDatabase::Use use(kept);
        ASSERT_TRUE(use);
        use.Failed();
    }
    EXPECT_TRUE(MoveFileExW(folder.File(L"pp.db").c_str(), moved.c_str(), 0));
}
