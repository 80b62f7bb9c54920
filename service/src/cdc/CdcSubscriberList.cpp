/*
 * Keeps the subscribers in one map behind one mutex and passes data to them. Notify finds the
 * callback under the lock, calls it with the lock released, and takes the lock again only to drop
 * one that failed.
 */
#include "cdc/CdcSubscriberList.h"

namespace Torvan::TVQEL {

void CdcSubscriberList::Add(const std::wstring& appId, const std::wstring& serviceName,
                            std::shared_ptr<ITvCdcCallback> callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Add for the same pair replaces the earlier callback.
    m_callbacks[Key(appId, serviceName)] = std::move(callback);
}

void CdcSubscriberList::Remove(const std::wstring& appId, const std::wstring& serviceName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.erase(Key(appId, serviceName));
}

bool CdcSubscriberList::Has(const std::wstring& appId, const std::wstring& serviceName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callbacks.count(Key(appId, serviceName)) != 0;
}

bool CdcSubscriberList::Notify(const std::wstring& appId, const std::wstring& serviceName,
                               const std::wstring& data) {
    const Key key(appId, serviceName);
    // This second reference keeps the callback alive through OnData even when Remove or Add drops
    // the map's own reference meanwhile.
    std::shared_ptr<ITvCdcCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_callbacks.find(key);
        if (it != m_callbacks.end()) callback = it->second;
    }
    if (!callback || callback->OnData(data)) return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_callbacks.find(key);
    // A subscriber that came in while the failed one ran keeps its place.
    if (it != m_callbacks.end() && it->second == callback) m_callbacks.erase(it);
    return true;
}

}  // namespace Torvan::TVQEL
