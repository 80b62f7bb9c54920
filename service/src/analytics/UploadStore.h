// tb_events: analytics events that passed the filter chain and wait for upload, with their
// upload status (0 pending, 1 in progress under a client token, 2 uploaded = deleted).
#pragma once

#include "base/EventRecord.h"
#include "storage/TvDatabase.h"

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL::Analytics {

enum class EventStatus : int { Pending = 0, InProgress = 1, Uploaded = 2 };

// One outcome of a drain of the model's queue: the event to store (null for one the filters
// blocked) and the tb_staging row it came from (empty for an event that was never staged).
struct DrainedEvent {
    const EventRecord* event = nullptr;
    std::wstring stagedRowId;
    // The event's text when the caller made it already; made here when null or empty.
    const std::wstring* json = nullptr;
};

class UploadStore {
public:
    // One transaction, status pending; true when at least one event was stored. A write that
    // fails keeps nothing of the call (false), so the caller still holds every event.
    static bool StoreEvents(const std::vector<EventRecord>& events);
    // One transaction with one compiled insert. A staged event leaves tb_staging in the same
    // transaction as its outcome: its row is deleted first and the event stored only when that
    // delete removed exactly one row, so an event taken off tb_staging twice is stored once. A
    // write that fails keeps nothing of the call (false); `stored` counts the events written.
    static bool StoreDrained(const std::vector<DrainedEvent>& drained, std::size_t& stored);
    // The same inside a write transaction on report.db that the caller holds and commits; false
    // when a statement failed, and the transaction must then be taken back whole.
    static bool StoreDrained(CTvDatabase& db, const std::vector<DrainedEvent>& drained, std::size_t& stored);
    static bool GetEvents(const std::wstring& appId, const std::wstring& eventType, std::vector<EventRecord>& events);
    // The oldest uploadable events of the pair, read until their texts reach `budget`
    // characters (the row that reaches it included); `more` tells whether rows were left unread.
    static bool GetEvents(const std::wstring& appId, const std::wstring& eventType, std::vector<EventRecord>& events,
                          std::size_t budget, bool& more);
    static bool GetAppEventTypes(std::vector<std::pair<std::wstring, std::wstring>>& pairs);
    static bool GetApps(std::vector<std::wstring>& appIds);
    static bool GetOldFormatEvents(std::vector<EventRecord>& events);
    static bool DeleteOldFormatEvents();
    // Each old-format row that can be read is written to tb_staging and deleted in the same
    // transaction; rows that cannot be moved stay. The number moved, -1 when the write failed.
    static int RestageOldFormatEvents();
    // Uploaded deletes the rows. Ids that are not decimal row ids are ignored.
    static bool UpdateStatus(const std::vector<std::wstring>& rowIds, EventStatus status);
    static bool Drop(const std::vector<std::wstring>& rowIds);
    // Deletes the rows of uploaded events: true when every statement ran (rows already gone
    // count as deleted); a failure keeps every row of the call.
    static bool DeleteUploaded(const std::vector<std::wstring>& rowIds);

private:
    static bool ReadRows(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                         std::vector<EventRecord>& events, std::size_t budget = 0, bool* more = nullptr);
};

}  // namespace Torvan::TVQEL::Analytics
