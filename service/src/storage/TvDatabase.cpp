/*
 * Runs SQL over one SQLite connection and keeps a stored integrity verdict in step with what that
 * connection commits. Run executes scripts and bound statements, CTvDbStatement reads rows or
 * repeats a bound statement, and CTvDbTransaction rolls back unless committed. A check or
 * ResumeVerdict starts tracking the file's data version, a commit hook counts commits, and Run and
 * Close then stamp the file again or drop the verdict. SetError records failures and passes damage
 * codes on to the verdict. Statements and transactions refer to the database object, so they must
 * end before it is closed.
 */
#include "storage/TvDatabase.h"

#include "base/StringUtils.h"
#include "storage/DbFaults.h"
#include "storage/DbIntegrityVerdict.h"
#include "etwlogging/TvQELLogger.h"

#include <sqlite3.h>

#include <windows.h>

#include <cctype>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kStatement = L"Torvan::TVQEL::CTvDatabase::Execute";
constexpr int kLegacyOpenFlag = 0x100000;
constexpr int kBusyRetries = 4;
constexpr DWORD kBusyWaitMs = 2000;

// Retried five times, about ten seconds in all, then the operation fails with SQLITE_BUSY.
int BusyHandler(void*, int previousCalls) {
    // SQLite passes 0 on the first call, so the values 0 to 4 each wait 2000 ms and the sixth
    // call, with 5, gives up.
    if (previousCalls > kBusyRetries) return 0;
    Sleep(kBusyWaitMs);
    return 1;
}

// Every statement of the stores is stepped here, so a test can fail any one of them.
int StepStatement(sqlite3_stmt* stmt, bool* injected = nullptr) {
    if (DbFaults::Active()) [[unlikely]] {
        // A code from here replaces the step, so the statement never ran and SQLite holds no error
        // for it. Callers use the injected flag to avoid asking SQLite in that case.
        const int code = DbFaults::OnStep(sqlite3_db_handle(stmt));
        if (injected) *injected = code != 0;
        if (code != 0) return code;
    }
    return sqlite3_step(stmt);
}

std::wstring ColumnText(sqlite3_stmt* stmt, int index) {
    // The text is fetched before its length because sqlite3_column_bytes then counts the UTF-8
    // bytes of that same form. A NULL column becomes an empty string.
    const unsigned char* text = sqlite3_column_text(stmt, index);
    if (!text) return {};
    return stringutils::FromUtf8(std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))));
}

void BindTexts(sqlite3_stmt* stmt, const std::vector<std::wstring>& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string utf8 = stringutils::ToUtf8(parameters[i]);
        // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own
        // copy, which is needed because utf8 is destroyed at the end of each pass.
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), utf8.c_str(), static_cast<int>(utf8.size()),
                          SQLITE_TRANSIENT);
    }
}

// The words of a statement's head: identifiers and keywords (with any schema prefix), quoted
// names without their quotes, and single punctuation characters.
std::vector<std::string> LeadingWords(const char* sql, std::size_t count) {
    std::vector<std::string> words;
    const char* p = sql ? sql : "";
    // The count keeps the scan to the head of the statement, so long value lists are not read.
    // INSERT INTO "main"."t" gives INSERT, INTO, main, a dot and t.
    while (*p && words.size() < count) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isspace(c)) {
            ++p;
        } else if (c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : static_cast<char>(c);
            std::string word;
            for (++p; *p; ++p) {
                if (*p == close) {
                    // A doubled quote stands for one quote inside the name, so "a""b" yields a"b.
                    // A name in square brackets has no such escape and ends at the first closing
                    // bracket.
                    if (close != ']' && p[1] == close) {
                        word += *++p;
                        continue;
                    }
                    ++p;
                    break;
                }
                word += *p;
            }
            words.push_back(word);
        } else if (std::isalnum(c) || c == '_' || c >= 0x80) {
            std::string word;
            while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '$' ||
                          static_cast<unsigned char>(*p) >= 0x80))
                word += *p++;
            words.push_back(word);
        } else {
            words.emplace_back(1, *p++);
        }
    }
    return words;
}

