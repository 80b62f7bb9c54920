// The analytics model's per-application policies, loaded once and kept until the application's
// policy is refreshed; shared with the frequency finder and the upload task.
#pragma once

#include "base/ITvAnalyticsPolicy.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Torvan::TVQEL::Analytics {

class AnalyticsPolicyCache {
public:
    // False for an empty id or type, or when the application has no policy (the core application
    // falls back to the built-in default). Held under the cache lock, loading included.
    bool GetCategorySettings(const std::wstring& appId, const std::wstring& eventType, EventCategorySettings& out);
    void Remove(const std::wstring& appId);
    // Changes whenever a policy leaves the cache, so settings read earlier may be reused while it
    // stays the same.
    std::uint64_t Generation() const { return m_generation; }

private:
    std::atomic<std::uint64_t> m_generation{0};
    std::mutex m_mutex;
    std::map<std::wstring, std::shared_ptr<ITvAppPolicy>> m_policies;
};

// The pair's settings, else those of the service's own application for the same event type.
bool GetEventSettings(AnalyticsPolicyCache* cache, const std::wstring& appId, const std::wstring& eventType,
                      EventCategorySettings& out);

}  // namespace Torvan::TVQEL::Analytics
