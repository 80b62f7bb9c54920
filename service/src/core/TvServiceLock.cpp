/*
 * Builds the lock from m_busy, which a short-held mutex guards and a condition variable announces,
 * so the mutex itself is free while the lock is held.
 */
#include "core/TvServiceLock.h"

namespace Torvan::TVQEL {

void CTvServiceLock::Acquire() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_busy == 0; });
    m_busy = -1;
}

bool CTvServiceLock::TryAcquireUntil(std::chrono::steady_clock::time_point deadline,
                                     const std::vector<std::int32_t>& deferred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_condition.wait_until(lock, deadline, [this] { return m_busy == 0; })) {
        // Still under the mutex: the holder has not released yet, so its release will see these.
        m_deferred.insert(m_deferred.end(), deferred.begin(), deferred.end());
        // With 60 kept and 10 added, the first 6 are dropped to leave 64.
        if (m_deferred.size() > kMaxDeferred)
            m_deferred.erase(m_deferred.begin(), m_deferred.end() - static_cast<std::ptrdiff_t>(kMaxDeferred));
        return false;
    }
    // On success `deferred` is not stored.
    m_busy = -1;
    return true;
}

std::vector<std::int32_t> CTvServiceLock::Release() {
    std::vector<std::int32_t> deferred;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = 0;
        // Swapped in the same locked step that frees the lock, so a timed-out caller's items land
        // either before this or not at all.
        deferred.swap(m_deferred);
    }
    // Wakes all waiters; the first to get the mutex takes the lock and the others wait on.
    m_condition.notify_all();
    return deferred;
}

bool CTvServiceLock::IsHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy != 0;
}

bool CTvServiceLock::HasDeferred() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_deferred.empty();
}

}  // namespace Torvan::TVQEL