// Only the statement's word is upper-cased, so keyword must be given in capitals. Both must end
// together: INTO does not match INTOX or INT.
bool IsWord(const std::vector<std::string>& words, std::size_t index, const char* keyword) {
    if (index >= words.size()) return false;
    const std::string& word = words[index];
    std::size_t i = 0;
    for (; keyword[i] && i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
    return !keyword[i] && i == word.size();
}

// The table a statement writes, read from its text: the target of INSERT, REPLACE, UPDATE, DELETE,
// CREATE TABLE or DROP TABLE; empty for any other statement.
std::wstring WrittenTable(const char* sql) {
    // Twelve words are enough for the longest head handled here: CREATE TEMP TABLE IF NOT EXISTS
    // main . t has nine.
    const std::vector<std::string> words = LeadingWords(sql, 12);
    std::size_t at = 0;
    const auto skip = [&](const char* keyword) {
        if (IsWord(words, at, keyword)) ++at;
    };
    if (IsWord(words, 0, "INSERT") || IsWord(words, 0, "REPLACE")) {
        while (at < words.size() && !IsWord(words, at, "INTO")) ++at;
        // Stepping past INTO also covers INSERT OR REPLACE INTO t. If no INTO was found, the index
        // ends beyond the list and the bounds check below returns an empty name.
        ++at;
    } else if (IsWord(words, 0, "UPDATE")) {
        at = 1;
        // The conflict clause is two words long, as in UPDATE OR IGNORE t, so the table moves from
        // index 1 to index 3.
        if (IsWord(words, at, "OR")) at += 2;
    } else if (IsWord(words, 0, "DELETE")) {
        at = 1;
        skip("FROM");
    } else if (IsWord(words, 0, "CREATE") || IsWord(words, 0, "DROP")) {
        at = 1;
        skip("TEMP");
        skip("TEMPORARY");
        if (!IsWord(words, at, "TABLE")) return {};
        ++at;
        skip("IF");
        skip("NOT");
        skip("EXISTS");
    } else {
        return {};
    }
    if (at >= words.size()) return {};
    // A schema prefix: "main"."table".
    if (at + 2 < words.size() && words[at + 1] == ".") at += 2;
    return stringutils::FromUtf8(words[at]);
}

// The primary code is the low byte of the extended one: 266, a read error, is 10 + 256 and so has
// the primary code 10.
struct ErrorRecord {
    int primary = 0;
    int extended = 0;
    std::wstring message;
};

// The connection's own record of its last error; when it holds none (the code was made by a test
// in place of a step), the code stands as it is, with SQLite's text for it.
ErrorRecord ErrorOf(sqlite3* db, int resultCode) {
    ErrorRecord error;
    const int extended = sqlite3_extended_errcode(db);
    const int primary = extended & 0xFF;
    if (primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE) {
        error.primary = extended & 0xFF;
        error.extended = extended;
        const char* message = sqlite3_errmsg(db);
        if (message) error.message = stringutils::FromUtf8(message);
    } else {
        error.primary = resultCode & 0xFF;
        error.extended = resultCode;
        error.message = stringutils::FromUtf8(sqlite3_errstr(resultCode));
    }
    return error;
}

std::wstring FileNameOf(sqlite3* db) {
    const char* path = db ? sqlite3_db_filename(db, "main") : nullptr;
    if (!path) return {};
    const std::wstring full = stringutils::FromUtf8(path);
    // Either kind of slash ends the folder part, and a name without one is returned whole. The log
    // lines thus show the file name and not its folder.
    const std::size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? full : full.substr(slash + 1);
}

}  // namespace

