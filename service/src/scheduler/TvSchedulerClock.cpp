#include "scheduler/TvSchedulerClock.h"

#include <chrono>
#include <ctime>

namespace Torvan::TVQEL {

std::int64_t TvSystemClock::Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool TvSystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                              const std::function<bool()>& ready)
{
    if (deadline == kWaitForever) {
        cv.wait(lock, ready);
        return true;
    }
    // Whole seconds of calendar time: the wait ends when the clock shows the deadline, also when
    // the clock was moved while waiting.
    const auto until = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(deadline));
    while (!ready()) {
        if (Now() >= deadline)
            return false;
        cv.wait_until(lock, until);
    }
    return true;
}

TvSystemClock& TvSystemClock::Instance()
{
    static TvSystemClock clock;
    return clock;
}

}  // namespace Torvan::TVQEL
