/*
 * Keeps commands as JSON text in tb_messages and finds them again by the command id inside that
 * text. A call that needs the file opens its own connection; what calls share is a process-wide
 * map of deletes the file refused. Delete fills that map, RetryDeletes and LoadAll work it off,
 * and IsStored and LoadAll treat its rows as already gone. Store also writes the list of owed
 * acknowledgements, so it takes that list's lock first and then does its lookup and both inserts
 * in one transaction.
 */
#include "messaging/TvMessageStore.h"

#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <map>
#include <mutex>

namespace Torvan::TVQEL {

namespace {

// The command id of a stored row; NULL for a row that no longer reads as JSON, which the load deletes.
#define QEL_STORED_ID L"CASE WHEN json_valid(message) THEN json_extract(message, '$.command_unique_id') END"
// By row id alone: LoadAll uses it for rows that gave no readable command, so there is no command
// id to compare.
constexpr const wchar_t kDeleteSql[] = L"DELETE FROM tb_messages WHERE rowid=?";
// A delivered command's row, only while it still holds that command.
constexpr const wchar_t kDeleteCommandSql[] = L"DELETE FROM tb_messages WHERE rowid=? AND " QEL_STORED_ID L" = ?";

// Logs a failed open under the caller's method name, which is why Store, IsStored and LoadAll
// return on false without a log line of their own.
bool Open(CTvQELDatabase& db, const wchar_t* method) {
    if (db.OpenV2(GetDatabaseForTable(Constants::TB_MESSAGES), false, true, L"", false, true)) return true;
    QELLOG_ERROR(method, L"db open failed:%s", Constants::TB_MESSAGES);
    return false;
}

// The rows of delivered commands whose delete the file refused, for the life of the process: row
// id and command id.
struct PendingDeletes {
    std::mutex mutex;
    // Keyed by row id, so a row waits at most once; a later refusal for the same row id replaces
    // the command id kept with it.
    std::map<std::wstring, std::wstring> rows;
};

// A function-local static, built at the first call; C++ makes that first call safe when several
// threads arrive together.
PendingDeletes& Pending() {
    static PendingDeletes pending;
    return pending;
}

// Takes the mutex itself and std::mutex is not recursive, so code that already holds it, such as
// the loop in DeletePending, must not call this.
bool IsPendingDelete(const std::wstring& rowId) {
    PendingDeletes& pending = Pending();
    std::lock_guard<std::mutex> lock(pending.mutex);
    return pending.rows.count(rowId) > 0;
}

// Deletes the rows still waiting, on an open connection; true when none is left.
bool DeletePending(CTvDatabase& db) {
    PendingDeletes& pending = Pending();
    std::lock_guard<std::mutex> lock(pending.mutex);
    // The header has no increment because erase returns the next entry. The first refusal ends the
    // pass: with three rows waiting and the second refused, the first is gone from the map, and
    // the second and third wait for the next call.
    for (auto row = pending.rows.begin(); row != pending.rows.end();) {
        if (!db.ExecuteBound(kDeleteCommandSql, {row->first, row->second})) return false;
        QELLOG_INFO(L"Torvan::TVQEL::CTvMessageStore::RetryDeletes", L"stored message %s deleted at last",
                    row->second.c_str());
        row = pending.rows.erase(row);
    }
    return true;
}

// Lets RetryDeletes, which the router calls on each outer pass, return without opening the file
// when nothing waits.
bool AnyPendingDelete() {
    PendingDeletes& pending = Pending();
    std::lock_guard<std::mutex> lock(pending.mutex);
    return !pending.rows.empty();
}

}  // namespace

// Looks for the command in both tables before writing to either. An existing row or an owed
// acknowledgement gives Held; otherwise the command row and its owed acknowledgement are inserted
// and committed together.
CTvMessageStore::StoreResult CTvMessageStore::Store(CommandMessageRecord& record, std::int64_t& rowId) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::Store";
    const std::wstring& id = record.command_unique_id;
    // The acknowledgement list's lock before the file's, as the list's own operations take them.
    const auto hold = CTvMessageAcknowledgeStore::Hold();
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return StoreResult::Failed;
    // Both writes come at the end, so the returns before them leave nothing to undo. What is
    // written counts only once Commit has succeeded.
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) {
        QELLOG_ERROR(kMethod, L"storing message %s failed: %s", id.c_str(), db.GetLastErrorText().c_str());
        return StoreResult::Failed;
    }
    // A row that no longer reads as JSON has no id; the load deletes it.
    std::int64_t heldRow = 0;
    {
        // The enclosing block ends this statement before the inserts run on the same connection.
        CTvDbStatement find(db);
        if (!find.PrepareBound(L"SELECT rowid FROM tb_messages WHERE " QEL_STORED_ID L" = ? LIMIT 1", {id})) {
            QELLOG_ERROR(kMethod, L"storing message %s failed: %s", id.c_str(), db.GetLastErrorText().c_str());
            return StoreResult::Failed;
        }
        // Step gives false at the end of the rows and on an error alike, and ReachedEnd tells them
        // apart. Taking an error for "not found" would insert a second row for a command that is
        // already stored.
        if (find.Step()) {
            find.GetInt64(0, heldRow);
        } else if (!find.ReachedEnd()) {
            QELLOG_ERROR(kMethod, L"storing message %s failed: the stored messages could not be read (%d)",
                         id.c_str(), find.LastResult());
            return StoreResult::Failed;
        }
    }
    bool owed = false;
    // The owed list matters only when no row was found, since a row alone already means Held. A
    // list that cannot be read is a failure, not "not owed", or a command delivered earlier could
    // be stored and delivered again.
    if (heldRow == 0 &&
        !CTvMessageAcknowledgeStore::IsListed(db, id, CTvMessageAcknowledgeStore::kUpdateMessageSender, owed)) {
        QELLOG_ERROR(kMethod, L"storing message %s failed: the acknowledgements owed could not be read",
                     id.c_str());
        return StoreResult::Failed;
    }
    // A command delivered and deleted while its acknowledgement still waits has heldRow 0 and owed
    // true: the result is Held with rowId 0.
    if (heldRow > 0 || owed) {
        QELLOG_INFO(kMethod, L"message %s is held already (stored row %lld)", id.c_str(),
                    static_cast<long long>(heldRow));
        rowId = heldRow;
        return StoreResult::Held;
    }
    std::int64_t inserted = 0;
    // The chain stops at the first step that fails, so Commit runs only after both inserts worked
    // and the new row has a positive id. Zero must not pass as an id, because heldRow and the
    // callers' rowId use it for "no row".
    if (!db.ExecuteBound(L"INSERT INTO tb_messages(message) VALUES(?)", {record.ToJsonText()}, nullptr, &inserted) ||
        inserted <= 0 ||
        !CTvMessageAcknowledgeStore::Insert(db, id, CTvMessageAcknowledgeStore::kUpdateMessageSender,
                                            static_cast<std::uint32_t>(record.m_status)) ||
        !transaction.Commit()) {
        QELLOG_ERROR(kMethod, L"storing message %s failed: %s", id.c_str(), db.GetLastErrorText().c_str());
        return StoreResult::Failed;
    }
    // Set only after the commit, so a failed call leaves the caller's value as it was.
    rowId = inserted;
    return StoreResult::Stored;
}

