// The production clock's waits: they end at the calendar deadline, at once when ready, and on a
// notification even when the deadline lies far beyond what the system clock can represent.
#include "scheduler/TvSchedulerClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Torvan::TVQEL;

TEST(TvSystemClock, WaitsEndAtTheDeadlineOrWhenReady) {
    TvSystemClock& clock = TvSystemClock::Instance();
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    std::unique_lock<std::mutex> lock(mutex);

    EXPECT_TRUE(clock.WaitUntil(cv, lock, clock.Now() + 3600, [] { return true; }));

    const std::int64_t deadline = clock.Now() + 1;
    EXPECT_FALSE(clock.WaitUntil(cv, lock, deadline, [&] { return flag; }));
    EXPECT_GE(clock.Now(), deadline);

    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> guard(mutex);
        flag = true;
        cv.notify_all();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock.WaitUntil(cv, lock, kWaitForever - 1, [&] { return flag; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    lock.unlock();
    notifier.join();
}