bool IsLockResult(int resultCode) {
    // Masking to the low byte lets extended codes count too: 517, a busy snapshot, is 5 + 512 and
    // is still recognised as SQLITE_BUSY.
    const int primary = resultCode & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Covers both a malformed database and a file that SQLite does not accept as a database at all.
// Lock, read and other errors say nothing about damage and give false.
bool IsDamageResult(int resultCode) {
    const int primary = resultCode & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Table names cannot be bound as parameters, so they go into the SQL text through this function.
// Doubling inner quotes keeps the name one identifier: a"b becomes "a""b".
std::wstring QuoteIdentifier(const std::wstring& name) {
    std::wstring quoted = L"\"";
    for (wchar_t c : name) {
        if (c == L'"') quoted += L'"';
        quoted += c;
    }
    return quoted + L"\"";
}

CTvDatabase::CTvDatabase() = default;

CTvDatabase::~CTvDatabase() {
    Close();
    m_lastError.clear();
}

bool CTvDatabase::Open(const std::wstring& path, bool legacyFlag, bool readOnly) {
    m_open = false;
    m_lastResult = 0;
    if (path.empty()) return false;
    Close();
    // A read-write open creates a missing file, while a read-only open fails on it. FULLMUTEX has
    // SQLite serialise calls made on this connection from several threads.
    int flags = SQLITE_OPEN_FULLMUTEX | (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (legacyFlag) flags |= kLegacyOpenFlag;
    const std::string utf8 = stringutils::ToUtf8(path);
    m_verifiedDataVersion = -1;
    m_commitsSinceStamp = 0;
    m_seekVerdict = false;
    const int rc = sqlite3_open_v2(utf8.c_str(), &m_db, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and the error text is read from
    // it. That handle stays in m_db, with m_open false, until the next Close.
    SetError(rc);
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(m_db, &BusyHandler, nullptr);
        sqlite3_extended_result_codes(m_db, 1);
        m_open = true;
    }
    return m_open;
}

void CTvDatabase::Close() {
    if (m_db) {
        // Must come before sqlite3_close, as reading the new stamp and storing the verdict both
        // need the live connection.
        RefreshVerdictAfterCommit();
        // Closing keeps the thread's last-error code for whoever reports a failure afterwards.
        const DWORD lastError = GetLastError();
        sqlite3_close(m_db);
        SetLastError(lastError);
        m_db = nullptr;
    }
    m_open = false;
    m_verifiedDataVersion = -1;
    m_commitsSinceStamp = 0;
    m_seekVerdict = false;
    m_transactionWriteSql.clear();
}

// Runs each statement in the text in turn and stops at the first that does not finish with
// SQLITE_DONE. With parameters, the same list is bound from its start to every statement. Empty
// text succeeds without doing anything.
bool CTvDatabase::Run(const std::wstring& sql, const std::vector<std::wstring>* parameters, int* changes,
                      std::int64_t* lastRowId) {
    m_lastResult = 0;
    if (!m_db) {
        SetMisuse();
        return false;
    }
    const std::string utf8 = stringutils::ToUtf8(sql);
    // This pointer and the tail that SQLite returns both point into utf8, which therefore has to
    // live until the failure has been logged.
    const char* remaining = utf8.c_str();
    int rc = SQLITE_OK;
    while (remaining && *remaining) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        rc = sqlite3_prepare_v2(m_db, remaining, -1, &stmt, &tail);
        if (rc != SQLITE_OK) break;
        if (!stmt) break;  // only white space or comments were left
        if (parameters) BindTexts(stmt, *parameters);
        // Has to run before the step, while the file can still match the stored stamp; once it is
        // changed, the verdict could no longer be picked up.
        if (!sqlite3_stmt_readonly(stmt)) BeforeWrite();
        bool injected = false;
        const int step = StepStatement(stmt, &injected);
        if (step == SQLITE_DONE) {
            NoteStatementDone(stmt);
            sqlite3_finalize(stmt);
            rc = SQLITE_DONE;
            remaining = tail;
            continue;
        }
        const int finalized = sqlite3_finalize(stmt);
        // Finalizing returns the error of the failed step, but for an injected code the statement
        // never ran and finalizing would report success. A statement that returns a row ends the
        // run as well: as success when parameters were given, otherwise as failure.
        rc = parameters && !injected ? finalized : step;
        break;
    }
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE, so a statement of another
    // kind leaves the previous count in place.
    if (changes) *changes = sqlite3_changes(m_db);
    if (lastRowId) *lastRowId = sqlite3_last_insert_rowid(m_db);
    // remaining moves on only after a statement is done, so here it starts with the one that
    // failed. The error is logged and recorded before the verdict refresh, whose own statements
    // would overwrite the connection's last error.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) NoteStatementFailure(remaining, rc);
    SetError(rc);
    RefreshVerdictAfterCommit();
    return rc == SQLITE_OK || rc == SQLITE_DONE;
}

bool CTvDatabase::Execute(const std::wstring& sql, int* changes) { return Run(sql, nullptr, changes, nullptr); }

bool CTvDatabase::ExecuteBound(const std::wstring& sql, const std::vector<std::wstring>& parameters, int* changes,
                               std::int64_t* lastRowId) {
    return Run(sql, &parameters, changes, lastRowId);
}

// The row count of the update decides: SQLite counts matched rows even if their values do not
// change, so 0 means the row is missing and the insert runs. The inserted flag is set before the
// insert, so it means something only when the result is true.
bool CTvDatabase::UpdateOrInsert(const std::wstring& update, const std::vector<std::wstring>& updateValues,
                                 const std::wstring& insert, const std::vector<std::wstring>& insertValues,
                                 bool* inserted) {
    if (inserted) *inserted = false;
    int changes = 0;
    if (!ExecuteBound(update, updateValues, &changes)) return false;
    if (changes > 0) return true;
    if (inserted) *inserted = true;
    return ExecuteBound(insert, insertValues);
}

bool CTvDatabase::BeginTransaction() { return Execute(L"BEGIN;"); }

bool CTvDatabase::CommitTransaction() { return Execute(L"COMMIT;"); }

// Appends the columns of the first row to row without clearing it. No row and a failed statement
// both give false; a NULL column becomes an empty string.
bool CTvDatabase::QueryRow(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                           std::vector<std::wstring>& row) {
    CTvDbStatement stmt(*this);
    const bool compiled = parameters.empty() ? stmt.Prepare(sql) : stmt.PrepareBound(sql, parameters);
    if (!compiled || !stmt.Step()) return false;
    const int count = stmt.GetColumnCount();
    for (int i = 0; i < count; ++i) {
        std::wstring value;
        stmt.GetText(i, value);
        row.push_back(value);
    }
    return true;
}

bool CTvDatabase::ListTables(std::vector<std::wstring>& tables) {
    CTvDbStatement stmt(*this);
    if (!stmt.Prepare(L"SELECT name FROM sqlite_master WHERE type = 'table'")) return false;
    while (stmt.Step()) {
        std::wstring name;
        stmt.GetText(0, name);
        tables.push_back(name);
    }
    // A list cut short (by a lock, say) is no list: its reason is left in the error fields.
    if (stmt.ReachedEnd()) return true;
    SetError(stmt.LastResult());
    return false;
}

bool CTvDatabase::GetTableColumns(const std::wstring& table, std::vector<ColumnInfo>& columns) {
    CTvDbStatement stmt(*this);
    if (!stmt.Prepare(L"PRAGMA table_info(" + QuoteIdentifier(table) + L")")) return false;
    bool any = false;
    while (stmt.Step()) {
        ColumnInfo info;
        int notNull = 0;
        stmt.GetText(1, info.name);
        stmt.GetText(2, info.type);
        stmt.GetInt(3, notNull);
        stmt.GetText(4, info.defaultValue);
        info.notNull = notNull != 0;
        columns.push_back(info);
        any = true;
    }
    return any;
}

bool CTvDatabase::DropTable(const std::wstring& table) { return Execute(L"DROP TABLE " + QuoteIdentifier(table)); }

bool CTvDatabase::DropAllTables() {
    // The names are collected first and the listing statement is finished before any drop, because
    // SQLite refuses DROP TABLE while a SELECT on the same connection is still pending.
    std::vector<std::wstring> tables;
    if (!ListTables(tables)) return false;
    // Inside a transaction the caller already holds, the drops become part of it; a BEGIN of our
    // own would fail there and our COMMIT would end the caller's transaction early.
    const bool ownTransaction = m_db && sqlite3_get_autocommit(m_db) != 0;
    if (ownTransaction) BeginTransaction();
    for (const std::wstring& table : tables) DropTable(table);
    if (ownTransaction) CommitTransaction();
    return true;
}

// The flag is also false when the count could not be read, so look at the return value before
// trusting it.
bool CTvDatabase::IsTableEmpty(const std::wstring& table, bool& empty) {
    empty = false;
    if (table.empty()) return false;
    CTvDbStatement stmt(*this);
    if (!stmt.Prepare(L"SELECT COUNT(*) FROM " + QuoteIdentifier(table)) || !stmt.Step()) return false;
    std::int64_t count = 0;
    stmt.GetInt64(0, count);
    empty = count == 0;
    return true;
}

// A check that could not run, for instance because of a lock, also answers true here. Callers that
// must tell a lock from damage need CheckIntegrity.
bool CTvDatabase::IsCorrupted() { return CheckIntegrity(false) != DbIntegrity::Sound; }

// With trustVerdict set, a stored verdict whose stamp still holds replaces the full check, which
// has to read the whole database. Otherwise the check runs and its result updates the verdict:
// damage erases it, a sound file is remembered, and a lock leaves it alone.
DbIntegrity CTvDatabase::CheckIntegrity(bool trustVerdict) {
    if (!m_db) return RunFullCheck();
    // A statement that is stepped but not finished keeps the connection's read transaction, and with
    // it the file's shared lock, open: the stamp and the check then see the same file, and no writer
    // can commit in between.
    sqlite3_stmt* readLock = nullptr;
    std::int64_t dataVersion = -1;
    DbFileStamp stamp;
    bool stamped = false;
    // Inside a caller's transaction no stamp is taken, so the full check runs and a sound result
    // is not stored.
    if (sqlite3_get_autocommit(m_db) &&
        sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &readLock, nullptr) == SQLITE_OK && readLock) {
        // A damage code falls through on purpose: the full check then runs without a stamp and
        // gives the final judgement.
        const int step = StepStatement(readLock);
        if (step == SQLITE_ROW) {
            dataVersion = sqlite3_column_int64(readLock, 0);
            stamped = DbIntegrityVerdict::ReadStamp(m_db, stamp);
        } else if (!IsDamageResult(step)) {
            // The busy wait is spent already (or the file cannot be read now); the check would
            // only meet the same.
            sqlite3_finalize(readLock);
            SetError(step);
            return DbIntegrity::Locked;
        }
    }
    DbIntegrity integrity = DbIntegrity::Sound;
    if (!(trustVerdict && stamped && DbIntegrityVerdict::Holds(m_db, stamp))) {
        integrity = RunFullCheck();
        if (integrity == DbIntegrity::Damaged) DbIntegrityVerdict::Forget(m_db);
        // The stamp was read before the check under the same read lock, so it describes exactly
        // the content that was checked.
        if (integrity == DbIntegrity::Sound && stamped) DbIntegrityVerdict::Remember(m_db, stamp);
    }
    if (integrity == DbIntegrity::Sound && stamped) TrackVerdict(dataVersion);
    if (readLock) sqlite3_finalize(readLock);
    return integrity;
}

// A sound file gives a single row reading ok, so the first row is enough to decide. Locked stands
// for every case in which no report came and SQLite did not call the file damaged.
DbIntegrity CTvDatabase::RunFullCheck() {
    if (!m_db) {
        SetMisuse();
        return DbIntegrity::Damaged;
    }
    std::wstring firstRow;
    bool haveRow = false;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    bool injected = false;
    if (rc == SQLITE_OK && stmt) {
        rc = StepStatement(stmt, &injected);
        haveRow = rc == SQLITE_ROW;
        if (haveRow) firstRow = ColumnText(stmt, 0);
    }
    const int finalized = sqlite3_finalize(stmt);
    // Without a report the check did not run: only SQLite's own verdict of damage judges the file.
    if (!haveRow && !IsDamageResult(rc)) {
        SetError(finalized != SQLITE_OK && !injected ? finalized : rc);
        return DbIntegrity::Locked;
    }
    NoteResult(rc);
    if (haveRow && stringutils::EqualsNoCase(firstRow, L"ok")) return DbIntegrity::Sound;
    // A report names the damage in its first line; without one, SQLite's refusal of the file does.
    SetError(haveRow ? SQLITE_ERROR : rc);
    // Must follow SetError, which fills m_lastError with SQLite's general text; the first line of
    // the report replaces it.
    if (haveRow) m_lastError = firstRow;
    return DbIntegrity::Damaged;
}

// Marks the file as verified at this data version and starts counting commits from zero. SQLite
// keeps one commit hook per connection, so calling this again simply replaces the hook. The hook
// holds a raw pointer to this object.
void CTvDatabase::TrackVerdict(std::int64_t dataVersion) {
    m_verifiedDataVersion = dataVersion;
    m_commitsSinceStamp = 0;
    sqlite3_commit_hook(m_db, &CTvDatabase::CountCommit, this);
}

// SQLite runs the hook before the commit is complete and forbids using the connection inside it,
// so it just counts; the new stamp is taken later.
int CTvDatabase::CountCommit(void* self) {
    ++static_cast<CTvDatabase*>(self)->m_commitsSinceStamp;
    return 0;  // let the commit go ahead
}

// Carries the verdict over this connection's own commits so that the next open need not repeat the
// full check. It does nothing when no verdict is tracked (version -1), nothing was committed, or a
// transaction is still open.
void CTvDatabase::RefreshVerdictAfterCommit() {
    if (!m_db || m_verifiedDataVersion < 0 || m_commitsSinceStamp == 0 || !sqlite3_get_autocommit(m_db)) return;
    m_commitsSinceStamp = 0;
    sqlite3_stmt* readLock = nullptr;
    DbFileStamp stamp;
    // Never waits for another writer: a file that is busy right now is simply checked again at its
    // next open, rather than holding up the store operation that just committed.
    sqlite3_busy_handler(m_db, nullptr, nullptr);
    // Our own commits leave the data version as it was; any other connection's commit moves it.
    const bool ours = sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &readLock, nullptr) == SQLITE_OK &&
                      readLock && sqlite3_step(readLock) == SQLITE_ROW &&
                      sqlite3_column_int64(readLock, 0) == m_verifiedDataVersion &&
                      DbIntegrityVerdict::ReadStamp(m_db, stamp);
    sqlite3_busy_handler(m_db, &BusyHandler, nullptr);
    // With a verified version of 3, our commits leave it at 3 and the new stamp is stored. If
    // another connection has committed the value differs, and content nobody checked must not
    // inherit the verdict.
    if (ours) {
        DbIntegrityVerdict::Remember(m_db, stamp);
    } else {
        DbIntegrityVerdict::Forget(m_db);
        m_verifiedDataVersion = -1;
    }
    if (readLock) sqlite3_finalize(readLock);
}