bool CTvMessageStore::Delete(const CommandMessageRecord& record) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::Delete";
    // An empty row id means the command was never stored, so there is nothing to delete and
    // nothing to retry.
    if (record.m_rowid.empty()) return true;
    CTvQELDatabase db;
    // A failed open counts as a refused delete too, so the row is remembered below in both cases.
    const bool deleted =
        Open(db, kMethod) && db.ExecuteBound(kDeleteCommandSql, {record.m_rowid, record.command_unique_id});
    if (!deleted) {
        {
            PendingDeletes& pending = Pending();
            std::lock_guard<std::mutex> lock(pending.mutex);
            pending.rows[record.m_rowid] = record.command_unique_id;
        }
        QELLOG_ERROR(kMethod, L"message %s is done with, but its stored row %s could not be deleted: %s; it is "
                     L"not delivered again and its delete is retried",
                     record.command_unique_id.c_str(), record.m_rowid.c_str(), db.GetLastErrorText().c_str());
    }
    return deleted;
}

bool CTvMessageStore::IsStored(const CommandMessageRecord& record, bool& stored) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::IsStored";
    stored = false;
    // A row waiting for its delete was delivered already, so the answer is a successful "not
    // stored", without opening the file.
    if (record.m_rowid.empty() || IsPendingDelete(record.m_rowid)) return true;
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return false;
    CTvDbStatement find(db);
    // COUNT(*) yields one row even when nothing matches, so a Step that returns false here is a
    // read failure. The command id is compared too: if row 5 was deleted and its id given to
    // another command, the count is 0.
    if (!find.PrepareBound(L"SELECT COUNT(*) FROM tb_messages WHERE rowid=? AND " QEL_STORED_ID L" = ?",
                           {record.m_rowid, record.command_unique_id}) ||
        !find.Step()) {
        QELLOG_ERROR(kMethod, L"reading stored message %s failed: %s", record.command_unique_id.c_str(),
                     db.GetLastErrorText().c_str());
        return false;
    }
    int count = 0;
    find.GetInt(0, count);
    stored = count > 0;
    return true;
}

