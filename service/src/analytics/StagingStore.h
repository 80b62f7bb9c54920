// tb_staging: analytics events that cannot run through the filter chain yet (no policy for
// their application, or no model thread), kept until their application's policy arrives.
#pragma once

#include "base/EventRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

class StagingStore {
public:
    static bool StoreEvent(const EventRecord& event);
    // One transaction; true when at least one event was stored; false at once for an empty list.
    // Records that cannot be stored are skipped; a write that fails keeps nothing of the call.
    static bool StoreEvents(const std::vector<EventRecord>& events);
    // Appends every staged event of the application with its row id; a row that does not parse
    // comes back with format 0. True when a row was read.
    static bool GetEvents(const std::wstring& appId, std::vector<EventRecord>& events);
    // The application's staged events after row `afterRowId`, oldest first, at most `limit` of
    // them; true when a row was read.
    static bool GetEventsAfter(const std::wstring& appId, std::int64_t afterRowId, std::size_t limit,
                               std::vector<EventRecord>& events);
    static bool HasEvents(const std::wstring& appId);
    static bool DeleteApp(const std::wstring& appId);
    // Deletes the rows of the given decimal row ids in one transaction; true when rows were
    // deleted, false (nothing deleted) when a statement or the commit failed.
    static bool DeleteRows(const std::vector<std::wstring>& rowIds);
    static bool GetApps(std::vector<std::wstring>& appIds);
};

}  // namespace Torvan::TVQEL
