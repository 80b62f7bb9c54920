// The connection and statement wrapper: multi-statement runs, binding, errors, integrity check,
// table helpers with hostile names, the busy retry and the transaction object.
#include "storage/TvDatabase.h"

#include "service/src/storage/StorageTestSupport.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace Torvan::TVQEL;
using storagetest::TempFolder;

namespace {

// Each test gets its own temporary folder and a fresh t.db holding an empty table t, so no row or
// error text carries over from one test to the next.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_db.Open(m_folder.File(L"t.db"), false, false));
        // The UNIQUE name gives the tests a constraint to break, while value takes duplicates and
        // NULL.
        ASSERT_TRUE(m_db.Execute(L"CREATE TABLE t(name TEXT UNIQUE, value TEXT)"));
    }
    // Declared before m_db so that it is destroyed after it: the database object goes first, then
    // the folder its file lies in.
    TempFolder m_folder;
    CTvDatabase m_db;
};

}  // namespace

TEST_F(DatabaseTest, ExecuteRunsEveryStatementUntilOneFails) {
    EXPECT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('a','1');INSERT INTO t VALUES('b','2');"
                             L"INSERT INTO t VALUES('c','3');"));
    EXPECT_EQ(storagetest::CountRows(m_db, L"t"), 3);

    // No transaction surrounds the string, so each statement commits on its own: 'd' stays, the
    // missing table stops the run, and 'e' is not reached.
    EXPECT_FALSE(m_db.Execute(L"INSERT INTO t VALUES('d','4');INSERT INTO nosuch VALUES(1);"
                              L"INSERT INTO t VALUES('e','5')"));
    EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t WHERE name='e'"), L"0");
    EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t WHERE name='d'"), L"1");
    // The text is the result code, the extended code and the message, joined by commas; 1 is
    // SQLITE_ERROR.
    EXPECT_EQ(m_db.GetLastErrorText(), L"1,1,no such table: nosuch");
}

TEST_F(DatabaseTest, SelectFailsExecuteButNotExecuteBound) {
    // Gives the SELECT below a row to return.
    m_db.Execute(L"INSERT INTO t VALUES('a','1')");
    EXPECT_FALSE(m_db.Execute(L"SELECT * FROM t"));
    // With a null second argument sqlite3_next_stmt returns the connection's first prepared
    // statement, so null here means the failed run finalized its own.
    EXPECT_EQ(sqlite3_next_stmt(m_db.Handle(), nullptr), nullptr) << "no statement may stay open";
    EXPECT_TRUE(m_db.ExecuteBound(L"SELECT * FROM t", {}));
    EXPECT_EQ(sqlite3_next_stmt(m_db.Handle(), nullptr), nullptr);
}

TEST_F(DatabaseTest, ExecuteBoundBindsInOrderAndReportsChanges) {
    m_db.Execute(L"INSERT INTO t VALUES('a','1');INSERT INTO t VALUES('b','1');INSERT INTO t VALUES('c','2')");
    // Both start at -1, a value neither count nor row id takes here, so the expected numbers must
    // come from the call.
    int changes = -1;
    std::int64_t rowId = -1;
    // Order matters: 'x' goes to SET and '1' to WHERE. Swapped, the statement would look for value
    // 'x', match nothing and report 0 changes instead of 2.
    EXPECT_TRUE(m_db.ExecuteBound(L"UPDATE t SET value=? WHERE value=?", {L"x", L"1"}, &changes, &rowId));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t WHERE value='x'"), L"2");
    EXPECT_TRUE(m_db.ExecuteBound(L"INSERT INTO t VALUES(?,?)", {L"\u00e9t\u00e9 \u4e2d", L"v"}, &changes, &rowId));
    // Rows a, b and c took row ids 1 to 3, so this insert gets 4.
    EXPECT_EQ(rowId, 4);
    // Reading back by the same accented and Chinese name shows that bound text survives the way
    // into the database and compares equal there.
    EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT value FROM t WHERE name=?", {L"\u00e9t\u00e9 \u4e2d"}), L"v");
    // Extra texts are left unbound; a statement with more placeholders gets NULLs.
    EXPECT_TRUE(m_db.ExecuteBound(L"INSERT INTO t VALUES(?,?)", {L"only"}));
    EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t WHERE name='only' AND value IS NULL"), L"1");
}