// Picks up a stored verdict without ever running the full check; false means that none could be
// confirmed. locked is set when the file could not be read for a reason other than damage. Setting
// m_seekVerdict gives the first write one more try.
bool CTvDatabase::ResumeVerdict(bool& locked) {
    locked = false;
    m_verifiedDataVersion = -1;
    m_commitsSinceStamp = 0;
    m_seekVerdict = true;
    if (!m_db || !sqlite3_get_autocommit(m_db)) return false;
    // As in the check: the statement's read transaction keeps writers out while the stamp is read.
    sqlite3_stmt* readLock = nullptr;
    bool holds = false;
    if (sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &readLock, nullptr) == SQLITE_OK && readLock) {
        const int step = StepStatement(readLock);
        DbFileStamp stamp;
        if (step == SQLITE_ROW) {
            holds = DbIntegrityVerdict::ReadStamp(m_db, stamp) && DbIntegrityVerdict::Holds(m_db, stamp);
            if (holds) TrackVerdict(sqlite3_column_int64(readLock, 0));
        } else {
            NoteResult(step);
            SetError(step);
            locked = !IsDamageResult(step);
        }
    }
    if (readLock) sqlite3_finalize(readLock);
    return holds;
}

void CTvDatabase::BeforeWrite() {
    if (!m_db || !m_seekVerdict) return;
    // Cleared before the attempt, so the lookup happens at most once after each ResumeVerdict,
    // whether or not it succeeds.
    m_seekVerdict = false;
    if (m_verifiedDataVersion >= 0) return;
    sqlite3_stmt* readLock = nullptr;
    DbFileStamp stamp;
    // As after a commit, a busy file is not waited for here: the write itself waits if it must,
    // and the file is simply checked at its next checked open.
    sqlite3_busy_handler(m_db, nullptr, nullptr);
    if (sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &readLock, nullptr) == SQLITE_OK && readLock &&
        sqlite3_step(readLock) == SQLITE_ROW && DbIntegrityVerdict::ReadStamp(m_db, stamp) &&
        DbIntegrityVerdict::Holds(m_db, stamp))
        TrackVerdict(sqlite3_column_int64(readLock, 0));
    sqlite3_busy_handler(m_db, &BusyHandler, nullptr);
    if (readLock) sqlite3_finalize(readLock);
}

