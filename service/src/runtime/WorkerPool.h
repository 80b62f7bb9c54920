// Runs queued jobs on a few worker threads; each cloud-data and generic-cache object keeps one
// pool with one worker for its background work, so its jobs run one at a time in push order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    using Job = std::function<void()>;

    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Starts `count` workers; a count below 0 or above the hardware concurrency means the
    // hardware concurrency. A pool that has been stopped stays stopped.
    void Start(int count);
    void Push(const Job& job);
    // Waits for the running jobs to return and discards the queued ones. Joining from a job
    // throws std::system_error (resource deadlock would occur).
    void Stop();
    // True once Stop has begun; the workers then finish the jobs they run and take no more.
    bool IsStopped();
    std::size_t WorkerCount() const { return m_workers.size(); }

private:
    void WorkerLoop(const std::shared_ptr<std::atomic<bool>>& keepRunning);
    bool TakeJob(Job& job);

    // One flag per started worker, in start order: set while that worker shall keep running.
    std::vector<std::shared_ptr<std::atomic<bool>>> m_runBits;
    std::vector<std::shared_ptr<std::thread>> m_workers;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCondition;
    std::deque<Job> m_jobs;  // guarded by m_queueMutex
    bool m_stop = false;     // guarded by m_queueMutex; never cleared
};
