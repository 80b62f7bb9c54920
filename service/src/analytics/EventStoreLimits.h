// The bounds of the two event tables of report.db, so the file cannot grow without end while an
// application never gets a policy or a pair never uploads: events older than the age limit and,
// per application, the oldest events beyond the count limit are evicted unsent.
#pragma once

#include "storage/TvDatabase.h"

#include <cstdint>

namespace Torvan::TVQEL::Analytics {

struct EventStoreLimits {
    std::int64_t eventsPerApp = 0;   // in each of tb_staging and tb_events
    std::int64_t maxAgeSeconds = 0;  // by the event's creation time "qel_evtcr_time"
};

// The build's limits.
EventStoreLimits DefaultEventStoreLimits();

struct EvictedEvents {
    std::int64_t staged = 0;
    std::int64_t stored = 0;
};

// One pass over both tables, in one transaction; the age limit only with `byAge` (it reads every
// row's text). `nowLocal` is the local wall-clock time read as seconds since 1970, as the events'
// creation times are. False when the file could not be written, and nothing was evicted.
bool EvictBeyondLimits(const EventStoreLimits& limits, std::int64_t nowLocal, bool byAge, EvictedEvents& evicted);
// The same pass inside a write transaction on report.db that the caller holds and commits, as a
// savepoint of it: a pass that fails takes back only its own deletes (false), and what the
// caller wrote before it stays, unless the failure ended the whole transaction, which its commit
// then reports.
bool EvictBeyondLimits(CTvDatabase& db, const EventStoreLimits& limits, std::int64_t nowLocal, bool byAge,
                       EvictedEvents& evicted);

}  // namespace Torvan::TVQEL::Analytics
