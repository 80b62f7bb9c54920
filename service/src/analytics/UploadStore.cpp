#include "analytics/UploadStore.h"

#include "analytics/EventRows.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kTable = L"tb_events";
constexpr const wchar_t* kInsert =
    L"INSERT INTO tb_events(appid, eventType, sourceId, data,rawdata,eventformat,version,eventstatus) "
    L"VALUES(?,?,?,?,?,?,1,0)";
constexpr int kBatchSize = 500;

// Runs `sqlHead` + "(?,..)" over the ids in batches of 500 inside one transaction.
int ForRowBatches(const std::wstring& sqlHead, const std::vector<std::wstring>& parameters,
                  const std::vector<std::wstring>& ids, const wchar_t* okFormat, const wchar_t* failFormat) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return 0;
    int total = 0;
    CTvDbTransaction transaction(db);
    for (const auto& batch : stringutils::SplitIntoBatches(ids, kBatchSize)) {
        std::vector<std::wstring> bound = parameters;
        bound.insert(bound.end(), batch.begin(), batch.end());
        int changes = 0;
        if (db.ExecuteBound(sqlHead + L"(" + Markers(batch.size()) + L")", bound, &changes)) {
            QELLOG_INFO(L"Torvan::TVQEL::Analytics::UploadStore", okFormat, static_cast<int>(batch.size()));
            total += changes;
        } else {
            QELLOG_ERROR(L"Torvan::TVQEL::Analytics::UploadStore", failFormat, static_cast<int>(batch.size()));
        }
    }
    transaction.Commit();
    return total;
}

}  // namespace

bool UploadStore::StoreEvents(const std::vector<EventRecord>& events) {
    return StoreEventsReleasingStaged(events, {});
}

bool UploadStore::StoreEventsReleasingStaged(const std::vector<EventRecord>& events,
                                             const std::vector<std::wstring>& stagedRowIds) {
    const std::vector<std::wstring> staged = DecimalRowIds(stagedRowIds);
    if (events.empty() && staged.empty()) return false;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, false)) return false;
    CTvDbTransaction transaction(db);
    bool any = false;
    for (const EventRecord& event : events) {
        if (event.m_format == EventRecord::kFormatNone || event.GetApplicationId().empty() ||
            event.GetEventType().empty())
            continue;  // never storable; nothing to keep
        // A write that fails takes the whole transaction back, so the caller keeps every event.
        if (!InsertEventRow(db, kInsert, event)) return false;
        any = true;
    }
    for (const auto& batch : stringutils::SplitIntoBatches(staged, kBatchSize)) {
        int changes = 0;
        if (db.ExecuteBound(L"DELETE FROM tb_staging WHERE rowid IN (" + Markers(batch.size()) + L")", batch,
                            &changes) &&
            events.empty())
            any = true;
    }
    if (!transaction.Commit()) return false;
    return any;
}

bool UploadStore::ReadRows(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                           std::vector<EventRecord>& events) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(sql, parameters)) return false;
    bool any = false;
    while (statement.Step()) {
        any = true;
        std::wstring rowId, data, raw, format;
        statement.GetText(0, rowId);
        statement.GetText(1, data);
        statement.GetText(2, raw);
        statement.GetText(3, format);
        EventRecord event;
        if (format == L"2") {
            event.m_format = EventRecord::kFormatRaw;
            if (!event.FromJsonAndRaw(data, raw)) event = EventRecord();
        } else {
            event.m_format = EventRecord::kFormatJson;
            // Rows of the oldest layout keep the event members at the top level.
            event.m_rootLayout = format == L"0" ? 1 : 0;
            if (event.FromJson(data)) {
                event.m_rootLayout = 0;
            } else {
                event = EventRecord();
            }
        }
        event.m_rowId = rowId;
        events.push_back(std::move(event));
    }
    return any;
}

bool UploadStore::GetEvents(const std::wstring& appId, const std::wstring& eventType,
                            std::vector<EventRecord>& events) {
    return ReadRows(L"select rowid,data,rawdata,eventformat from tb_events where appId=? and eventType=? and "
                    L"eventformat IN (?,?) and eventstatus!=(?)",
                    {appId, eventType, L"1", L"2", L"1"}, events);
}

bool UploadStore::GetAppEventTypes(std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(
            L"select DISTINCT appid,eventtype from tb_events where eventformat IN (?,?) and eventstatus!=(?)",
            {L"1", L"2", L"1"}))
        return false;
    bool any = false;
    while (statement.Step()) {
        std::wstring appId, eventType;
        statement.GetText(0, appId);
        statement.GetText(1, eventType);
        if (appId.empty() || eventType.empty()) continue;
        pairs.emplace_back(appId, eventType);
        any = true;
    }
    return any;
}

bool UploadStore::GetApps(std::vector<std::wstring>& appIds) {
    return ReadAppIds(kTable, L"select distinct appid from tb_events", appIds);
}

bool UploadStore::GetOldFormatEvents(std::vector<EventRecord>& events) {
    return ReadRows(L"select rowid,data,rawdata,eventformat from tb_events where eventformat NOT IN (?,?)",
                    {L"1", L"2"}, events);
}

bool UploadStore::DeleteOldFormatEvents() {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    int changes = 0;
    return db.ExecuteBound(L"DELETE FROM tb_events WHERE eventformat NOT IN (?,?)", {L"1", L"2"}, &changes) &&
           changes > 0;
}

bool UploadStore::UpdateStatus(const std::vector<std::wstring>& rowIds, EventStatus status) {
    if (status == EventStatus::Uploaded) return Drop(rowIds);
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    if (ids.empty()) return false;
    return ForRowBatches(L"UPDATE tb_events set eventstatus=(?) WHERE rowid IN ",
                         {std::to_wstring(static_cast<int>(status))}, ids, L"updated %d events",
                         L"Failed to update %d events") > 0;
}

bool UploadStore::Drop(const std::vector<std::wstring>& rowIds) {
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    if (ids.empty()) return false;
    return ForRowBatches(L"DELETE FROM tb_events WHERE rowid IN ", {}, ids, L"Deleted %d events",
                         L"Failed to delete %d events") > 0;
}

}  // namespace Torvan::TVQEL::Analytics
