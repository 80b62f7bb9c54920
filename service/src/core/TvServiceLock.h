// The lock that keeps Start, Stop and the power handling of the core services apart. It belongs to
// no thread: whoever took it gives it back, and a power notification only tries it briefly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Torvan::TVQEL {

class CTvServiceLock {
public:
    void Acquire();
    // False when the lock stayed busy until the deadline.
    bool TryAcquireUntil(std::chrono::steady_clock::time_point deadline);
    void Release();
    bool IsHeld();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::int32_t m_busy = 0;  // 0 free, -1 held
};

}  // namespace Torvan::TVQEL
