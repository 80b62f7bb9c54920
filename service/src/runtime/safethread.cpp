/*
 * Runs a derived class's body on one owned thread and passes requests to it through a single state
 * word guarded by m_mutex. Start launches the thread and waits for it to report in. After that
 * Signal writes the word, the body picks it up through WaitForSignal and clears it with
 * ResetSignal, and Stop writes STATE_STOP and joins. Where both mutexes are held, m_lifeMutex is
 * taken first.
 */
#include "runtime/safethread.h"

#include <algorithm>
#include <chrono>
#include <system_error>

safethread::~safethread() {
    try {
        Stop();
    } catch (const std::system_error&) {
        // Destroyed from its own body: nothing can be joined any more.
    }
    if (m_thread.joinable()) m_thread.detach();
}

bool safethread::Start() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A body that has returned by itself still counts as running until Stop joins it, so no second
    // thread is launched here.
    if (m_thread.joinable()) return true;
    try {
        m_thread = std::thread(&safethread::ThreadEntry, this);
    } catch (const std::system_error&) {
        return false;
    }
    // The new thread needs m_mutex to report and gets it only when this wait releases it, so the
    // notification cannot be missed.
    m_condition.wait(lock, [this] { return m_signal == STATE_STARTED; });
    m_signal = STATE_IDLE;
    m_started = true;
    return true;
}

void safethread::ThreadEntry() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workerId = std::this_thread::get_id();
        m_signal = STATE_STARTED;
    }
    m_condition.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run();
}

void safethread::Stop() {
    // The body's own Stop is refused before the lifecycle lock: an owner may hold that lock
    // while it joins this very thread.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_workerId == std::this_thread::get_id()) {
            m_signal = STATE_STOP;
            lock.unlock();
            m_condition.notify_all();
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Never started, or already joined by an earlier Stop.
        if (!m_thread.joinable()) return;
        m_signal = STATE_STOP;
    }
    m_condition.notify_all();
    // Joined without m_mutex, because the body needs that mutex to see the stop and return.
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Thread ids can be reused after a join; a stale one could make Stop take a stranger for the
    // body.
    m_workerId = std::thread::id();
    m_signal = STATE_IDLE;
    m_started = false;
}

bool safethread::IsStarted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

int safethread::GetSignal() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signal;
}

int safethread::WaitForSignal(std::initializer_list<int> values) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [&] { return std::find(values.begin(), values.end(), m_signal) != values.end(); });
    return m_signal;
}

void safethread::Signal(int state) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started || m_signal == STATE_STOP) return;
        m_signal = state;
    }
    m_condition.notify_all();
}

void safethread::ResetSignal(int state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_signal == state) m_signal = STATE_IDLE;
}
