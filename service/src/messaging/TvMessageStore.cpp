#include "messaging/TvMessageStore.h"

#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

namespace {

bool Open(CTvQELDatabase& db, const wchar_t* method) {
    if (db.OpenV2(GetDatabaseForTable(Constants::TB_MESSAGES), false, true, L"", false, true)) return true;
    QELLOG_ERROR(method, L"db open failed:%s", Constants::TB_MESSAGES);
    return false;
}

}  // namespace

bool CTvMessageStore::Store(CommandMessageRecord& record, std::int64_t& rowId) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::Store";
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return false;
    std::int64_t inserted = 0;
    if (!db.ExecuteBound(L"INSERT INTO tb_messages(message) VALUES(?)", {record.ToJsonText()}, nullptr, &inserted) ||
        inserted <= 0) {
        QELLOG_ERROR(kMethod, L"storing the message failed: %s", db.GetLastErrorText().c_str());
        return false;
    }
    rowId = inserted;
    return true;
}

bool CTvMessageStore::Delete(const CommandMessageRecord& record) {
    CTvQELDatabase db;
    if (!Open(db, L"Torvan::TVQEL::CTvMessageStore::Delete")) return false;
    return db.ExecuteBound(L"DELETE FROM tb_messages WHERE rowid=?", {record.m_rowid});
}

bool CTvMessageStore::LoadAll(std::vector<CommandMessageRecord>& out) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvMessageStore::LoadAll";
    const std::size_t before = out.size();
    CTvQELDatabase db;
    if (!Open(db, kMethod)) return false;
    std::vector<std::wstring> unreadable;
    {
        CTvDbStatement statement(db);
        if (statement.Prepare(L"SELECT rowid,message FROM tb_messages")) {
            while (statement.Step()) {
                std::wstring rowId, text;
                statement.GetText(0, rowId);
                statement.GetText(1, text);
                CommandMessageRecord record;
                if (!record.FromJsonChecked(text)) {
                    unreadable.push_back(rowId);
                    continue;
                }
                record.m_status = 2;
                record.m_rowid = rowId;
                out.push_back(std::move(record));
            }
        }
    }
    // A row that can never be delivered would otherwise be read at every start for ever.
    for (const std::wstring& rowId : unreadable) {
        QELLOG_ERROR(kMethod, L"deleting stored message %s: it is not a command", rowId.c_str());
        db.ExecuteBound(L"DELETE FROM tb_messages WHERE rowid=?", {rowId});
    }
    return out.size() > before;
}

}  // namespace Torvan::TVQEL
