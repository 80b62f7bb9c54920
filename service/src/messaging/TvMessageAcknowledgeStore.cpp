/*
 * Keeps a database table of message ids, each with a sender type and a state. Store, Delete,
 * DeleteMultiple and GetMessageIds each take one process-wide lock and open the database for that
 * call. IsListed and Insert do neither: they work on a database the caller has opened, and a
 * caller outside this class takes the lock through Hold.
 */
#include "messaging/TvMessageAcknowledgeStore.h"

#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <mutex>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kDeleteSql[] = L"DELETE from tb_retrymessages where messageId = ? and senderType=?";

// One mutex for all instances, created on first use; C++ makes that initialisation thread-safe.
std::mutex& StoreLock() {
    static std::mutex lock;
    return lock;
}

bool Open(CTvQELDatabase& db, const wchar_t* method) {
    if (db.OpenV2(GetDatabaseForTable(Constants::TB_RETRYMESSAGES), false, true, L"", false, true)) return true;
    QELLOG_ERROR(method, L"db open failed:%s", Constants::TB_RETRYMESSAGES);
    return false;
}

}  // namespace

// The lock lasts as long as the caller keeps the returned object. The mutex is not recursive, so
// Store, Delete, DeleteMultiple and GetMessageIds must not be called on the same thread meanwhile.
std::unique_lock<std::mutex> CTvMessageAcknowledgeStore::Hold() { return std::unique_lock<std::mutex>(StoreLock()); }

// The result says whether the query worked, and listed says what it found: no matching row gives
// true with listed false. The key is the pair, so one id under two sender types is two entries.
bool CTvMessageAcknowledgeStore::IsListed(CTvDatabase& db, const std::wstring& messageId, std::uint32_t senderType,
                                          bool& listed) {
    listed = false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT COUNT(*) from tb_retrymessages where messageId = ? and senderType = ?",
                                {messageId, std::to_wstring(senderType)}) ||
        !statement.Step())
        return false;
    int count = 0;
    if (!statement.GetInt(0, count)) return false;
    listed = count > 0;
    return true;
}

// Does not look for an existing row; as in Store, IsListed has to come first under the same lock.
bool CTvMessageAcknowledgeStore::Insert(CTvDatabase& db, const std::wstring& messageId, std::uint32_t senderType,
                                        std::uint32_t messageState) {
    return db.ExecuteBound(L"INSERT INTO tb_retrymessages(messageId, senderType, messageState) VALUES(?,?,?)",
                           {messageId, std::to_wstring(senderType), std::to_wstring(messageState)});
}

// Adds the message only if it is absent. An existing row counts as success and keeps its state:
// storing state 2 over a row with state 1 returns true and leaves 1.
bool CTvMessageAcknowledgeStore::Store(const std::wstring& messageId, std::uint32_t senderType,
                                       std::uint32_t messageState) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageAcknowledgeStore::Store";
    if (messageId.empty()) {
        QELLOG_ERROR(kMethod, L"MessageID passed to policy store is empty");
        return false;
    }
    std::lock_guard<std::mutex> lock(StoreLock());
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return false;
    bool listed = false;
    // A failed query must not pass for "not listed", or a second row could be inserted.
    if (!IsListed(db, messageId, senderType, listed)) return false;
    if (listed) {
        QELLOG_INFO(kMethod, L"Message already exists for msgId:%s & senderType:%u", messageId.c_str(), senderType);
        return true;
    }
    return Insert(db, messageId, senderType, messageState);
}

// With checkFirst an absent message returns true without running the delete.
bool CTvMessageAcknowledgeStore::Delete(const std::wstring& messageId, std::uint32_t senderType, bool checkFirst) {
    std::lock_guard<std::mutex> lock(StoreLock());
    CTvQELDatabase db;
    if (!Open(db, L"Torvan::TVQEL::CTvMessageAcknowledgeStore::Delete")) return false;
    if (checkFirst) {
        bool listed = false;
        if (!IsListed(db, messageId, senderType, listed)) return false;
        if (!listed) return true;
    }
    return db.ExecuteBound(kDeleteSql, {messageId, std::to_wstring(senderType)});
}

bool CTvMessageAcknowledgeStore::DeleteMultiple(const std::vector<std::wstring>& messageIds,
                                                std::uint32_t senderType) {
    std::lock_guard<std::mutex> lock(StoreLock());
    CTvQELDatabase db;
    if (!Open(db, L"Torvan::TVQEL::CTvMessageAcknowledgeStore::DeleteMultiple")) return false;
    const std::wstring sender = std::to_wstring(senderType);
    // One failed delete does not stop the rest, and rows already deleted stay deleted; false means
    // at least one failed. An empty list gives true once the database is open.
    bool all = true;
    for (const std::wstring& id : messageIds)
        if (!db.ExecuteBound(kDeleteSql, {id, sender})) all = false;
    return all;
}

// Appends to out without clearing it. The result tells only whether out holds anything afterwards,
// so with an empty out a failed open and a table without matches look the same.
bool CTvMessageAcknowledgeStore::GetMessageIds(std::uint32_t senderType, std::vector<std::wstring>& out) {
    std::lock_guard<std::mutex> lock(StoreLock());
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(Constants::TB_RETRYMESSAGES), false, true, L"", false, true))
        return !out.empty();
    CTvDbStatement statement(db);
    if (statement.PrepareBound(L"SELECT messageId from tb_retrymessages where senderType=?",
                               {std::to_wstring(senderType)})) {
        while (statement.Step()) {
            std::wstring id;
            statement.GetText(0, id);
            out.push_back(std::move(id));
        }
    }
    return !out.empty();
}

}  // namespace Torvan::TVQEL
