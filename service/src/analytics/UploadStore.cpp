/*
 * Holds the events waiting for upload in tb_events and moves them in and out in transactions.
 * Events arrive through StoreDrained, which also removes their tb_staging rows; ReadRows turns
 * rows back into events for the getters. The row ids it puts into the events are what
 * UpdateStatus, Drop and DeleteUploaded work on afterwards. Rows in a format other than 1 or 2 are
 * kept out of the upload queries and can be moved back to staging or deleted.
 */
#include "analytics/UploadStore.h"

#include "analytics/EventRows.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kTable = L"tb_events";
constexpr int kBatchSize = 500;

// Runs `sqlHead` + "(?,..)" over the ids in batches of 500 inside one transaction; the rows
// changed, 0 when a statement or the commit failed (nothing of the call is kept then).
int ForRowBatches(const std::wstring& sqlHead, const std::vector<std::wstring>& parameters,
                  const std::vector<std::wstring>& ids, const wchar_t* okFormat, const wchar_t* failFormat) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return 0;
    int total = 0;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return 0;
    for (const auto& batch : stringutils::SplitIntoBatches(ids, kBatchSize)) {
        // The markers in sqlHead come before those of the id list, so its parameters must be bound
        // first. For a status update of rows 7 and 8 to status 1, the bound list is 1, 7, 8.
        std::vector<std::wstring> bound = parameters;
        bound.insert(bound.end(), batch.begin(), batch.end());
        int changes = 0;
        if (!db.ExecuteBound(sqlHead + L"(" + Markers(batch.size()) + L")", bound, &changes)) {
            QELLOG_ERROR(L"Torvan::TVQEL::Analytics::UploadStore", failFormat, static_cast<int>(ids.size()));
            return 0;
        }
        total += changes;
    }
    if (!transaction.Commit()) {
        QELLOG_ERROR(L"Torvan::TVQEL::Analytics::UploadStore", failFormat, static_cast<int>(ids.size()));
        return 0;
    }
    // Said only of what the commit kept.
    QELLOG_INFO(L"Torvan::TVQEL::Analytics::UploadStore", okFormat, total);
    return total;
}

}  // namespace

// Wraps each event with an empty staged row id, so StoreDrained deletes nothing from tb_staging.
// The wrappers point into the caller's vector and live only for this call. An empty list gives
// false.
bool UploadStore::StoreEvents(const std::vector<EventRecord>& events) {
    std::vector<DrainedEvent> drained;
    for (const EventRecord& event : events) drained.push_back({&event, {}});
    std::size_t stored = 0;
    return StoreDrained(drained, stored) && stored > 0;
}

bool UploadStore::StoreDrained(const std::vector<DrainedEvent>& drained, std::size_t& storedCount) {
    storedCount = 0;
    if (drained.empty()) return false;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, false)) return false;
    CTvDbTransaction transaction(db);
    std::size_t stored = 0;
    if (!transaction.IsActive() || !StoreDrained(db, drained, stored) || !transaction.Commit()) return false;
    // Set only after the commit, so a failed call reports 0. A successful call can report 0 too,
    // when every event was blocked or skipped.
    storedCount = stored;
    return true;
}

bool UploadStore::StoreDrained(CTvDatabase& db, const std::vector<DrainedEvent>& drained, std::size_t& stored) {
    stored = 0;
    // Both statements are prepared once, before the loop, and run again for each item.
    EventRowInserter inserter(db, kEventsInsert);
    CTvDbStatement release(db);
    if (inserter.Failed() || !release.Prepare(L"DELETE FROM tb_staging WHERE rowid=?")) return false;
    for (const DrainedEvent& item : drained) {
        if (!item.stagedRowId.empty()) {
            // An id that is not a decimal row id skips the item: nothing is deleted and nothing is
            // stored.
            if (DecimalRowIds({item.stagedRowId}).empty()) continue;
            int changes = 0;
            if (!release.RunBound({item.stagedRowId}, &changes)) return false;
            // If two drains both hold staged row 7, the first delete changes one row and its event
            // is stored; the second changes none and its copy is dropped here.
            if (changes != 1) continue;  // another drain took this staged event already
        }
        // The staged row is already deleted at this point, so a blocked event leaves tb_staging
        // for good once the transaction commits. Testing this before the delete would leave the
        // row to be drained again.
        if (!item.event || !IsStorableEvent(*item.event)) continue;  // blocked, or never storable
        // A write that fails takes the whole transaction back, so the caller keeps every event.
        if (!inserter.Insert(*item.event, item.json)) {
            // A refused record is passed over, but the delete of its staged row stands.
            if (inserter.Failed()) return false;
            continue;
        }
        ++stored;
    }
    return true;
}

