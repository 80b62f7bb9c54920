/*
 * Reads and writes the enrollment rows of tb_appData. The public calls open the database
 * themselves for one operation, except QueryPairs, which runs on a database its caller has opened.
 * Values reach the SQL as bound parameters, not as part of its text.
 */
#include "contextenroll/AppDataStore.h"

#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <ctime>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kTable[] = L"tb_appData";
constexpr const wchar_t kDelete[] = L"DELETE from tb_appData WHERE appid=?";

bool Open(CTvQELDatabase& db) { return db.OpenV2(GetDatabaseForTable(kTable), false, true, L"", false, true); }

}  // namespace

bool AppDataStore::Get(const std::wstring& appId, std::wstring& data) {
    bool found = false;
    // `found` is read only after Read has returned, so a failed read and a missing row both come
    // out as false.
    return Read(appId, data, found) && found;
}

bool AppDataStore::Read(const std::wstring& appId, std::wstring& data, bool& found) {
    found = false;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT data from tb_appData WHERE appid=?", {appId})) return false;
    // No row can mean the end of the result or an error; ReachedEnd tells them apart, and `found`
    // is still false in both cases.
    if (!statement.Step()) return statement.ReachedEnd();
    statement.GetText(0, data);
    found = true;
    return true;
}

bool AppDataStore::QueryPairs(CTvDatabase& db, const std::wstring& sql, stringutils::PairList& out) {
    CTvDbStatement statement(db);
    if (!statement.Prepare(sql)) return false;
    while (statement.Step()) {
        // Fresh strings for each row, because GetText leaves its target alone on a NULL column and
        // an earlier row's text must not carry over.
        std::wstring first, second;
        statement.GetText(0, first);
        statement.GetText(1, second);
        out.emplace_back(std::move(first), std::move(second));
    }
    return true;
}

bool AppDataStore::GetAll(stringutils::PairList& out) {
    CTvQELDatabase db;
    return Open(db) && QueryPairs(db, L"SELECT appid, data from tb_appData", out);
}

bool AppDataStore::Delete(const std::wstring& appId) {
    CTvQELDatabase db;
    return Open(db) && db.ExecuteBound(kDelete, {appId});
}

bool AppDataStore::Store(const std::wstring& appId, const std::wstring& data) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbTransaction transaction(db);
    // The delete comes first so that one row per application remains. A failure in either
    // statement returns before Commit, and the two changes never take effect separately.
    if (!transaction.IsActive() || !db.ExecuteBound(kDelete, {appId}) ||
        !db.ExecuteBound(L"INSERT INTO tb_appData(appid, data, lastUpdateTime) VALUES(?,?,?)",
                         {appId, data, std::to_wstring(static_cast<long long>(std::time(nullptr)))}))
        return false;
    return transaction.Commit();
}

}  // namespace Torvan::TVQEL
