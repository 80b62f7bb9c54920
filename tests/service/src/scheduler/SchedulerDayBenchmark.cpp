// Benchmark, run by hand: one simulated day of the core tasks at their default periods. The clock
// jumps to each deadline the scheduler thread sleeps for, so the day passes in moments; the
// figure is the thread's wake-ups against the task runs of that day (1.0: it wakes only to run).
#include "base/ModuleConfig.h"
#include "scheduler/TvCustomPolicyRefreshTask.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentDataUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvInstrumentationDataUploadTask.h"
#include "scheduler/TvPolicyRefreshTask.h"
#include "scheduler/TvTaskScheduler.h"

#include "service/src/scheduler/SchedulerTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

using namespace Torvan::TVQEL;
using namespace schedtest;

namespace {

// Seconds in a day, the unit the scheduler clock counts in.
constexpr std::int64_t kDay = 86400;

// Every timed wait ends at once at its deadline; the wait that would cross the end of the day
// reports the day done and blocks until the scheduler stops.
class JumpingClock : public ITvSchedulerClock {
public:
    // The end is fixed at construction; a deadline exactly on it still runs, and only a later one
    // closes the day.
    explicit JumpingClock(std::int64_t start) : m_now(start), m_end(start + kDay) {}
    std::int64_t Now() override { return m_now.load(); }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                   const std::function<bool()>& ready) override {
        // Checked first so that a signal already raised is served before time moves.
        if (ready()) return true;
        // kWaitForever is tested by itself, so it need not compare greater than m_end.
        if (deadline == kWaitForever || deadline > m_end) {
            // A promise accepts a value only once, and the scheduler may come back here after a
            // signal; the exchange lets only the first arrival set it.
            if (!m_done.exchange(true)) m_dayOver.set_value();
            cv.wait(lock, ready);
            return true;
        }
        // Jumps straight to the deadline without sleeping or releasing the lock. The result is
        // normally false, which tells the caller that the wait timed out.
        m_now.store(deadline);
        return ready();
    }
    // Can be called only once per clock, because a promise hands out a single future.
    std::future<void> DayOver() { return m_dayOver.get_future(); }

private:
    std::atomic<std::int64_t> m_now;
    std::int64_t m_end;
    std::atomic<bool> m_done{false};
    std::promise<void> m_dayOver;
};

// Events of one application are due for upload every hour.
class HourlyAnalytics : public FakeAnalyticsModel {
public:
    explicit HourlyAnalytics(ITvSchedulerClock& clock) : m_clock(clock) {
        m_next = UploadQueueEntry{L"app-1", L"log", clock.Now(), 3600};
    }
    bool Upload(const UploadQueueEntry& entry, CTvErrorInfo& error) override {
        // Moves the entry's last upload to the simulated present; left at its old time, the entry
        // would stay due after the first hour.
        m_next->lastUploadTime = m_clock.Now();
        return FakeAnalyticsModel::Upload(entry, error);
    }

private:
    ITvSchedulerClock& m_clock;
};

}  // namespace

int wmain() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs going on at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::path(temp) / (L"qel-scheduler-day-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);

    JumpingClock clock(kStartTime);
    FakePolicy policy;
    FakeDiscovery discovery;
    FakeEnrollment enrollment;
    enrollment.m_info.deviceid = L"device-1";
    enrollment.m_info.enrollstatus = L"enrolled";
    // The enrollment expires six days after the simulated day ends, so expiry plays no part in the
    // figures.
    enrollment.m_info.ttl = std::to_wstring(kStartTime + 7 * kDay);
    enrollment.m_info.lastEnrollmentTime = std::to_wstring(kStartTime);
    HourlyAnalytics analytics(clock);
    FakeAnalyticsFactory factory;
    storagetest::FakeTelemetrySdk telemetry;

    ModuleConfig config;
    config.m_dataFolder = folder.wstring();
    config.m_pAnalyticsModel = &analytics;
    config.m_pTelemetrySdk = &telemetry;
    // The holder is given the address of a local, so Clear below comes before config goes out of
    // scope, but after the scheduler is gone.
    ModuleConfigHolder::Instance().Set(&config, true);

    const TvCoreTaskContext context{&policy, &enrollment, &factory, &clock};
    std::vector<std::pair<int, CTvScheduledTask*>> tasks = {
        {kTaskTypeDAUpload, new CTvDAUploadTask(context)},
        {kTaskTypeEnrollment, new CTvEnrollmentTask(context)},
        {kTaskTypeEnrollmentDataUpload, CTvEnrollmentDataUploadTask::GetInstance(context)},
        {kTaskTypePolicyRefresh, new CTvPolicyRefreshTask(context)},
        {kTaskTypeCustomPolicyRefresh, new CTvCustomPolicyRefreshTask(context)},
        {kTaskTypeInstrumentationUpload, new CTvInstrumentationDataUploadTask(context)},
    };
    std::uint64_t wakeups = 0, passes = 0, runs = 0;
    double seconds = 0;
    {
        CTvTaskScheduler scheduler(TvSchedulerServices{&policy, &discovery, &clock, nullptr});
        for (const auto& [type, task] : tasks) scheduler.AddTask(type, task);
        // Taken after the tasks are added, so the real time covers only the simulated day and the
        // thread's start.
        const auto started = std::chrono::steady_clock::now();
        std::future<void> dayOver = clock.DayOver();
        scheduler.Start();
        // Returns when the scheduler thread enters the wait that would cross the end of the day.
        // The thread then blocks until its ready condition holds, so the counters are read while
        // it is parked there.
        dayOver.wait();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        wakeups = scheduler.WakeupCount();
        passes = scheduler.SelectionPassCount();
        std::printf("%-32s %s\n", "task", "runs in the day");
        for (const auto& [type, task] : tasks) {
            // Read while the scheduler still exists; main itself does not delete the tasks it
            // hands over.
            runs += task->ExecutionCount();
            std::printf("%-32ls %llu\n", task->GetName().c_str(), static_cast<unsigned long long>(task->ExecutionCount()));
        }
        scheduler.Stop();
    }
    ModuleConfigHolder::Instance().Clear();
    std::error_code ignored;
    // The error_code overload keeps a folder that cannot be removed from ending the benchmark with
    // an exception.
    std::filesystem::remove_all(folder, ignored);

    std::printf("task runs: %llu, thread wake-ups: %llu, selection passes: %llu\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(wakeups),
                static_cast<unsigned long long>(passes));
    // Extra wake-ups push the ratio above 1: 110 wake-ups for 100 runs print 1.100. With no runs
    // it prints 0 instead of dividing by zero.
    std::printf("wake-ups per run: %.3f (simulated day took %.2f s of real time)\n",
                runs ? static_cast<double>(wakeups) / static_cast<double>(runs) : 0.0, seconds);
    return 0;
}
