// The lock that keeps Start, Stop and the power handling of the core services apart. It belongs to
// no thread: whoever took it gives it back, and a power notification only tries it briefly. What a
// caller that found it busy left for the holder is kept with the lock itself, so the holder's
// release always hands it over: nothing can be left behind between a failed try and the release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Torvan::TVQEL {

class CTvServiceLock {
public:
    static constexpr std::int32_t kNothingDeferred = -1;

    void Acquire();
    // False when the lock stayed busy until the deadline; `deferred` (when not kNothingDeferred)
    // is then kept for the holder, replacing what an earlier caller kept.
    bool TryAcquireUntil(std::chrono::steady_clock::time_point deadline, std::int32_t deferred = kNothingDeferred);
    // Gives the lock back and hands over what was deferred while it was held (kNothingDeferred
    // when nothing was).
    std::int32_t Release();
    bool IsHeld();
    bool HasDeferred();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::int32_t m_busy = 0;  // 0 free, -1 held
    std::int32_t m_deferred = kNothingDeferred;
};

}  // namespace Torvan::TVQEL