// Shared reader of the getters. The statement must select rowid, data, rawdata and eventformat in
// this order, because the columns are fetched by position. Events are appended to what the list
// already holds, and a budget of 0 means no limit.
bool UploadStore::ReadRows(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                           std::vector<EventRecord>& events, std::size_t budget, bool* more) {
    if (more) *more = false;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(sql, parameters)) return false;
    bool any = false;
    std::size_t read = 0;
    while (statement.Step()) {
        // Tested before a row is taken, so the row that crosses the budget is still returned, and
        // `more` is set only when a further row exists. With a budget of 100 and rows of 60, 70
        // and 20 characters, the first two are returned and the third sets `more`.
        if (budget && read >= budget) {
            if (more) *more = true;
            break;
        }
        any = true;
        std::wstring rowId, data, raw, format;
        statement.GetText(0, rowId);
        statement.GetText(1, data);
        statement.GetText(2, raw);
        statement.GetText(3, format);
        // Counted before parsing, so rows that turn out unreadable use up the budget too.
        read += data.size() + raw.size();
        EventRecord event;
        if (format == L"2") {
            event.m_format = EventRecord::kFormatRaw;
            if (!event.FromJsonAndRaw(data, raw)) event = EventRecord();
        } else {
            // Every format but 2 is read as JSON here, including the old ones that
            // GetOldFormatEvents selects.
            event.m_format = EventRecord::kFormatJson;
            // Rows of the oldest layout keep the event members at the top level.
            event.m_rootLayout = format == L"0" ? 1 : 0;
            if (event.FromJson(data)) {
                // The old layout matters only while parsing. Cleared afterwards, the event no
                // longer carries the old-layout mark.
                event.m_rootLayout = 0;
            } else {
                event = EventRecord();
            }
        }
        // Set last so that it survives the reset of an unreadable event.
        event.m_rowId = rowId;
        events.push_back(std::move(event));
    }
    return any;
}

bool UploadStore::GetEvents(const std::wstring& appId, const std::wstring& eventType,
                            std::vector<EventRecord>& events) {
    // The last parameter is the in-progress status, so rows that an upload has already claimed are
    // not handed out again.
    return ReadRows(L"select rowid,data,rawdata,eventformat from tb_events where appId=? and eventType=? and "
                    L"eventformat IN (?,?) and eventstatus!=(?)",
                    {appId, eventType, L"1", L"2", L"1"}, events);
}

bool UploadStore::GetEvents(const std::wstring& appId, const std::wstring& eventType,
                            std::vector<EventRecord>& events, std::size_t budget, bool& more) {
    // The order by row id is what makes the budget cut off the newest rows; without it, which rows
    // are left unread would be undefined.
    return ReadRows(L"select rowid,data,rawdata,eventformat from tb_events where appId=? and eventType=? and "
                    L"eventformat IN (?,?) and eventstatus!=(?) ORDER BY rowid",
                    {appId, eventType, L"1", L"2", L"1"}, events, budget, &more);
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
        // A row without an application id or event type yields no pair, as both are needed to look
        // up its events.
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

int UploadStore::RestageOldFormatEvents() {
    std::vector<EventRecord> events;
    // All old rows are read into memory before the write transaction starts. A read that fails
    // gives 0, the same as having nothing to move.
    if (!GetOldFormatEvents(events)) return 0;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return -1;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return -1;
    EventRowInserter inserter(db, kStagingInsert);
    CTvDbStatement remove(db);
    if (inserter.Failed() || !remove.Prepare(L"DELETE FROM tb_events WHERE rowid=?")) return -1;
    int moved = 0;
    for (const EventRecord& event : events) {
        // A row that cannot be read stays where it is rather than be lost.
        if (!inserter.Insert(event)) {
            if (inserter.Failed()) return -1;
            continue;
        }
        // The insert comes first and the delete follows in the same transaction. Returning here
        // without a commit undoes both, so the row is neither lost nor present in both tables.
        if (!remove.RunBound({event.m_rowId})) return -1;
        ++moved;
    }
    return transaction.Commit() ? moved : -1;
}

bool UploadStore::UpdateStatus(const std::vector<std::wstring>& rowIds, EventStatus status) {
    // The uploaded status is not written to the table; the rows are deleted instead.
    if (status == EventStatus::Uploaded) return Drop(rowIds);
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    if (ids.empty()) return false;
    return ForRowBatches(L"UPDATE tb_events set eventstatus=(?) WHERE rowid IN ",
                         {std::to_wstring(static_cast<int>(status))}, ids, L"updated %d events",
                         L"Failed to update %d events") > 0;
}

// True only when at least one row was removed, so dropping rows that are already gone gives false.
// DeleteUploaded answers true in that case.
bool UploadStore::Drop(const std::vector<std::wstring>& rowIds) {
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    if (ids.empty()) return false;
    return ForRowBatches(L"DELETE FROM tb_events WHERE rowid IN ", {}, ids, L"Deleted %d events",
                         L"Failed to delete %d events") > 0;
}

bool UploadStore::DeleteUploaded(const std::vector<std::wstring>& rowIds) {
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    // With no usable id there is nothing to delete, which counts as success here, while Drop and
    // UpdateStatus return false for it.
    if (ids.empty()) return true;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return false;
    for (const auto& batch : stringutils::SplitIntoBatches(ids, kBatchSize)) {
        // No change count is asked for, because a missing row is no failure. If the second of
        // three batches fails, the return skips the commit and the first batch's rows stay as
        // well.
        if (!db.ExecuteBound(L"DELETE FROM tb_events WHERE rowid IN (" + Markers(batch.size()) + L")", batch)) {
            QELLOG_ERROR(L"Torvan::TVQEL::Analytics::UploadStore", L"Failed to delete %d events",
                         static_cast<int>(batch.size()));
            return false;
        }
    }
    if (!transaction.Commit()) return false;
    QELLOG_INFO(L"Torvan::TVQEL::Analytics::UploadStore", L"Deleted %d events", static_cast<int>(ids.size()));
    return true;
}

}  // namespace Torvan::TVQEL::Analytics
