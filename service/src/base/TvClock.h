// The service's calendar time in whole seconds, and the one rule for reading a stored moment
// back: a moment that should lie in the past (a last upload, a retrieval, a last run) but lies
// later than now was written while the clock was ahead, and counts as now. Without it every such
// moment holds its work back for as long as the clock was off once the clock is set right.
// A reader that keeps the moment writes the corrected one back, so that it stays the moment of
// that first look instead of moving on with the clock at every later look.
#pragma once

#include <cstdint>

namespace Torvan::TVQEL::TvClock {

// Seconds since 1970-01-01 UTC, plus the shift a test set.
std::int64_t Now();

// A stored past moment as it may be measured from: `stored`, or `now` when it lies later.
std::int64_t PastMoment(std::int64_t stored, std::int64_t now);
std::int64_t PastMoment(std::int64_t stored);

// An expiry that was fixed at `base` plus a lifetime: when the base lies later than `now`, the
// lifetime runs from now instead (so the expiry moves back by as much as the base was ahead).
// An expiry before its base is left as it is.
std::int64_t ExpiryFrom(std::int64_t base, std::int64_t expiry, std::int64_t now);

// An absolute expiry kept without the moment it was fixed at: no answer is kept longer than
// `longest`, so an expiry further ahead than that was fixed while the clock was ahead, and has
// passed. `CappedExpiry` is what is stored (the expiry, at most `longest` from now); `ExpiryHolds`
// is its reading.
std::int64_t CappedExpiry(std::int64_t expiry, std::int64_t now, std::int64_t longest);
bool ExpiryHolds(std::int64_t expiry, std::int64_t now, std::int64_t longest);

// For tests: every later Now() answers the system time plus `seconds` (0 ends the shift).
void ShiftForTest(std::int64_t seconds);

}  // namespace Torvan::TVQEL::TvClock
