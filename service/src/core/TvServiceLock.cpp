#include "core/TvServiceLock.h"

namespace Torvan::TVQEL {

void CTvServiceLock::Acquire() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_busy == 0; });
    m_busy = -1;
}

bool CTvServiceLock::TryAcquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_condition.wait_until(lock, deadline, [this] { return m_busy == 0; })) return false;
    m_busy = -1;
    return true;
}

void CTvServiceLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = 0;
    }
    m_condition.notify_all();
}

bool CTvServiceLock::IsHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_busy != 0;
}

}  // namespace Torvan::TVQEL
