/*
 * Keeps events and the ids of posted rows in a small side database, and later moves them into
 * report.db. Keep adds to the file; Restore reads it fully, stages the events, deletes the posted
 * rows from tb_events in the same transaction, and removes the file once that has committed. Both
 * hold one mutex throughout, so within the process a Keep cannot write to a file that Restore is
 * about to delete.
 */
#include "analytics/PendingEventStore.h"

#include "analytics/EventRows.h"
#include "base/ModuleConfig.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/FileSystem.h"
#include "storage/TvQELDatabase.h"

#include <windows.h>

#include <mutex>

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::PendingEventStore";
constexpr const wchar_t* kFileName = L"report-pending.db";

std::mutex& FileMutex() {
    // Built on first use and shared by all callers in the process.
    static std::mutex mutex;
    return mutex;
}

std::wstring SidePath() {
    const std::wstring folder = ModuleConfigHolder::Instance().Get().m_dataFolder;
    // An empty result means no data folder is set: Keep then fails, while Restore has nothing to
    // do and succeeds.
    return folder.empty() ? std::wstring() : stringutils::EnsureTrailingBackslash(folder) + kFileName;
}

bool OpenSide(CTvDatabase& side, const std::wstring& path) {
    // The tables are made only if absent, so several Keep calls before a Restore add up in one
    // file.
    return side.Open(path, false, false) &&
           side.Execute(L"CREATE TABLE IF NOT EXISTS tb_staging(appid TEXT, eventType TEXT, sourceId TEXT, "
                        L"data TEXT, rawdata TEXT, eventformat TEXT, version TEXT);"
                        L"CREATE TABLE IF NOT EXISTS tb_posted(eventrowid TEXT)");
}

}  // namespace

bool PendingEventStore::Keep(const std::vector<EventRecord>& events, const std::vector<std::wstring>& postedRowIds) {
    // Cleaned before the emptiness check, so a call with no events and only malformed ids succeeds
    // without creating the file.
    const std::vector<std::wstring> rowIds = DecimalRowIds(postedRowIds);
    if (events.empty() && rowIds.empty()) return true;
    std::lock_guard<std::mutex> lock(FileMutex());
    const std::wstring path = SidePath();
    CTvDatabase side;
    if (path.empty() || !OpenSide(side, path)) return false;
    CTvDbTransaction transaction(side);
    if (!transaction.IsActive()) return false;
    EventRowInserter inserter(side, kStagingInsert);
    if (inserter.Failed()) return false;
    for (const EventRecord& event : events)
        if (!inserter.Insert(event) && inserter.Failed()) return false;
    for (const std::wstring& rowId : rowIds)
        if (!side.ExecuteBound(L"INSERT INTO tb_posted(eventrowid) VALUES(?)", {rowId})) return false;
    return transaction.Commit();
}

bool PendingEventStore::Restore() {
    std::lock_guard<std::mutex> lock(FileMutex());
    const std::wstring path = SidePath();
    if (path.empty() || !FileSystem::FileExists(path)) return true;
    std::vector<std::vector<std::wstring>> staged;
    std::vector<std::wstring> posted;
    {
        // The scope ends the use of the side file before report.db is opened and before the file
        // is deleted, since Windows can refuse to delete a file that is still open.
        CTvDatabase side;
        if (!OpenSide(side, path)) return false;
        CTvDbStatement rows(side);
        // The six columns stand in the order of the markers in kStagingInsert, so each row can be
        // bound below as it was read.
        if (!rows.Prepare(L"SELECT appid, eventType, sourceId, data, rawdata, eventformat FROM tb_staging"))
            return false;
        while (rows.Step()) {
            std::vector<std::wstring> row(6);
            for (int i = 0; i < 6; ++i) rows.GetText(i, row[static_cast<std::size_t>(i)]);
            staged.push_back(std::move(row));
        }
        // Step() also stops on an error. Without this check a partly read list would be moved and
        // the file deleted with the rest still in it.
        if (!rows.ReachedEnd()) return false;
        CTvDbStatement ids(side);
        if (!ids.Prepare(L"SELECT eventrowid FROM tb_posted")) return false;
        while (ids.Step()) {
            std::wstring id;
            ids.GetText(0, id);
            posted.push_back(id);
        }
        if (!ids.ReachedEnd()) return false;
    }
    // A file without rows needs no work in report.db but is still removed below.
    if (!staged.empty() || !posted.empty()) {
        CTvQELDatabase db;
        if (!OpenReportDb(db, L"tb_staging", true)) return false;
        // One transaction for both kinds of change: either the events are staged and the posted
        // rows gone, or report.db stays as it was.
        CTvDbTransaction transaction(db);
        if (!transaction.IsActive()) return false;
        {
            CTvDbStatement insert(db), remove(db);
            if (!insert.Prepare(kStagingInsert) ||
                !remove.Prepare(L"DELETE FROM tb_events WHERE rowid=CAST(? AS INTEGER)"))
                return false;
            for (const auto& row : staged)
                if (!insert.RunBound(row)) return false;
            for (const std::wstring& id : DecimalRowIds(posted))
                if (!remove.RunBound({id})) return false;
        }
        // Must come before the delete: if the commit fails, the side file is still there for the
        // next Restore.
        if (!transaction.Commit()) return false;
        QELLOG_INFO(kMethod, L"moved %d events kept at a stop into staging and deleted %d posted events",
                    static_cast<int>(staged.size()), static_cast<int>(posted.size()));
    }
    // Taken over: the file goes, so nothing of it is moved twice.
    if (!DeleteFileW(path.c_str())) {
        QELLOG_ERROR(kMethod, L"could not remove %s after moving its events: %lu", path.c_str(), GetLastError());
        return false;
    }
    // The result is ignored, as there is often no journal left to delete.
    DeleteFileW((path + L"-journal").c_str());
    return true;
}

}  // namespace Torvan::TVQEL::Analytics