// Remembers the latest write inside an open transaction, because a failing COMMIT names no table
// and the log takes it from this text. Outside a transaction a write commits by itself and nothing
// needs keeping.
void CTvDatabase::NoteStatementDone(sqlite3_stmt* stmt) {
    if (m_db && !sqlite3_get_autocommit(m_db) && !sqlite3_stmt_readonly(stmt)) {
        const char* sql = sqlite3_sql(stmt);
        if (sql && m_transactionWriteSql != sql) m_transactionWriteSql = sql;
    }
}

// Logs failed writes with their table and file. For COMMIT or END the table comes from the
// transaction's last write, and a BEGIN that asks for the write lock gets a fixed label.
void CTvDatabase::NoteStatementFailure(const char* sql, int resultCode) {
    if (!m_db || resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE) return;
    std::wstring table = WrittenTable(sql);
    if (table.empty()) {
        const std::vector<std::string> words = LeadingWords(sql, 2);
        if (IsWord(words, 0, "COMMIT") || IsWord(words, 0, "END")) {
            table = WrittenTable(m_transactionWriteSql.c_str());
            if (table.empty()) table = L"(its transaction)";
        } else if (IsWord(words, 0, "BEGIN") && (IsWord(words, 1, "IMMEDIATE") || IsWord(words, 1, "EXCLUSIVE"))) {
            table = L"(a write transaction)";
        } else {
            return;  // a read; its caller reports what it could not read
        }
    }
    const ErrorRecord error = ErrorOf(m_db, resultCode);
    QELLOG_ERROR(kStatement, L"Write to %s in %s failed%s: %d,%d,%s", table.c_str(), FileNameOf(m_db).c_str(),
                 IsLockResult(resultCode) ? L", the file is locked by another connection" : L"", error.primary,
                 error.extended, error.message.c_str());
}