// The INSERT of an update-or-insert runs only after an UPDATE that ran and changed no row: an
// UPDATE that failed fails the write and adds nothing.
TEST_F(DatabaseTest, UpdateOrInsertInsertsOnlyAfterAnUpdateThatChangedNothing) {
    // 'taken' is there for the third case: renaming 'a' to it breaks the UNIQUE constraint, which
    // makes the UPDATE fail rather than match no row.
    ASSERT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('taken','0');INSERT INTO t VALUES('a','1')"));
    struct Case {
        const char* name;
        const wchar_t* update;
        bool result;
        bool inserted;
        const wchar_t* rowsOfB;
    };
    // The second UPDATE looks for a name that does not exist but keeps one placeholder in use, so
    // the same bound text 'a' fits all three cases.
    const Case cases[] = {
        {"a row is there", L"UPDATE t SET value='2' WHERE name=?", true, false, L"0"},
        {"no row yet", L"UPDATE t SET value='2' WHERE name='none' AND ?<>''", true, true, L"1"},
        {"the update fails", L"UPDATE t SET name='taken' WHERE name=?", false, false, L"0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case leaves a row 'b' behind; without this the third would count 1 where it
        // expects 0.
        ASSERT_TRUE(m_db.Execute(L"DELETE FROM t WHERE name='b'"));
        // Starts as the opposite of the expected value, so the call has to write the flag in each
        // case, including the one where it fails.
        bool inserted = !c.inserted;
        EXPECT_EQ(m_db.UpdateOrInsert(c.update, {L"a"}, L"INSERT INTO t VALUES('b', ?)", {L"3"}, &inserted), c.result);
        EXPECT_EQ(inserted, c.inserted);
        EXPECT_EQ(storagetest::ReadOne(m_db, L"SELECT COUNT(*) FROM t WHERE name='b'"), c.rowsOfB);
    }
}

TEST_F(DatabaseTest, ConstraintErrorText) {
    m_db.Execute(L"INSERT INTO t VALUES('a','1')");
    EXPECT_FALSE(m_db.ExecuteBound(L"INSERT INTO t VALUES(?,?)", {L"a", L"2"}));
    // 19 is SQLITE_CONSTRAINT and 2067 its UNIQUE variant: the extended code keeps the primary one
    // in its low byte, 19 + 8 * 256 = 2067.
    EXPECT_EQ(m_db.GetLastErrorText(), L"19,2067,UNIQUE constraint failed: t.name");
    EXPECT_EQ(m_db.GetLastErrorMessage(), L"UNIQUE constraint failed: t.name");
    // A run starts by clearing the result code; success leaves the rest of the record in place.
    EXPECT_TRUE(m_db.Execute(L"INSERT INTO t VALUES('b','1')"));
    EXPECT_EQ(m_db.GetLastResult(), 0);
    // After a success the extended code and message still describe the older failure, so a caller
    // has to look at the result code or the return value first.
    EXPECT_EQ(m_db.GetLastExtendedResult(), 2067);
    EXPECT_EQ(m_db.GetLastErrorMessage(), L"UNIQUE constraint failed: t.name");
}

TEST_F(DatabaseTest, QueryRowAndStatements) {
    m_db.Execute(L"INSERT INTO t VALUES('a',NULL)");
    // The existing entry shows that QueryRow appends its columns and does not clear the vector.
    // NULL arrives as empty text and the number 7 as "7".
    std::vector<std::wstring> row{L"kept"};
    EXPECT_TRUE(m_db.QueryRow(L"SELECT name, value, 7 FROM t", {}, row));
    EXPECT_EQ(row, (std::vector<std::wstring>{L"kept", L"a", L"", L"7"}));
    row.clear();
    EXPECT_FALSE(m_db.QueryRow(L"SELECT name FROM t WHERE name=?", {L"zzz"}, row));
    EXPECT_TRUE(row.empty());

    CTvDbStatement stmt(m_db);
    // Before anything is compiled the count is -1, which differs from the 0 columns of a statement
    // that returns no data.
    EXPECT_EQ(stmt.GetColumnCount(), -1);
    std::wstring text = L"unchanged";
    EXPECT_FALSE(stmt.GetText(0, text));
    EXPECT_FALSE(stmt.Step());
    // 9000000000 is above the 32-bit limit of 2147483647, so the third column needs GetInt64.
    ASSERT_TRUE(stmt.PrepareBound(L"SELECT value, 42, 9000000000 FROM t WHERE name=?", {L"a"}));
    EXPECT_FALSE(stmt.Prepare(L"SELECT 1")) << "a held statement refuses a second compile";
    // The refused Prepare left the first statement in place, still with its three columns.
    EXPECT_EQ(stmt.GetColumnCount(), 3);
    ASSERT_TRUE(stmt.Step());
    EXPECT_TRUE(stmt.GetText(0, text));
    // Unlike QueryRow, which turns NULL into empty text, GetText keeps what the caller had, so a
    // default set beforehand survives.
    EXPECT_EQ(text, L"unchanged") << "NULL leaves the value alone";
    int small = 0;
    std::int64_t big = 0;
    EXPECT_TRUE(stmt.GetInt(1, small));
    EXPECT_TRUE(stmt.GetInt64(2, big));
    EXPECT_EQ(small, 42);
    EXPECT_EQ(big, 9000000000LL);
    EXPECT_FALSE(stmt.Step());
    // Reaching the end does not release the statement; Finalize does, and then the object can
    // compile another.
    stmt.Finalize();
    EXPECT_TRUE(stmt.Prepare(L"SELECT 1"));
    // The statement is a temporary that is gone after this line, yet its error can still be read
    // from the connection.
    EXPECT_FALSE(CTvDbStatement(m_db).Prepare(L"SELEC nonsense"));
    EXPECT_EQ(m_db.GetLastResult(), SQLITE_ERROR);
}

TEST_F(DatabaseTest, TableHelpers) {
    m_db.Execute(L"CREATE TABLE e(a TEXT NOT NULL DEFAULT 'x', b)");
    std::vector<std::wstring> tables;
    EXPECT_TRUE(m_db.ListTables(tables));
    // The tables come in the order they were created, not by name: t before e.
    EXPECT_EQ(tables, (std::vector<std::wstring>{L"t", L"e"}));

    std::vector<ColumnInfo> columns;
    EXPECT_TRUE(m_db.GetTableColumns(L"e", columns));
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0].name, L"a");
    EXPECT_EQ(columns[0].type, L"TEXT");
    EXPECT_TRUE(columns[0].notNull);
    // The default is reported as SQL text, so the quotes belong to the value.
    EXPECT_EQ(columns[0].defaultValue, L"'x'");
    EXPECT_EQ(columns[1].type, L"");
    EXPECT_FALSE(columns[1].notNull);
    columns.clear();
    EXPECT_FALSE(m_db.GetTableColumns(L"missing", columns));

    bool empty = false;
    EXPECT_TRUE(m_db.IsTableEmpty(L"e", empty));
    EXPECT_TRUE(empty);
    // Column a is NOT NULL but takes its default 'x', so naming b alone is enough.
    m_db.Execute(L"INSERT INTO e(b) VALUES(1)");
    EXPECT_TRUE(m_db.IsTableEmpty(L"e", empty));
    EXPECT_FALSE(empty);
    // Set to true so that the failing call must reset it: a caller that ignores the result does
    // not take a missing table for an empty one.
    empty = true;
    EXPECT_FALSE(m_db.IsTableEmpty(L"missing", empty));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(m_db.IsTableEmpty(L"", empty));

    EXPECT_TRUE(m_db.DropTable(L"e"));
    // Dropping a table that is already gone counts as a failure.
    EXPECT_FALSE(m_db.DropTable(L"e"));
    EXPECT_TRUE(m_db.SetUserVersion(30));
    EXPECT_EQ(storagetest::ReadOne(m_db, L"PRAGMA user_version"), L"30");
    EXPECT_TRUE(m_db.DropAllTables());
    tables.clear();
    m_db.ListTables(tables);
    EXPECT_TRUE(tables.empty());
}

