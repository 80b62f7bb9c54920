// The one way the service talks to SQLite: a connection (CTvDatabase) and a compiled statement on
// it (CTvDbStatement). Texts are wide in the program and UTF-8 at SQLite; every parameter is
// bound as text; a busy file is retried for about ten seconds; the last error of a connection is
// kept as a code pair and a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Torvan {
namespace TVQEL {

struct ColumnInfo {
    std::wstring name;
    std::wstring type;
    bool notNull = false;
    std::wstring defaultValue;
};

// What an integrity check found: a file that another connection holds locked through the whole
// busy wait (or that could not be read just now) could not be checked, which says nothing about
// its soundness.
enum class DbIntegrity { Sound, Damaged, Locked };

// Whether an SQLite result (primary or extended) says another connection holds the file or table.
bool IsLockResult(int resultCode);
// Whether an SQLite result says the file is not a database or is damaged: the only results that
// judge a file. A lock, a failed read or write, a full disk say nothing about what it holds.
bool IsDamageResult(int resultCode);

// An identifier as an SQL quoted name ("..." with inner quotes doubled). Names read from files
// on disk always go through this; they are never pasted into SQL as they are.
std::wstring QuoteIdentifier(const std::wstring& name);

class CTvDatabase {
public:
    CTvDatabase();
    ~CTvDatabase();
    CTvDatabase(const CTvDatabase&) = delete;
    CTvDatabase& operator=(const CTvDatabase&) = delete;

    // legacyFlag adds SQLite open-flag bit 0x100000, which SQLite ignores; no caller sets it.
    bool Open(const std::wstring& path, bool legacyFlag, bool readOnly);
    void Close();
    bool IsOpen() const { return m_open; }

    // One or more statements without parameters; a statement that yields a row fails the run.
    bool Execute(const std::wstring& sql, int* changes = nullptr);
    // One or more statements, each bound with the texts as parameters 1..n.
    bool ExecuteBound(const std::wstring& sql, const std::vector<std::wstring>& parameters, int* changes = nullptr,
                      std::int64_t* lastRowId = nullptr);
    // An update-or-insert: the INSERT runs only when the UPDATE ran and changed no row. An UPDATE
    // that failed fails the write, since inserting then would add a second row beside the one it
    // could not reach, or wait out the same lock once more. `inserted` tells which one wrote.
    bool UpdateOrInsert(const std::wstring& update, const std::vector<std::wstring>& updateValues,
                        const std::wstring& insert, const std::vector<std::wstring>& insertValues,
                        bool* inserted = nullptr);
    // The same, both statements bound with the same texts.
    bool UpdateOrInsert(const std::wstring& update, const std::wstring& insert,
                        const std::vector<std::wstring>& values) {
        return UpdateOrInsert(update, values, insert, values);
    }
    bool BeginTransaction();
    bool CommitTransaction();
    // True only when a row was read; its columns are appended as texts (NULL as empty text).
    bool QueryRow(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                  std::vector<std::wstring>& row);
    // False when the list could not be read to its end, with the reason in the error fields.
    bool ListTables(std::vector<std::wstring>& tables);
    bool GetTableColumns(const std::wstring& table, std::vector<ColumnInfo>& columns);
    bool DropTable(const std::wstring& table);
    bool DropAllTables();
    bool IsTableEmpty(const std::wstring& table, bool& empty);
    // The full integrity check: true when the file is damaged or the check cannot be run. A sound
    // result is remembered for the file as it stands (DbIntegrityVerdict).
    bool IsCorrupted();
    // The full check with its three outcomes; with trustVerdict it does not read the whole file
    // while this process holds a sound verdict for it unchanged since. The error fields hold the
    // first line of the report for damage, SQLite's busy or locked code for a locked file.
    DbIntegrity CheckIntegrity(bool trustVerdict);
    bool SetUserVersion(int version);

    // "code,extended code,message".
    std::wstring GetLastErrorText() const;
    std::wstring GetLastErrorMessage() const { return m_lastError; }
    int GetLastResult() const { return m_lastResult; }
    int GetLastExtendedResult() const { return m_lastExtendedResult; }
    // Records the connection's error for any code other than OK, ROW and DONE.
    void SetError(int resultCode);
    // What SQLite reports for a call on no connection.
    void SetMisuse();

    sqlite3* Handle() const { return m_db; }