// Damage met by an ordinary statement withdraws the verdict at once and stops tracking, so that a
// later commit cannot store it again.
void CTvDatabase::NoteResult(int resultCode) {
    if (m_db && DbIntegrityVerdict::IsDamageCode(resultCode)) {
        DbIntegrityVerdict::Forget(m_db);
        m_verifiedDataVersion = -1;
    }
}

bool CTvDatabase::SetUserVersion(int version) {
    return Execute(stringutils::Format(L"PRAGMA user_version=%d", version));
}

// Gives primary code, extended code and message, for example 5,5,database is locked.
std::wstring CTvDatabase::GetLastErrorText() const {
    return stringutils::Format(L"%d,%d,%s", m_lastResult, m_lastExtendedResult, m_lastError.c_str());
}

void CTvDatabase::SetMisuse() {
    m_lastResult = SQLITE_MISUSE;
    m_lastExtendedResult = SQLITE_MISUSE;
    m_lastError = stringutils::FromUtf8(sqlite3_errstr(SQLITE_MISUSE));
}

void CTvDatabase::SetError(int resultCode) {
    // Success codes leave the recorded error untouched, so the message of an earlier failure stays
    // until the next one replaces it.
    if (resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE) return;
    NoteResult(resultCode);
    if (!m_db) {
        SetMisuse();
        return;
    }
    // With extended codes switched on, sqlite3_errcode answers the extended code as well; the
    // record keeps the primary code beside it.
    const ErrorRecord error = ErrorOf(m_db, resultCode);
    m_lastResult = error.primary;
    m_lastExtendedResult = error.extended;
    m_lastError = error.message;
}