// Names read from files go into SQL only quoted: a planted name is a name, not a statement.
TEST_F(DatabaseTest, HostileNamesStayNames) {
    // Pasted raw between quotes, the name would end at its own quote, run DROP TABLE t, and
    // comment out the rest of the statement.
    const std::wstring hostile = L"x\"; DROP TABLE t; --";
    ASSERT_TRUE(m_db.Execute(L"CREATE TABLE " + QuoteIdentifier(hostile) + L"(" + QuoteIdentifier(L"c\"ol") + L")"));
    m_db.Execute(L"INSERT INTO t VALUES('keep','1')");

    std::vector<std::wstring> tables;
    m_db.ListTables(tables);
    ASSERT_NE(std::find(tables.begin(), tables.end(), hostile), tables.end());
    std::vector<ColumnInfo> columns;
    EXPECT_TRUE(m_db.GetTableColumns(hostile, columns));
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].name, L"c\"ol");
    bool empty = false;
    EXPECT_TRUE(m_db.IsTableEmpty(hostile, empty));
    EXPECT_TRUE(empty);
    EXPECT_TRUE(m_db.DropTable(hostile));
    EXPECT_EQ(storagetest::CountRows(m_db, L"t"), 1) << "table t must survive";
    // The whole name is wrapped in quotes and each inner quote is doubled, which SQLite reads back
    // as one.
    EXPECT_EQ(QuoteIdentifier(L"a\"b"), L"\"a\"\"b\"");
}

