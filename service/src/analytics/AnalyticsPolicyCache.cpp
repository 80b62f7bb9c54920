/*
 * Answers which settings apply to an event type of an application, loading the policy through
 * ServiceHooks on first use and keeping it in a map. One mutex covers lookup, load and removal, so
 * a removal cannot slip in between a load and its insertion. GetEventSettings adds the second
 * attempt under the core application's id.
 */
#include "analytics/AnalyticsPolicyCache.h"

#include "base/QELConstants.h"
#include "base/ServiceHooks.h"
#include "base/StringUtils.h"

namespace Torvan::TVQEL::Analytics {

bool AnalyticsPolicyCache::GetCategorySettings(const std::wstring& appId, const std::wstring& eventType,
                                               EventCategorySettings& out) {
    if (appId.empty() || eventType.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_policies.find(appId);
    if (it == m_policies.end()) {
        ITvAnalyticsPolicy* policy = ServiceHooks::Policy();
        if (!policy) return false;
        const int mode = stringutils::EqualsNoCase(appId, Constants::CoreAppId)
                             ? ITvAnalyticsPolicy::kCacheStaleThenDefault
                                                                      : ITvAnalyticsPolicy::kCacheThenStale;
        std::shared_ptr<ITvAppPolicy> loaded = policy->GetSerializedPolicy(appId, mode);
        // A failed load is not stored, so the next call for this application asks again.
        if (!loaded) return false;
        it = m_policies.emplace(appId, std::move(loaded)).first;
    }
    return it->second->GetEventCategorySettings(eventType, out);
}

void AnalyticsPolicyCache::Remove(const std::wstring& appId) {
    if (appId.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policies.erase(appId);
    // Rises even when nothing was cached under the id: a reader of Generation() may reload
    // needlessly but does not miss a removal.
    ++m_generation;
}

bool GetEventSettings(AnalyticsPolicyCache* cache, const std::wstring& appId, const std::wstring& eventType,
                      EventCategorySettings& out) {
    if (!cache) return false;
    if (cache->GetCategorySettings(appId, eventType, out)) return true;
    return cache->GetCategorySettings(Constants::CoreAppId, eventType, out);
}

}  // namespace Torvan::TVQEL::Analytics