CTvDbStatement::CTvDbStatement(CTvDatabase& database) : m_db(database) {}

CTvDbStatement::~CTvDbStatement() { Finalize(); }

// An object holds one statement at a time and refuses another until Finalize. Only the first
// statement of the text is compiled; text without any gives false but records no error.
bool CTvDbStatement::Prepare(const std::wstring& sql) {
    if (m_stmt) return false;
    if (!m_db.Handle()) {
        m_db.SetMisuse();
        return false;
    }
    const std::string utf8 = stringutils::ToUtf8(sql);
    const int rc = sqlite3_prepare_v2(m_db.Handle(), utf8.c_str(), -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) m_db.NoteStatementFailure(utf8.c_str(), rc);
    m_db.SetError(rc);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return false;
    }
    return m_stmt != nullptr;
}

bool CTvDbStatement::PrepareBound(const std::wstring& sql, const std::vector<std::wstring>& parameters) {
    if (m_stmt) return false;
    if (!m_db.Handle()) {
        m_db.SetMisuse();
        return false;
    }
    const std::string utf8 = stringutils::ToUtf8(sql);
    const int rc = sqlite3_prepare_v2(m_db.Handle(), utf8.c_str(), -1, &m_stmt, nullptr);
    // Binding happens only for a compiled statement; with a failed one m_stmt is null.
    if (rc == SQLITE_OK && m_stmt) BindTexts(m_stmt, parameters);
    if (rc != SQLITE_OK) m_db.NoteStatementFailure(utf8.c_str(), rc);
    m_db.SetError(rc);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return false;
    }
    return m_stmt != nullptr;
}