TEST_F(DatabaseTest, DropAllTablesJoinsAnOpenTransaction) {
    m_db.Execute(L"CREATE TABLE u(a)");
    ASSERT_TRUE(m_db.BeginTransaction());
    EXPECT_TRUE(m_db.DropAllTables());
    // sqlite3_get_autocommit returns 0 inside a transaction. SQLite does not nest BEGIN, so the
    // helper has to work within the caller's transaction and leave its end to the caller.
    EXPECT_EQ(sqlite3_get_autocommit(m_db.Handle()), 0) << "the caller's transaction is still open";
    EXPECT_TRUE(m_db.Execute(L"ROLLBACK"));
    std::vector<std::wstring> tables;
    m_db.ListTables(tables);
    // Table changes roll back like rows do, so both t and u are back.
    EXPECT_EQ(tables.size(), 2u) << "rolled back with the caller's transaction";
}

TEST_F(DatabaseTest, IntegrityCheck) {
    m_db.Execute(L"INSERT INTO t VALUES('a','1')");
    // The duplicate name fails on purpose, leaving an error text to compare after the check.
    ASSERT_FALSE(m_db.Execute(L"INSERT INTO t VALUES('a','1')"));
    const std::wstring before = m_db.GetLastErrorText();
    EXPECT_FALSE(m_db.IsCorrupted());
    EXPECT_EQ(m_db.GetLastErrorText(), before) << "a sound check leaves the error fields";

    // Damage the table's pages and check again on a fresh connection.
    m_db.BeginTransaction();
    // 2000 rows of 200 characters fill over 400 KB, so the damage at byte 4096 * 20 + 100 = 82020
    // lands inside the file and far from its header.
    for (int i = 0; i < 2000; ++i)
        m_db.ExecuteBound(L"INSERT INTO t VALUES(?,?)", {L"n" + std::to_wstring(i), std::wstring(200, L'v')});
    m_db.CommitTransaction();
    m_db.Close();
    storagetest::Damage(m_folder.File(L"t.db"), 4096 * 20 + 100, 3000);
    CTvDatabase damaged;
    // The open still succeeds because the start of the file is intact; it takes the integrity
    // check to find the damage.
    ASSERT_TRUE(damaged.Open(m_folder.File(L"t.db"), false, false));
    EXPECT_TRUE(damaged.IsCorrupted());
    EXPECT_FALSE(damaged.GetLastErrorMessage().empty());
    // "ok" is the single text SQLite's integrity check returns for a sound file.
    EXPECT_NE(damaged.GetLastErrorMessage(), L"ok");
}

