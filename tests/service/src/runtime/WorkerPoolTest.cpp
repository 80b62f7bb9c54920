// The worker pool: how many workers start, one worker running jobs in push order, and Stop
// finishing the running job while dropping the queued ones.
#include "runtime/WorkerPool.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

// Polls until done() holds. The limit counts one-millisecond sleeps rather than clock time, so a
// slow machine gets longer than ms suggests. done() is tried before the first sleep: with ms = 0
// it is checked exactly once.
template <typename Predicate>
bool WaitUntil(Predicate done, int ms = 60000) {
    for (int waited = 0; !done(); ++waited) {
        if (waited >= ms) return false;
        Sleep(1);
    }
    return true;
}

}  // namespace

TEST(WorkerPool, NumberOfWorkers) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, and the expected values below
    // would then mean nothing.
    ASSERT_GT(hardware, 0);
    struct Case { int requested; int expected; };
    // With 8 hardware threads, a request of -1 gives 8 workers, 9 is cut to 8, and 0 starts none.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, hardware}, Case{hardware + 1, hardware},
                          Case{hardware, hardware}}) {
        WorkerPool pool;
        pool.Start(c.requested);
        EXPECT_EQ(pool.WorkerCount(), static_cast<std::size_t>(c.expected)) << "requested " << c.requested;
        pool.Stop();
        EXPECT_EQ(pool.WorkerCount(), 0u);
    }
}

TEST(WorkerPool, EveryWorkerRunsJobsAtTheSameTime) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    WorkerPool pool;
    pool.Start(-1);
    std::atomic<int> running{0};
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    // Manual-reset, so the single SetEvent below releases all the blocked jobs, not just one.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < hardware; ++i)
        pool.Push([&] {
            {
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.insert(std::this_thread::get_id());
            }
            // Raised only after the id is stored, so once running reaches the hardware count the
            // set is complete. A worker held at the gate cannot take a second job, which is why
            // that count proves as many workers.
            ++running;
            WaitForSingleObject(gate, INFINITE);
        });
    EXPECT_TRUE(WaitUntil([&] { return running == hardware; }));
    // The gate must open before Stop, which waits for running jobs.
    SetEvent(gate);
    pool.Stop();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(hardware));
    CloseHandle(gate);
}

TEST(WorkerPool, OneWorkerRunsJobsOneAtATimeInPushOrder) {
    WorkerPool pool;
    pool.Start(1);
    std::wstring order;
    std::atomic<int> concurrent{0}, maxConcurrent{0}, done{0};
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto job = [&](wchar_t name, bool wait) {
        // name and wait are copied because they end when job() returns; the rest refers to locals
        // of the test.
        return [&, name, wait] {
            const int now = ++concurrent;
            if (now > maxConcurrent) maxConcurrent = now;
            if (wait) WaitForSingleObject(gate, INFINITE);
            order += name;
            --concurrent;
            ++done;
        };
    };
    // A holds the only worker at the gate while the other 202 jobs queue up behind it, 203 in all.
    pool.Push(job(L'A', true));
    pool.Push(job(L'B', false));
    pool.Push(job(L'C', false));
    for (int i = 0; i < 200; ++i) pool.Push(job(L'.', false));
    SetEvent(gate);
    ASSERT_TRUE(WaitUntil([&] { return done == 203; }));
    pool.Stop();
    EXPECT_EQ(order.substr(0, 3), L"ABC");
    EXPECT_EQ(order.size(), 203u);
    EXPECT_EQ(maxConcurrent, 1);
    CloseHandle(gate);
}

TEST(WorkerPool, StopFinishesTheRunningJobAndDropsTheQueue) {
    WorkerPool pool;
    pool.Start(1);
    std::atomic<bool> started{false}, finished{false}, stopReturned{false}, finishedBeforeStop{false};
    std::atomic<int> queuedRuns{0};
    // Counts the queued closures still alive: the test's own reference plus three copies gives 4,
    // and 1 once the queue is destroyed.
    auto queuedAlive = std::make_shared<int>(0);
    pool.Push([&] {
        started = true;
        WaitUntil([&] { return pool.IsStopped(); });  // Stop has begun: it must wait for us
        // Gives a Stop that does not wait the time to return and set stopReturned, which would
        // turn finishedBeforeStop false.
        Sleep(20);
        finishedBeforeStop = !stopReturned;
        finished = true;
    });
    for (int i = 0; i < 3; ++i) pool.Push([&queuedRuns, queuedAlive] { ++queuedRuns; });
    // Without this wait Stop could find the first job still queued and drop it too.
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    EXPECT_EQ(queuedAlive.use_count(), 4);
    auto stopping = std::async(std::launch::async, [&] {
        pool.Stop();
        stopReturned = true;
    });
    stopping.get();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(finishedBeforeStop);
    EXPECT_EQ(queuedRuns, 0);
    EXPECT_EQ(queuedAlive.use_count(), 1) << "queued jobs are destroyed by Stop";
    // A stopped pool stays stopped: a pushed job is kept but never run.
    pool.Start(1);
    EXPECT_EQ(pool.WorkerCount(), 0u);
    pool.Push([&queuedRuns] { ++queuedRuns; });
    EXPECT_EQ(queuedRuns, 0);
}

TEST(WorkerPool, StopOnAPoolNeverStartedDropsTheQueue) {
    WorkerPool pool;
    auto alive = std::make_shared<int>(0);
    // No worker ever takes this job, so only Stop can release its copy of alive.
    pool.Push([alive] {});
    pool.Stop();
    EXPECT_TRUE(pool.IsStopped());
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(WorkerPool, AJobMayPushFurtherJobs) {
    WorkerPool pool;
    pool.Start(1);
    std::atomic<int> runs{0};
    pool.Push([&] {
        ++runs;
        // Pushed from inside a running job, so the pool must not hold its queue lock while a job
        // runs.
        pool.Push([&] { ++runs; });
    });
    ASSERT_TRUE(WaitUntil([&] { return runs == 2; }));
    pool.Stop();
}

TEST(WorkerPool, StopFromAJobIsRefused) {
    WorkerPool pool;
    pool.Start(1);
    std::promise<std::errc> caught;
    pool.Push([&] {
        try {
            pool.Stop();
            // An empty code reports that Stop returned without throwing, which fails the
            // comparison below.
            caught.set_value(std::errc{});
        } catch (const std::system_error& e) {
            caught.set_value(static_cast<std::errc>(e.code().value()));
        }
    });
    EXPECT_EQ(caught.get_future().get(), std::errc::resource_deadlock_would_occur);
    pool.Stop();
}
