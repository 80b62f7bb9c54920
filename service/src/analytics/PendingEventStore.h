// report-pending.db beside report.db: what the analytics model could not write to report.db when
// it stopped (the queued events, the rows of posted batches still to delete), because another
// process held report.db. Kept there until report.db takes it, at the next start or upload, so a
// lock at a stop neither loses events nor sends a posted batch again.
#pragma once

#include "base/EventRecord.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

class PendingEventStore {
public:
    // One transaction on the side file: the events as tb_staging rows, the tb_events row ids to
    // delete. False when nothing of it was written.
    static bool Keep(const std::vector<EventRecord>& events, const std::vector<std::wstring>& postedRowIds);
    // Moves what the side file holds into report.db in one transaction (the events into
    // tb_staging, the posted rows out of tb_events), then removes the file. True when nothing
    // waits in it any longer (also when there is no file).
    static bool Restore();
};

}  // namespace Torvan::TVQEL::Analytics