TEST(Database, NotADatabaseAndNoConnection) {
    TempFolder folder;
    // 5000 letters carry no SQLite header, so the first real read fails with SQLITE_NOTADB.
    storagetest::WriteBytes(folder.File(L"text.db"), std::string(5000, 'z'));
    CTvDatabase db;
    ASSERT_TRUE(db.Open(folder.File(L"text.db"), false, false)) << "SQLite reads the file lazily";
    EXPECT_TRUE(db.IsCorrupted());
    EXPECT_EQ(db.GetLastResult(), SQLITE_NOTADB);

    CTvDatabase none;
    EXPECT_FALSE(none.Open(L"", false, false));
    EXPECT_FALSE(none.Execute(L"SELECT 1"));
    EXPECT_EQ(none.GetLastResult(), SQLITE_MISUSE);
    EXPECT_FALSE(none.ExecuteBound(L"SELECT ?", {L"1"}));
    EXPECT_FALSE(CTvDbStatement(none).Prepare(L"SELECT 1"));
    std::vector<std::wstring> tables;
    EXPECT_FALSE(none.ListTables(tables));
    // Without a connection nothing can be checked, and the answer is then corrupted, not sound.
    EXPECT_TRUE(none.IsCorrupted());

    CTvDatabase readOnly;
    // The last argument asks for read-only access, which does not create a missing file.
    EXPECT_FALSE(readOnly.Open(folder.File(L"missing.db"), false, true));
    EXPECT_FALSE(readOnly.IsOpen());
    EXPECT_EQ(readOnly.GetLastResult(), SQLITE_CANTOPEN);
}

TEST(Database, ReadOnlyConnectionRefusesWrites) {
    TempFolder folder;
    {
        // A writable connection has to make the file first; its scope ends before the read-only
        // one opens.
        CTvDatabase db;
        ASSERT_TRUE(db.Open(folder.File(L"r.db"), false, false));
        db.Execute(L"CREATE TABLE t(a)");
    }
    CTvDatabase db;
    ASSERT_TRUE(db.Open(folder.File(L"r.db"), false, true));
    EXPECT_FALSE(db.Execute(L"INSERT INTO t VALUES(1)"));
    EXPECT_EQ(db.GetLastResult(), SQLITE_READONLY);
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
    TempFolder folder;
    CTvDatabase db;
    ASSERT_TRUE(db.Open(folder.File(L"x.db"), false, false));
    db.Execute(L"CREATE TABLE t(a)");
    {
        // Leaving the scope without Commit makes the destructor roll back, so the inserted row is
        // gone afterwards.
        CTvDbTransaction tx(db);
        ASSERT_TRUE(tx.IsActive());
        db.Execute(L"INSERT INTO t VALUES(1)");
    }
    EXPECT_EQ(storagetest::CountRows(db, L"t"), 0);
    {
        CTvDbTransaction tx(db);
        db.Execute(L"INSERT INTO t VALUES(2)");
        EXPECT_TRUE(tx.Commit());
        // The first Commit ended the transaction, so a second has nothing to commit and says so.
        EXPECT_FALSE(tx.Commit());
    }
    EXPECT_EQ(storagetest::CountRows(db, L"t"), 1);
}

