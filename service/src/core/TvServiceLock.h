// The lock that keeps Start, Stop and the power handling of the core services apart. It belongs to
// no thread: whoever took it gives it back, and a power notification only tries it briefly. What a
// caller that found it busy left for the holder is kept with the lock itself, so the holder's
// release always hands it over: nothing can be left behind between a failed try and the release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Torvan::TVQEL {

class CTvServiceLock {
public:
    // False when the lock stayed busy until the deadline; `deferred` is then kept for the holder,
    // after what earlier callers kept (the oldest go first beyond kMaxDeferred).
    bool TryAcquireUntil(std::chrono::steady_clock::time_point deadline, const std::vector<std::int32_t>& deferred = {});
    void Acquire();
    // Gives the lock back and hands over, oldest first, what was deferred while it was held.
    std::vector<std::int32_t> Release();
    bool IsHeld();
    bool HasDeferred();

    static constexpr std::size_t kMaxDeferred = 64;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::int32_t m_busy = 0;  // 0 free, -1 held
    std::vector<std::int32_t> m_deferred;
};

}  // namespace Torvan::TVQEL
