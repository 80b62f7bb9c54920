// An ITvNetworkEvents listener that records every onRefresh it hears, from any thread.
#pragma once

#include "network/ITvNetworkEvents.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace fakes {

class RecordingListener : public ITvNetworkEvents {
public:
    void onRefresh(std::uint32_t flags) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(flags);
        m_changed.notify_all();
    }
    std::vector<std::uint32_t> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Bounded, so that a broken worker fails the test instead of hanging it.
    bool WaitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_calls.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_calls;
};

}  // namespace fakes
