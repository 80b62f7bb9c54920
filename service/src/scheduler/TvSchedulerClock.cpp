#include "scheduler/TvSchedulerClock.h"

#include "base/TvClock.h"

#include <chrono>
#include <ctime>

namespace Torvan::TVQEL {

std::int64_t TvSystemClock::Now() { return TvClock::Now(); }

bool TvSystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                              const std::function<bool()>& ready)
{
    if (deadline == kWaitForever) {
        cv.wait(lock, ready);
        return true;
    }
    // Whole seconds of calendar time: the wait ends when the clock shows the deadline, also when
    // the clock was moved while waiting. It sleeps at most a day at a time, so that a deadline far
    // in the future never overflows the clock's own representation.
    constexpr std::int64_t kLongestStep = 86400;
    while (!ready()) {
        const std::int64_t now = Now();
        if (now >= deadline)
            return false;
        const std::int64_t step = deadline - now < kLongestStep ? deadline - now : kLongestStep;
        cv.wait_until(lock, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now + step)));
    }
    return true;
}

TvSystemClock& TvSystemClock::Instance()
{
    static TvSystemClock clock;
    return clock;
}

}  // namespace Torvan::TVQEL
