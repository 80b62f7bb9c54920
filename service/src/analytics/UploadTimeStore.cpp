/*
 * Loads the last upload time of each application and event type pair from tb_eventupload into a
 * map, and saves the time of one pair.
 */
#include "analytics/UploadTimeStore.h"

#include "analytics/EventRows.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

bool UploadTimeStore::LoadAll(std::map<AppEventPair, std::int64_t>& times) {
    CTvQELDatabase db;
    if (Analytics::OpenReportDb(db, L"tb_eventupload", true)) {
        CTvDbStatement statement(db);
        if (statement.Prepare(L"SELECT appid,eventtype,lastUploadTime from tb_eventupload")) {
            while (statement.Step()) {
                std::wstring appId, eventType;
                std::int64_t seconds = 0;
                statement.GetText(0, appId);
                statement.GetText(1, eventType);
                statement.GetInt64(2, seconds);
                // Entries already in the map stay unless a row overwrites them, so after a failed
                // read the result tells only whether the map held something before.
                times[{appId, eventType}] = seconds;
            }
        }
    }
    return !times.empty();
}

bool UploadTimeStore::Save(const std::wstring& appId, const std::wstring& eventType, std::int64_t seconds) {
    CTvQELDatabase db;
    if (!Analytics::OpenReportDb(db, L"tb_eventupload", true)) return false;
    const std::wstring text = std::to_wstring(seconds);
    int changes = 0;
    // The update sets every row of the pair, so duplicates agree afterwards. The insert runs when
    // no row matched, and also when the update itself failed.
    if (db.ExecuteBound(L"UPDATE tb_eventupload SET lastUploadTime=? WHERE appid=? AND eventtype=?",
                        {text, appId, eventType}, &changes) &&
        changes > 0)
        return true;
    return db.ExecuteBound(L"INSERT INTO tb_eventupload(lastUploadTime, appid,eventtype) VALUES(?,?,?)",
                           {text, appId, eventType});
}

}  // namespace Torvan::TVQEL