// Runs an already prepared statement again with new values, which saves compiling it for each row.
// True means it ran to its end.
bool CTvDbStatement::RunBound(const std::vector<std::wstring>& parameters, int* changes) {
    if (!m_stmt) {
        m_db.SetMisuse();
        return false;
    }
    sqlite3_reset(m_stmt);
    // A reset alone keeps the old bindings; clearing them makes parameters missing from a shorter
    // list NULL instead of values from the previous run.
    sqlite3_clear_bindings(m_stmt);
    BindTexts(m_stmt, parameters);
    bool injected = false;
    m_lastStep = StepStatement(m_stmt, &injected);
    m_db.NoteResult(m_lastStep);
    // After an injected failure nothing ran, and SQLite would still report the count of some
    // earlier statement.
    if (changes) *changes = injected ? 0 : sqlite3_changes(sqlite3_db_handle(m_stmt));
    int rc = SQLITE_OK;
    if (m_lastStep != SQLITE_DONE) {
        // Resetting returns the error of the failed step and also ends the statement, so that it
        // does not go on holding its locks.
        rc = injected ? m_lastStep : sqlite3_reset(m_stmt);
        m_db.NoteStatementFailure(sqlite3_sql(m_stmt), rc);
    }
    m_db.SetError(rc);
    return m_lastStep == SQLITE_DONE;
}

// True means a row is ready to read. The end of the rows and an error both give false; ReachedEnd
// tells them apart.
bool CTvDbStatement::Step() {
    if (!m_stmt) return false;
    if (!sqlite3_stmt_readonly(m_stmt)) m_db.BeforeWrite();
    m_lastStep = StepStatement(m_stmt);
    // A step's error is not recorded on the database, but damage must still reach the verdict, and
    // a write refused for a lock the log.
    m_db.NoteResult(m_lastStep);
    if (m_lastStep == SQLITE_DONE)
        m_db.NoteStatementDone(m_stmt);
    else if (m_lastStep != SQLITE_ROW)
        m_db.NoteStatementFailure(sqlite3_sql(m_stmt), m_lastStep);
    return m_lastStep == SQLITE_ROW;
}

bool CTvDbStatement::ReachedEnd() const { return m_lastStep == SQLITE_DONE; }

bool CTvDbStatement::GetText(int index, std::wstring& value) {
    if (!m_stmt) return false;
    // For NULL the value is left as the caller set it and the call still succeeds. The type is
    // asked first because SQLite no longer defines it once the column has been converted to text.
    if (sqlite3_column_type(m_stmt, index) == SQLITE_NULL) return true;
    value = ColumnText(m_stmt, index);
    return true;
}

// NULL reads as 0, and a number wider than 32 bits loses its upper part; GetInt64 is the one to
// use for large values.
bool CTvDbStatement::GetInt(int index, int& value) {
    if (!m_stmt) return false;
    value = sqlite3_column_int(m_stmt, index);
    return true;
}

bool CTvDbStatement::GetInt64(int index, std::int64_t& value) {
    if (!m_stmt) return false;
    value = sqlite3_column_int64(m_stmt, index);
    return true;
}

// -1 means nothing is prepared, while 0 belongs to a statement that returns no columns, such as a
// plain INSERT.
int CTvDbStatement::GetColumnCount() const { return m_stmt ? sqlite3_column_count(m_stmt) : -1; }

void CTvDbStatement::Finalize() {
    if (m_stmt) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    // Clears the end mark too, so ReachedEnd is false until the object is prepared and stepped
    // again.
    m_lastStep = 0;
}

CTvDbTransaction::CTvDbTransaction(CTvDatabase& database) : m_db(database) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the work. If it fails, m_active stays false: Commit then returns false
    // and the destructor sends no ROLLBACK.
    m_active = m_db.Execute(L"BEGIN IMMEDIATE;");
}

CTvDbTransaction::~CTvDbTransaction() {
    if (m_active) m_db.Execute(L"ROLLBACK;");
}

bool CTvDbTransaction::Commit() {
    if (!m_active) return false;
    // A COMMIT refused for a lock leaves the transaction open, so m_active stays true: the caller
    // can try again, or the destructor rolls back.
    if (!m_db.Execute(L"COMMIT;")) return false;
    m_active = false;
    return true;
}

}  // namespace TVQEL
}  // namespace Torvan
