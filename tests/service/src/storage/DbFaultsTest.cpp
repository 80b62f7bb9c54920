// The test-only step failures: every way a statement is stepped counts and can fail with the code
// a test chose, recorded as SQLite's own error, without touching the file; disarmed, nothing fails.
#include "storage/DbFaults.h"
#include "storage/TvDatabase.h"

#include "service/src/storage/StorageTestSupport.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using storagetest::TempFolder;

namespace {

// Exercises the fault plan that sits under statement stepping: it is armed for a file name, counts
// the steps made on that file, and fails or hooks the chosen one. The fixture opens two databases
// so that a test can show a step on the other file being left out. The plan is shared by all
// connections of the process, hence SetUp creates its tables before a test arms anything and
// TearDown disarms. Reading the row count is itself a step, so it has to come when the plan is
// spent or disarmed.
class DbFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_db.Open(m_folder.File(L"f.db"), false, false));
        ASSERT_TRUE(m_other.Open(m_folder.File(L"other.db"), false, false));
        ASSERT_TRUE(m_db.Execute(L"CREATE TABLE t(v TEXT)"));
        ASSERT_TRUE(m_other.Execute(L"CREATE TABLE t(v TEXT)"));
    }
    void TearDown() override { DbFaults::Disarm(); }

    std::wstring Count() { return storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t"); }

    TempFolder m_folder;
    CTvDatabase m_db;
    CTvDatabase m_other;
};

}  // namespace

TEST_F(DbFaultsTest, EveryWayOfSteppingCountsOnItsOwnFile) {
    DbFaults::Count(L"f.db");
    ASSERT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('a');INSERT INTO t VALUES('b')"));  // 2
    ASSERT_TRUE(m_db.ExecuteBound(L"INSERT INTO t VALUES(?)", {L"c"}));                // 3
    ASSERT_TRUE(m_other.Execute(L"INSERT INTO t VALUES('x')"));                        // not counted
    {
        CTvDbStatement statement(m_db);
        ASSERT_TRUE(statement.Prepare(L"INSERT INTO t VALUES(?)"));
        ASSERT_TRUE(statement.RunBound({L"d"}));  // 4
        ASSERT_TRUE(statement.RunBound({L"e"}));  // 5
    }
    {
        CTvDbStatement statement(m_db);
        ASSERT_TRUE(statement.Prepare(L"SELECT v FROM t"));
        int rows = 0;
        while (statement.Step()) ++rows;  // five rows and the end: 6..11
        // Five rows take six steps, since the call that finds the end is a step too; this brings
        // the total from 5 to 11.
        EXPECT_EQ(rows, 5);
    }
    EXPECT_FALSE(m_db.IsCorrupted());  // the data version and the check: 12, 13
    EXPECT_EQ(DbFaults::Steps(), 13u);
    EXPECT_EQ(DbFaults::Failed(), 0u);
}

TEST_F(DbFaultsTest, TheChosenStepFailsWithTheChosenCodeAndWritesNothing) {
    struct Case {
        int code;
        const wchar_t* text;
    };
    // The texts hold primary code, extended code and message. SQLITE_IOERR_WRITE is 778, whose low
    // byte is 10, hence "10,778"; for the others both numbers are the same.
    const Case cases[] = {{SQLITE_BUSY, L"5,5,database is locked"},
                          {SQLITE_LOCKED, L"6,6,database table is locked"},
                          {SQLITE_IOERR_WRITE, L"10,778,disk I/O error"},
                          {SQLITE_FULL, L"13,13,database or disk is full"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(m_db.Execute(L"DELETE FROM t"));
        // Step 2 is the second INSERT of the pair, so the first has already stored its row when
        // the failure comes.
        DbFaults::Fail(L"f.db", 2, c.code);
        EXPECT_FALSE(m_db.ExecuteBound(L"INSERT INTO t VALUES(?);INSERT INTO t VALUES(?)", {L"1"}));
        EXPECT_EQ(m_db.GetLastErrorText(), c.text);
        EXPECT_EQ(DbFaults::Failed(), 1u);
        EXPECT_EQ(Count(), L"1") << "the first statement ran, the second did not";

        // A bound statement run again and a read step fail the same way.
        DbFaults::Fail(L"f.db", 1, c.code, 2);
        // The plan above covers two steps starting with the first: this insert takes one and the
        // read below takes the other.
        CTvDbStatement insert(m_db);
        ASSERT_TRUE(insert.Prepare(L"INSERT INTO t VALUES(?)"));
        EXPECT_FALSE(insert.RunBound({L"2"}));
        // The connection reports the primary code (778 & 0xFF = 10), while the statement's
        // LastResult further down keeps the full 778.
        EXPECT_EQ(m_db.GetLastResult(), c.code & 0xFF);
        CTvDbStatement read(m_db);
        ASSERT_TRUE(read.Prepare(L"SELECT v FROM t"));
        EXPECT_FALSE(read.Step());
        // Step returns false both at the end of the rows and on an error; ReachedEnd is what tells
        // them apart.
        EXPECT_FALSE(read.ReachedEnd());
        EXPECT_EQ(read.LastResult(), c.code);
        // The plan is spent: the next steps run.
        EXPECT_TRUE(insert.RunBound({L"3"}));
        // One row from the pair above plus the "3" just inserted; the failed "2" left nothing.
        EXPECT_EQ(Count(), L"2");
    }
}

TEST_F(DbFaultsTest, AFailedCommitLeavesTheTransactionUncommitted) {
    DbFaults::Fail(L"f.db", 3, SQLITE_BUSY);  // BEGIN, INSERT, COMMIT
    {
        CTvDbTransaction transaction(m_db);
        ASSERT_TRUE(transaction.IsActive());
        ASSERT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('a')"));
        EXPECT_FALSE(transaction.Commit());
    }
    DbFaults::Disarm();
    // A connection sees its own uncommitted rows, so 0 on this same handle means the insert was
    // undone, not merely hidden.
    EXPECT_EQ(Count(), L"0");
    EXPECT_NE(sqlite3_get_autocommit(m_db.Handle()), 0) << "rolled back at the end of its scope";
}

TEST_F(DbFaultsTest, AHookRunsAtItsStepAndTheStepGoesOn) {
    int calls = 0;
    DbFaults::AtStep(L"f.db", 2, [&] { ++calls; });
    EXPECT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('a');INSERT INTO t VALUES('b');INSERT INTO t VALUES('c')"));
    EXPECT_EQ(calls, 1);
    // Three rows show that the second INSERT, where the hook ran, was still carried out.
    EXPECT_EQ(Count(), L"3");
}

TEST_F(DbFaultsTest, DisarmedNothingFailsOrCounts) {
    DbFaults::Fail(L"", 1, SQLITE_FULL, DbFaults::kUntilDisarmed);
    EXPECT_FALSE(m_other.Execute(L"INSERT INTO t VALUES('x')"));
    DbFaults::Disarm();
    EXPECT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('a')"));
    EXPECT_TRUE(m_other.Execute(L"INSERT INTO t VALUES('x')"));
    // The single step is the failed insert. Disarm keeps the count it had reached, and the two
    // inserts after it add nothing.
    EXPECT_EQ(DbFaults::Steps(), 1u);
}
