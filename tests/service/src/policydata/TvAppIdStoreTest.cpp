// The application table of pp.db: states and metering texts written side by side, update or
// insert, NULL columns, and what an unreadable database gives.
#include "policydata/TvAppIdStore.h"

#include "storage/DbSchema.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

class AppIdStoreTest : public ::testing::Test {
protected:
    storagetest::TempFolder folder{L"appid"};
    storagetest::ActiveConfig config{folder.Path()};

    std::wstring Column(const std::wstring& column, const std::wstring& appId) {
        // Opening a missing file would create an empty one.
        CTvDatabase db;
        if (!folder.Exists(L"pp.db") || !storagetest::OpenPlain(db, folder.File(L"pp.db"))) return L"<no file>";
        std::vector<std::wstring> row;
        if (!db.QueryRow(L"SELECT " + column + L" IS NULL, " + column + L" FROM tb_appid WHERE app_id=?", {appId},
                         row))
            return L"<no row>";
        return row[0] == L"1" ? L"<null>" : row[1];
    }
};

}  // namespace

TEST_F(AppIdStoreTest, LivesInPpDb) { EXPECT_EQ(GetDatabaseForTable(L"tb_appid"), L"pp.db"); }

TEST_F(AppIdStoreTest, EmptyTable) {
    CTvAppIdStore::Pairs states{{L"stale", L"x"}};
    EXPECT_FALSE(CTvAppIdStore::Get(states));
    EXPECT_TRUE(states.empty());  // the query ran: the list was emptied
    CTvAppIdStore::Pairs texts;
    EXPECT_TRUE(CTvAppIdStore::GetPPMeteringInfo(texts));
    EXPECT_TRUE(texts.empty());
    std::wstring state = L"untouched";
    EXPECT_FALSE(CTvAppIdStore::GetState(L"a", state));
    EXPECT_EQ(state, L"untouched");
}

TEST_F(AppIdStoreTest, StateAndMeteringAreWrittenApart) {
    ASSERT_TRUE(CTvAppIdStore::Store({L"app-1", L"installed"}));
    EXPECT_EQ(Column(L"state", L"app-1"), L"installed");
    EXPECT_EQ(Column(L"ppMeteringData", L"app-1"), L"<null>");

    ASSERT_TRUE(CTvAppIdStore::StorePPMeteringInfo(L"app-1", L"{\"k\":\"v\"}"));
    EXPECT_EQ(Column(L"state", L"app-1"), L"installed");  // kept
    ASSERT_TRUE(CTvAppIdStore::Store({L"app-1", L"running"}));
    EXPECT_EQ(Column(L"ppMeteringData", L"app-1"), L"{\"k\":\"v\"}");  // kept
    EXPECT_EQ(Column(L"state", L"app-1"), L"running");

    // Metering first: the state is NULL and reading it leaves the caller's text.
    ASSERT_TRUE(CTvAppIdStore::StorePPMeteringInfo(L"app-2", L"{\"a\":\"b\"}"));
    std::wstring state = L"caller's";
    EXPECT_TRUE(CTvAppIdStore::GetState(L"app-2", state));
    EXPECT_EQ(state, L"caller's");
    EXPECT_TRUE(CTvAppIdStore::GetState(L"app-1", state));
    EXPECT_EQ(state, L"running");
    EXPECT_FALSE(CTvAppIdStore::GetState(L"APP-1", state));  // ids are compared as stored

    // A quote in an id is only data.
    const std::wstring odd = L"x'); DROP TABLE tb_appid;--";
    ASSERT_TRUE(CTvAppIdStore::Store({odd, L"s"}));

    CTvAppIdStore::Pairs states;
    ASSERT_TRUE(CTvAppIdStore::Get(states));
    EXPECT_EQ(states, (CTvAppIdStore::Pairs{{L"app-1", L"running"}, {L"app-2", L""}, {odd, L"s"}}));

    CTvAppIdStore::Pairs texts{{L"already", L"there"}};
    ASSERT_TRUE(CTvAppIdStore::GetPPMeteringInfo(texts));
    EXPECT_EQ(texts, (CTvAppIdStore::Pairs{{L"already", L"there"}, {L"app-1", L"{\"k\":\"v\"}"},
                                           {L"app-2", L"{\"a\":\"b\"}"}}));

    // One row per application.
    CTvDatabase db;
    ASSERT_TRUE(storagetest::OpenPlain(db, folder.File(L"pp.db")));
    EXPECT_EQ(storagetest::CountRows(db, L"tb_appid"), 3);
}

TEST_F(AppIdStoreTest, UnopenableDatabase) {
    // The data folder is a file: nothing can be created under it.
    storagetest::WriteBytes(folder.File(L"blocker"), "x");
    config.Config().m_dataFolder = folder.File(L"blocker");
    storagetest::LogCapture log;
    CTvAppIdStore::Pairs pairs;
    std::wstring state;
    EXPECT_FALSE(CTvAppIdStore::Get(pairs));
    EXPECT_FALSE(CTvAppIdStore::GetPPMeteringInfo(pairs));
    EXPECT_FALSE(CTvAppIdStore::Store({L"a", L"b"}));
    EXPECT_FALSE(CTvAppIdStore::StorePPMeteringInfo(L"a", L"{}"));
    EXPECT_FALSE(CTvAppIdStore::GetState(L"a", state));
    EXPECT_TRUE(log.Contains("CTvQELDatabase::OpenEx() Failed."));
}