    // A statement result of this connection: damage makes the process forget its verdict for the
    // file, so the next open checks and repairs it.
    void NoteResult(int resultCode);
    // The connection's own commits keep the process's verdict for the file, whether or not it was
    // opened with the check: before its first write it takes the verdict on when it holds for the
    // file as it then stands. For the store handles; a plain connection leaves the verdict alone.
    void CarryVerdictThroughWrites() { m_seekVerdict = true; }
    // For a connection kept open between uses (CTvKeptDatabase), at the start of a use: whether
    // this process's sound verdict holds for the file as it stands, which the connection then
    // carries through its writes as a new connection would (what other connections committed
    // since its last use was theirs to judge). False when it does not hold, and a new connection
    // must check the file (this one's page cache could hide what the disk holds now), or when the
    // file could not be read, `locked` telling the two apart.
    bool ResumeVerdict(bool& locked);
    // A statement is about to write.
    void BeforeWrite();
    // A statement (its text) that failed with `resultCode`: a refused write is logged as an Error
    // naming the table and the code, since the caller only sees false.
    void NoteStatementFailure(const char* sql, int resultCode);
    // A statement that ran: the table a write of an open transaction touched, named if its COMMIT
    // is refused.
    void NoteStatementDone(sqlite3_stmt* stmt);

private:
    bool Run(const std::wstring& sql, const std::vector<std::wstring>* parameters, int* changes,
             std::int64_t* lastRowId);
    DbIntegrity RunFullCheck();
    void TrackVerdict(std::int64_t dataVersion);
    // After this connection's own commits the verdict moves along with the file, as long as no
    // other connection has written to it since the verdict was confirmed here.
    void RefreshVerdictAfterCommit();
    static int CountCommit(void* self);

    sqlite3* m_db = nullptr;
    // SQLite's data version of the file when this connection confirmed the verdict; -1 when it did not.
    std::int64_t m_verifiedDataVersion = -1;
    int m_commitsSinceStamp = 0;
    // Whether this connection is still to look for a verdict to carry through its first write.
    bool m_seekVerdict = false;
    // The last write inside the open transaction, named if its COMMIT is refused. Kept as text
    // and read only then, so repeating one statement costs a comparison.
    std::string m_transactionWriteSql;
    bool m_open = false;
    std::int32_t m_lastResult = 0;
    std::int32_t m_lastExtendedResult = 0;
    std::wstring m_lastError;
};

class CTvDbStatement {
public:
    explicit CTvDbStatement(CTvDatabase& database);
    ~CTvDbStatement();
    CTvDbStatement(const CTvDbStatement&) = delete;
    CTvDbStatement& operator=(const CTvDbStatement&) = delete;

    // Compiles the first statement of the text; refused while a statement is held.
    bool Prepare(const std::wstring& sql);
    bool PrepareBound(const std::wstring& sql, const std::vector<std::wstring>& parameters);
    // Runs the prepared statement once more with new texts for its parameters (a statement
    // prepared once and run for many rows); true when it ran to its end, with the rows it changed.
    bool RunBound(const std::vector<std::wstring>& parameters, int* changes = nullptr);
    // True only when a row is available.
    bool Step();
    // Whether the last Step ran to the end of the results (no row, no error).
    bool ReachedEnd() const;
    // SQLite's result of the last Step (0 before the first).
    int LastResult() const { return m_lastStep; }
    // A NULL column leaves `value` as it is.
    bool GetText(int index, std::wstring& value);
    bool GetInt(int index, int& value);
    bool GetInt64(int index, std::int64_t& value);
    int GetColumnCount() const;
    void Finalize();

private:
    sqlite3_stmt* m_stmt = nullptr;
    CTvDatabase& m_db;
    int m_lastStep = 0;
};

// A write transaction taken at once (BEGIN IMMEDIATE) and rolled back at the end of its scope
// unless committed, so a record written with several statements is all there or not at all.
class CTvDbTransaction {
public:
    explicit CTvDbTransaction(CTvDatabase& database);
    ~CTvDbTransaction();
    CTvDbTransaction(const CTvDbTransaction&) = delete;
    CTvDbTransaction& operator=(const CTvDbTransaction&) = delete;

    bool IsActive() const { return m_active; }
    bool Commit();

private:
    CTvDatabase& m_db;
    bool m_active = false;
};

}  // namespace TVQEL
}  // namespace Torvan
