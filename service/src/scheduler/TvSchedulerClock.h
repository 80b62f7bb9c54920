// The scheduler's sense of time: calendar seconds and the waits of its thread. The production
// clock is the wall clock; tests and the benchmark drive a clock of their own through the same
// seam, so that a day of scheduling takes milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace Torvan::TVQEL {

inline constexpr std::int64_t kWaitForever = std::numeric_limits<std::int64_t>::max();

class ITvSchedulerClock {
public:
    virtual ~ITvSchedulerClock() = default;
    // Seconds since 1970-01-01 UTC.
    virtual std::int64_t Now() = 0;
    // Blocks on `cv` (its mutex held through `lock` on entry and on return) until `ready` holds
    // or Now() reaches `deadline` (kWaitForever: no deadline). True when `ready` holds.
    virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                           const std::function<bool()>& ready) = 0;
};

// Calendar time in whole seconds; waits end on the wall clock.
class TvSystemClock : public ITvSchedulerClock {
public:
    std::int64_t Now() override;
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                   const std::function<bool()>& ready) override;

    // The one instance used when a component is given no clock.
    static TvSystemClock& Instance();
};

}  // namespace Torvan::TVQEL