// A writer that holds the file makes the other connection wait and retry; once the file stays
// held through every retry the write fails with SQLITE_BUSY.
TEST(Database, BusyFileIsRetriedThenReported) {
    TempFolder folder;
    const std::wstring path = folder.File(L"busy.db");
    CTvDatabase holder, waiter;
    ASSERT_TRUE(holder.Open(path, false, false));
    holder.Execute(L"CREATE TABLE t(a)");
    ASSERT_TRUE(waiter.Open(path, false, false));

    // EXCLUSIVE takes the lock at once, whereas a plain BEGIN would wait for the first read or
    // write and let the other connection through.
    ASSERT_TRUE(holder.Execute(L"BEGIN EXCLUSIVE"));
    // The thread uses holder while this one waits in waiter; holder is not touched here again
    // until the join.
    std::thread release([&] {
        Sleep(1000);
        holder.Execute(L"COMMIT");
    });
    EXPECT_TRUE(waiter.Execute(L"INSERT INTO t VALUES(1)")) << "retried until the holder committed";
    release.join();

    ASSERT_TRUE(holder.Execute(L"BEGIN EXCLUSIVE"));
    EXPECT_FALSE(waiter.Execute(L"INSERT INTO t VALUES(2)"));
    EXPECT_EQ(waiter.GetLastResult(), SQLITE_BUSY);
    holder.Execute(L"COMMIT");
}

// A write refused because another connection holds the file (here a reader's open transaction,
// which no commit can pass) fails after the busy retries and is logged as an Error naming the
// table, the file and the SQLite codes, whichever way the write was made.
TEST(Database, WriteRefusedForALockIsLoggedWithItsTable) {
    struct Case {
        const char* name;
        std::function<bool(CTvDatabase&)> write;
        const char* table;
    };
    const Case cases[] = {
        {"a bound statement",
         [](CTvDatabase& db) { return db.ExecuteBound(L"UPDATE t SET b=? WHERE a=?", {L"new", L"1"}); }, "t"},
        {"a prepared statement",
         [](CTvDatabase& db) {
             CTvDbStatement insert(db);
             // The table name is quoted here, yet the log is expected to show it as a bare t.
             if (!insert.PrepareBound(L"INSERT INTO \"t\"(a, b) VALUES(?, ?)", {L"2", L"two"})) return false;
             // Step returns false both at the end and on an error, so ReachedEnd decides whether
             // the row was written.
             insert.Step();
             return insert.ReachedEnd();
         },
         "t"},
        {"the commit of a transaction",
         [](CTvDatabase& db) {
             CTvDbTransaction transaction(db);
             // A reader's shared lock does not stop the INSERT, only the commit that must write
             // the file. COMMIT names no table, so the log has to take u from the write before it.
             return transaction.IsActive() && db.ExecuteBound(L"INSERT INTO u VALUES(?)", {L"x"}) && transaction.Commit();
         },
         "u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::wstring path = folder.File(L"locked.db");
        CTvDatabase reader, writer;
        ASSERT_TRUE(reader.Open(path, false, false));
        ASSERT_TRUE(reader.Execute(L"CREATE TABLE t(a, b); CREATE TABLE u(c); INSERT INTO t VALUES(1, 'old')"));
        ASSERT_TRUE(writer.Open(path, false, false));
        // A plain BEGIN locks nothing yet; the count that follows takes the shared lock.
        ASSERT_TRUE(reader.Execute(L"BEGIN"));
        ASSERT_EQ(storagetest::CountRows(reader, L"t"), 1);  // holds the shared lock from here on

        storagetest::LogCapture log;
        EXPECT_FALSE(c.write(writer));
        // Both codes are 5, SQLITE_BUSY, with no finer extended code.
        EXPECT_TRUE(log.Contains(std::string("Write to ") + c.table +
                                 " in locked.db failed, the file is locked by another connection: 5,5,database is locked"))
            << log.Text();
        ASSERT_TRUE(reader.Execute(L"COMMIT"));
    }
}
