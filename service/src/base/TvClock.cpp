/*
 * Gives the current time in epoch seconds, plus a shift, and fits stored moments and expiries to
 * it so that a clock set back cannot stretch them.
 */
#include "base/TvClock.h"

#include "Logging/SaturatingMath.h"
#include "base/StringUtils.h"

#include <atomic>

namespace Torvan::TVQEL::TvClock {

namespace {
std::atomic<std::int64_t> g_shift{0};
}  // namespace

std::int64_t Now() {
    // Relaxed order is enough because no other data depends on the shift.
    return static_cast<std::int64_t>(stringutils::UtcNowSeconds()) + g_shift.load(std::memory_order_relaxed);
}

std::int64_t PastMoment(std::int64_t stored, std::int64_t now) { return stored > now ? now : stored; }

std::int64_t PastMoment(std::int64_t stored) { return PastMoment(stored, Now()); }

std::int64_t ExpiryFrom(std::int64_t base, std::int64_t expiry, std::int64_t now) {
    // A base in the future means the clock went back, so the lifetime restarts now: base 1000,
    // expiry 1600, now 400 gives 1000.
    if (base <= now || expiry < base) return expiry;
    // base > now and expiry >= base: expiry - base is the lifetime and cannot overflow.
    return now + (expiry - base);
}

std::int64_t CappedExpiry(std::int64_t expiry, std::int64_t now, std::int64_t longest) {
    const std::int64_t latest = Ostrel::SaturatingAdd(now, longest);
    return expiry > latest ? latest : expiry;
}

bool ExpiryHolds(std::int64_t expiry, std::int64_t now, std::int64_t longest) {
    // An expiry beyond the longest lifetime is refused, not shortened.
    return now < expiry && expiry <= Ostrel::SaturatingAdd(now, longest);
}

void ShiftForTest(std::int64_t seconds) { g_shift.store(seconds, std::memory_order_relaxed); }

}  // namespace Torvan::TVQEL::TvClock
