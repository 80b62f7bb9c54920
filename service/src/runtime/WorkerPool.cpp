/*
 * Feeds a shared job queue to a set of worker threads. Push appends a job and wakes one worker; a
 * worker blocks in TakeJob until a job or the stop flag appears, and runs the job without holding
 * the queue lock. Stop is final: it ends the loops, joins the threads and throws away the jobs
 * still queued.
 */
#include "runtime/WorkerPool.h"

#include <system_error>

WorkerPool::~WorkerPool() {
    // A joinable thread must not be destroyed; owners stop their pool, this is the safety net.
    if (!m_workers.empty()) {
        try {
            Stop();
        } catch (const std::system_error&) {
            for (auto& worker : m_workers)
                if (worker->joinable()) worker->detach();
        }
    }
}

void WorkerPool::Start(int count) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    // With 8 hardware threads, a count of 1 gives 1 worker, while -1 or 20 gives 8.
    const int workers = (count < 0 || count > hardware) ? hardware : count;
    {
        // Workers of a stopped pool would find the stop flag at once and spin.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stop) return;
    }
    for (int i = 0; i < workers; ++i) {
        auto bit = std::make_shared<std::atomic<bool>>(true);
        m_runBits.push_back(bit);
        m_workers.push_back(std::make_shared<std::thread>(&WorkerPool::WorkerLoop, this, bit));
    }
}

void WorkerPool::Push(const Job& job) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_jobs.push_back(job);
    }
    m_queueCondition.notify_one();
}

void WorkerPool::Stop() {
    // Cleared before m_stop is set: a worker that TakeJob sends back without a job then finds its
    // bit off and leaves its loop instead of spinning.
    for (auto& bit : m_runBits) *bit = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Written under the lock so that no worker can miss the wake-up between testing the flag
        // and starting to wait.
        m_stop = true;
    }
    m_queueCondition.notify_all();
    for (auto& worker : m_workers) {
        if (worker->get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        if (!worker->joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        worker->join();
    }
    m_runBits.clear();
    m_workers.clear();
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        dropped.swap(m_jobs);
    }
    // Destroyed without the lock: a job's captures may push or log as they go.
}

bool WorkerPool::IsStopped() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_stop;
}

void WorkerPool::WorkerLoop(const std::shared_ptr<std::atomic<bool>>& keepRunning) {
    while (*keepRunning) {
        Job job;
        if (TakeJob(job)) job();
    }
}

bool WorkerPool::TakeJob(Job& job) {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    for (;;) {
        // Tested before the queue, so jobs still waiting when the stop begins are not started.
        if (m_stop) return false;
        if (!m_jobs.empty()) {
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            return true;
        }
        m_queueCondition.wait(lock);
    }
}
