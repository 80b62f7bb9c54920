/*
 * Reads the name/value rows of an application and brings them in line with a new list. Both public
 * calls open the database themselves and share GetInternal for the query. Store reads the present
 * rows inside its transaction, compares them with the list in memory and writes only the
 * differences, so an unchanged list causes no row to be written. The commit is reached only when
 * every statement has succeeded.
 */
#include "policydata/TvPartnerValueStore.h"

#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <set>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kOpenFailed = L"CTvQELDatabase::OpenEx() Failed.";

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_PARTNERVALUES), false, true, L"", false, true);
}

// The result points into the passed list and holds only while that list is unchanged; the first
// entry of the name wins.
const std::wstring* FindPartnerValue(const CTvPartnerValueStore::Pairs& pairs, const std::wstring& name) {
    for (const auto& [storedName, value] : pairs)
        if (storedName == name) return &value;
    return nullptr;
}

}  // namespace

bool CTvPartnerValueStore::Get(const std::wstring& appId, Pairs& pairs) {
    CTvQELDatabase db;
    if (!Open(db)) {
        QELLOG_ERROR(L"Torvan::TVQEL::CTvPartnerValueStore::Get", kOpenFailed);
        return false;
    }
    return GetInternal(appId, db, pairs);
}

bool CTvPartnerValueStore::GetInternal(const std::wstring& appId, CTvDatabase& database, Pairs& pairs) {
    // On an empty id or a failed prepare the caller's list keeps its old content; once the query
    // is prepared, the list is replaced, even by nothing. False therefore covers both a failure
    // and an application without rows.
    if (appId.empty()) return false;
    // With "*" the rows of all applications come back without their ids, so one name can appear
    // several times.
    const wchar_t* sql = appId == L"*" ? L"SELECT name, value FROM tb_partnervalues;"
                                       : L"SELECT name, value FROM tb_partnervalues WHERE app_id=?;";
    CTvDbStatement statement(database);
    const bool prepared = appId == L"*" ? statement.Prepare(sql) : statement.PrepareBound(sql, {appId});
    if (!prepared) {
        QELLOG_ERROR(L"Torvan::TVQEL::CTvPartnerValueStore::GetInternal", L"Error trying to read from storage");
        return false;
    }
    pairs.clear();
    while (statement.Step()) {
        std::wstring name, value;
        statement.GetText(0, name);
        statement.GetText(1, value);
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return !pairs.empty();
}

bool CTvPartnerValueStore::Store(const std::wstring& appId, const Pairs& pairs) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPartnerValueStore::Store";
    // An empty id or the "all applications" pattern names no application to write for.
    if (appId.empty() || appId == L"*") {
        QELLOG_ERROR(kMethod, L"invalid appid '%s' for partner values", appId.c_str());
        return false;
    }
    CTvQELDatabase db;
    if (!Open(db)) {
        QELLOG_ERROR(kMethod, kOpenFailed);
        return false;
    }
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) {
        QELLOG_ERROR(kMethod, L"unable to begin a transaction: %s", db.GetLastErrorText().c_str());
        return false;
    }
    Pairs stored;
    // False is also the normal answer for an application that has no rows yet, so the result is
    // not tested; every passed name is then an insert.
    GetInternal(appId, db, stored);

    bool ok = true;
    std::set<std::wstring> passedNames;
    // With a=1, b=2, d=5 stored and a=1, b=3, c=4 passed, a is left alone, b updated and c
    // inserted here, and d is deleted by the loop below. Each statement stands before "&& ok", so
    // it still runs after an earlier failure, and one failure keeps ok false.
    for (const auto& [name, value] : pairs) {
        passedNames.insert(name);
        const std::wstring* storedValue = FindPartnerValue(stored, name);
        if (!storedValue) {
            ok = db.ExecuteBound(L"INSERT INTO tb_partnervalues(app_id, name, value) VALUES(?,?,?);", {appId, name, value}) && ok;
        } else if (*storedValue != value) {
            ok = db.ExecuteBound(L"UPDATE tb_partnervalues SET value=? WHERE app_id=? AND name=?;", {value, appId, name}) && ok;
        }
    }
    // A value that left the registry must leave the table too, or it would be uploaded for ever.
    for (const auto& [name, value] : stored) {
        if (passedNames.count(name)) continue;
        ok = db.ExecuteBound(L"DELETE FROM tb_partnervalues WHERE app_id=? AND name=?;", {appId, name}) && ok;
        passedNames.insert(name);  // a name stored twice is deleted once
    }
    if (!ok) {
        QELLOG_ERROR(kMethod, L"partner values of %s not stored: %s", appId.c_str(), db.GetLastErrorText().c_str());
        return false;
    }
    if (!transaction.Commit()) {
        QELLOG_ERROR(kMethod, L"partner values of %s not committed: %s", appId.c_str(), db.GetLastErrorText().c_str());
        return false;
    }
    return true;
}

}  // namespace Torvan::TVQEL
