/*
 * Writes analytics events to tb_staging, reads them back by application, and deletes them by
 * application or by row id. The methods share no state, as each call opens the database for
 * itself. Reads put the row id into m_rowId, which a caller can hand to DeleteRows or use as the
 * starting point of the next GetEventsAfter. Calls that may run several writes use one
 * transaction, so a failure part way keeps nothing.
 */
#include "analytics/StagingStore.h"

#include "analytics/EventRows.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

using namespace Analytics;

namespace {

constexpr const wchar_t* kTable = L"tb_staging";

// One record per row, with its row id; a row that does not parse comes back with format 0.
bool ReadStaged(const std::wstring& sql, const std::vector<std::wstring>& parameters,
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
        // Format 1 has everything in the data column, format 2 needs the raw text as well. With
        // another format neither branch runs and the event stays as constructed.
        if (format == L"1") {
            event.m_format = EventRecord::kFormatJson;
            // A failed parse is replaced by a fresh event, so nothing half-read reaches the
            // caller.
            if (!event.FromJson(data)) event = EventRecord();
        } else if (format == L"2") {
            event.m_format = EventRecord::kFormatRaw;
            if (!event.FromJsonAndRaw(data, raw)) event = EventRecord();
        }
        // Set after the parse, because the reset above would wipe it. A row that cannot be read
        // thus still carries its id and can be deleted.
        event.m_rowId = rowId;
        events.push_back(std::move(event));
    }
    return any;
}

}  // namespace

bool StagingStore::StoreEvent(const EventRecord& event) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    return InsertEventRow(db, kStagingInsert, event);
}

bool StagingStore::StoreEvents(const std::vector<EventRecord>& events) {
    if (events.empty()) return false;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return false;
    EventRowInserter inserter(db, kStagingInsert);
    bool any = false;
    for (const EventRecord& event : events) {
        if (inserter.Insert(event)) {
            any = true;
            continue;
        }
        // A write that fails takes the whole transaction back; refused records are skipped.
        if (inserter.Failed()) return false;
    }
    // Of three events with one refused, two are kept and the result is true. When every one is
    // refused, the commit still runs but the result is false.
    return transaction.Commit() && any;
}

bool StagingStore::GetEvents(const std::wstring& appId, std::vector<EventRecord>& events) {
    return ReadStaged(L"select rowid,data,rawdata,eventformat from tb_staging where appid=?", {appId}, events);
}

bool StagingStore::GetEventsAfter(const std::wstring& appId, std::int64_t afterRowId, std::size_t limit,
                                  std::vector<EventRecord>& events) {
    // Both numbers are bound as text, and the casts turn them back into integers. A caller pages
    // by passing the last row id it got: with rows 3, 5 and 9 and a limit of 2, starting after 0
    // gives 3 and 5, and starting after 5 gives 9.
    return ReadStaged(L"select rowid,data,rawdata,eventformat from tb_staging where appid=? and "
                      L"rowid>CAST(? AS INTEGER) ORDER BY rowid LIMIT CAST(? AS INTEGER)",
                      {appId, std::to_wstring(afterRowId), std::to_wstring(limit)}, events);
}

bool StagingStore::HasEvents(const std::wstring& appId) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    CTvDbStatement statement(db);
    // One row is enough for the answer. False can also mean that the database or the statement
    // failed.
    return statement.PrepareBound(L"select rowid from tb_staging where appid=? LIMIT 1", {appId}) &&
           statement.Step();
}

bool StagingStore::DeleteApp(const std::wstring& appId) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    int changes = 0;
    return db.ExecuteBound(L"DELETE FROM tb_staging WHERE appid=?", {appId}, &changes) && changes > 0;
}

bool StagingStore::DeleteRows(const std::vector<std::wstring>& rowIds) {
    const std::vector<std::wstring> ids = DecimalRowIds(rowIds);
    if (ids.empty()) return false;
    CTvQELDatabase db;
    if (!OpenReportDb(db, kTable, true)) return false;
    int total = 0;
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return false;
    // Each id takes one bound parameter, so the batches cap the parameters of a statement: 1200
    // ids run as 500, 500 and 200.
    for (const auto& batch : stringutils::SplitIntoBatches(ids, 500)) {
        int changes = 0;
        if (!db.ExecuteBound(L"DELETE FROM tb_staging WHERE rowid IN (" + Markers(batch.size()) + L")", batch,
                             &changes))
            return false;  // the rows stay, and are dropped again when they are next read
        total += changes;
    }
    // Ids whose rows are already gone add nothing to the total, so a call that finds none of them
    // returns false although its commit succeeded.
    return transaction.Commit() && total > 0;
}

bool StagingStore::GetApps(std::vector<std::wstring>& appIds) {
    return ReadAppIds(kTable, L"select distinct appid from tb_staging", appIds);
}

}  // namespace Torvan::TVQEL
