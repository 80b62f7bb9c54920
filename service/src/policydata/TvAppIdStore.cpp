/*
 * Reads and writes the rows of tb_appid, with the database opened read-only for queries and
 * writable for changes. State and metering text of an application share a row, but each store call
 * names only its own column, so updating one leaves the other alone. A row that Store creates is
 * given no metering text, and the metering query passes over rows without one.
 */
#include "policydata/TvAppIdStore.h"

#include "storage/DbSchema.h"
#include "base/QELConstants.h"
#include "storage/TvQELDatabase.h"
#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kOpenFailed = L"CTvQELDatabase::OpenEx() Failed.";
constexpr const wchar_t* kReadFailed = L"CTvAppIdStore::Get() Failed.Error trying to read from storage";

bool Open(CTvQELDatabase& db, bool readOnly) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_APPID), readOnly, true, L"", false, true);
}

// UPDATE, and when that failed or changed no row, INSERT with the same parameters.
bool UpdateOrInsert(const wchar_t* method, const wchar_t* update, const wchar_t* insert,
                    const std::vector<std::wstring>& parameters) {
    CTvQELDatabase db;
    if (!Open(db, false)) {
        QELLOG_ERROR(method, kOpenFailed);
        return false;
    }
    return db.UpdateOrInsert(update, insert, parameters);
}

// Every row of a two-column query, NULL columns as empty texts.
bool ReadRows(const wchar_t* method, const wchar_t* sql, CTvAppIdStore::Pairs& rows, bool skipEmptySecond) {
    CTvQELDatabase db;
    if (!Open(db, true)) {
        QELLOG_ERROR(method, kOpenFailed);
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.Prepare(sql)) {
        QELLOG_ERROR(method, kReadFailed);
        return false;
    }
    while (statement.Step()) {
        std::wstring first, second;
        statement.GetText(0, first);
        statement.GetText(1, second);
        // A NULL and an empty second column are alike here, so both are skipped.
        if (skipEmptySecond && second.empty()) continue;
        rows.emplace_back(std::move(first), std::move(second));
    }
    return true;
}

}  // namespace

bool CTvAppIdStore::Get(Pairs& appStates) {
    Pairs rows;
    // The result of SELECT * is read by position, so app_id and state have to stay the table's
    // first two columns, in that order.
    if (!ReadRows(L"Torvan::TVQEL::CTvAppIdStore::Get", L"SELECT * FROM tb_appid", rows, false)) return false;
    // The caller's list is replaced only after the query ran; an empty table gives an empty list
    // and false.
    appStates = std::move(rows);
    return !appStates.empty();
}

bool CTvAppIdStore::GetState(const std::wstring& appId, std::wstring& state) {
    CTvQELDatabase db;
    if (!Open(db, true)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT state FROM tb_appid where app_id=?", {appId}) || !statement.Step())
        return false;
    statement.GetText(0, state);
    return true;
}

bool CTvAppIdStore::Store(const std::pair<std::wstring, std::wstring>& appState) {
    // The pair holds the application id first, but both statements take it last, so the two are
    // swapped here.
    return UpdateOrInsert(L"Torvan::TVQEL::CTvAppIdStore::Store", L"UPDATE tb_appid SET state = ? WHERE app_id = ?",
                          L"INSERT INTO tb_appid(state,app_id) VALUES(?,?)", {appState.second, appState.first});
}

bool CTvAppIdStore::GetPPMeteringInfo(Pairs& appTexts) {
    return ReadRows(L"Torvan::TVQEL::CTvAppIdStore::GetPPMeteringInfo", L"SELECT app_id,ppMeteringData FROM tb_appid",
                    appTexts, true);
}

bool CTvAppIdStore::StorePPMeteringInfo(const std::wstring& appId, const std::wstring& text) {
    // Both values are texts, so a swapped order would go unnoticed and store the id as the
    // metering text.
    return UpdateOrInsert(L"Torvan::TVQEL::CTvAppIdStore::StorePPMeteringInfo",
                          L"UPDATE tb_appid SET ppMeteringData = ? WHERE app_id = ?",
                          L"INSERT INTO tb_appid(ppMeteringData,app_id) VALUES(?,?)", {text, appId});
}

}  // namespace Torvan::TVQEL
