// tb_events: analytics events that passed the filter chain and wait for upload, with their
// upload status (0 pending, 1 in progress under a client token, 2 uploaded = deleted).
#pragma once

#include "base/EventRecord.h"

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL::Analytics {

enum class EventStatus : int { Pending = 0, InProgress = 1, Uploaded = 2 };

class UploadStore {
public:
    // One transaction, status pending; true when at least one event was stored. A write that
    // fails keeps nothing of the call (false), so the caller still holds every event.
    static bool StoreEvents(const std::vector<EventRecord>& events);
    // As StoreEvents, and in the same transaction deletes the tb_staging rows whose events are
    // now stored or were blocked, so a staged event leaves tb_staging only together with its
    // outcome. True when anything was written.
    static bool StoreEventsReleasingStaged(const std::vector<EventRecord>& events,
                                           const std::vector<std::wstring>& stagedRowIds);
    static bool GetEvents(const std::wstring& appId, const std::wstring& eventType, std::vector<EventRecord>& events);
    static bool GetAppEventTypes(std::vector<std::pair<std::wstring, std::wstring>>& pairs);
    static bool GetApps(std::vector<std::wstring>& appIds);
    static bool GetOldFormatEvents(std::vector<EventRecord>& events);
    static bool DeleteOldFormatEvents();
    // Uploaded deletes the rows. Ids that are not decimal row ids are ignored.
    static bool UpdateStatus(const std::vector<std::wstring>& rowIds, EventStatus status);
    static bool Drop(const std::vector<std::wstring>& rowIds);

private:
    static bool ReadRows(const std::wstring& sql, const std::vector<std::wstring>& parameters,
                         std::vector<EventRecord>& events);
};

}  // namespace Torvan::TVQEL::Analytics
