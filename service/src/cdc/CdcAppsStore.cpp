/*
 * Records which applications are registered for which type of work, with one entry meant per pair
 * of app id and type. Nothing is kept between calls: the database is opened for every operation,
 * and a failure to open it shows as an empty map, a count of 0 or false. An empty map therefore
 * does not prove that no application is registered.
 */
#include "cdc/CdcAppsStore.h"

#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

namespace {

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(L"tb_cdcapps"), false, true, L"", false, true);
}

}  // namespace

std::map<std::wstring, std::wstring> CdcAppsStore::GetApps(const std::wstring& type) {
    std::map<std::wstring, std::wstring> apps;
    CTvQELDatabase db;
    if (!Open(db)) return apps;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT appid,type,params,lastRegisteredTime from tb_cdcapps where type=?", {type}))
        return apps;
    while (statement.Step()) {
        // Fresh strings for every row, so nothing of the previous row can carry over.
        std::wstring appId, params;
        statement.GetText(0, appId);
        statement.GetText(2, params);
        apps[appId] = params;
    }
    return apps;
}

std::int32_t CdcAppsStore::CountApps(const std::wstring& type) {
    // Counts distinct app ids, not rows, because the map merges rows with the same id.
    return static_cast<std::int32_t>(GetApps(type).size());
}

bool CdcAppsStore::AddApp(const std::wstring& appId, const std::wstring& type, const std::wstring& params,
                          std::int64_t seconds) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    const std::wstring time = std::to_wstring(seconds);
    // Each statement has its own list of values in the order of its placeholders: the time comes
    // first in the update and last in the insert.
    return db.UpdateOrInsert(L"UPDATE tb_cdcapps SET lastRegisteredTime=? WHERE appid=? and type=?",
                             {time, appId, type},
                             L"INSERT INTO tb_cdcapps(appid,type,params,lastRegisteredTime) VALUES(?, ?, ?, ?)",
                             {appId, type, params, time});
}

bool CdcAppsStore::RemoveApp(const std::wstring& appId, const std::wstring& type) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    int changes = 0;
    // A DELETE that matches no row still succeeds, so the number of changes decides the result.
    return db.ExecuteBound(L"Delete from tb_cdcapps WHERE appid=? and type=?", {appId, type}, &changes) && changes > 0;
}

}  // namespace Torvan::TVQEL