bool CTvMessageStore::RetryDeletes() {
    if (!AnyPendingDelete()) return true;
    CTvQELDatabase db;
    return Open(db, L"Torvan::TVQEL::CTvMessageStore::RetryDeletes") && DeletePending(db);
}

bool CTvMessageStore::LoadAll(std::vector<CommandMessageRecord>& out) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::LoadAll";
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return false;
    // The result can be ignored: rows still refused stay in the map, and the loop below skips
    // them.
    DeletePending(db);
    // Collected apart from the caller's vector, so a read that breaks off halfway appends nothing.
    std::vector<CommandMessageRecord> loaded;
    std::vector<std::wstring> unreadable;
    {
        CTvDbStatement statement(db);
        if (!statement.Prepare(L"SELECT rowid,message FROM tb_messages")) {
            QELLOG_ERROR(kMethod, L"reading the stored messages failed: %s", db.GetLastErrorText().c_str());
            return false;
        }
        while (statement.Step()) {
            std::wstring rowId, text;
            statement.GetText(0, rowId);
            statement.GetText(1, text);
            if (IsPendingDelete(rowId)) continue;  // delivered already
            CommandMessageRecord record;
            if (!record.FromJsonChecked(text)) {
                // Only noted here; the delete waits until the SELECT is finished, so the table is
                // not changed under its own scan.
                unreadable.push_back(rowId);
                continue;
            }
            record.m_status = 2;
            // With a row id set, the router checks that the row is still there instead of storing
            // the command a second time.
            record.m_rowid = rowId;
            loaded.push_back(std::move(record));
        }
        // Step also ends the loop on an error. A partial list must not pass as the whole one,
        // because the router repeats the load only when this returns false.
        if (!statement.ReachedEnd()) {
            QELLOG_ERROR(kMethod, L"reading the stored messages failed after %d rows: %d",
                         static_cast<int>(loaded.size()), statement.LastResult());
            return false;
        }
    }
    // A row that can never be delivered would otherwise be read at every start for ever; a delete
    // refused now is tried again at the next load.
    for (const std::wstring& rowId : unreadable) {
        QELLOG_ERROR(kMethod, L"deleting stored message %s: it is not a command", rowId.c_str());
        db.ExecuteBound(kDeleteSql, {rowId});
    }
    for (CommandMessageRecord& record : loaded) out.push_back(std::move(record));
    return true;
}

}  // namespace Torvan::TVQEL
