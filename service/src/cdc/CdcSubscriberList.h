// One callback per (application, service) pair. Callbacks run outside the list's lock, so a
// callback may subscribe or unsubscribe and no caller waits for one.
#pragma once

#include "cdc/ITvCdcCallback.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Torvan::TVQEL {

class CdcSubscriberList {
public:
    void Add(const std::wstring& appId, const std::wstring& serviceName, std::shared_ptr<ITvCdcCallback> callback);
    void Remove(const std::wstring& appId, const std::wstring& serviceName);
    // Calls the pair's callback with the data; a callback that reports failure is removed,
    // unless it was replaced meanwhile. Always true.
    bool Notify(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& data);
    bool Has(const std::wstring& appId, const std::wstring& serviceName);

private:
    using Key = std::pair<std::wstring, std::wstring>;
    std::mutex m_mutex;
    std::map<Key, std::shared_ptr<ITvCdcCallback>> m_callbacks;
};

}  // namespace Torvan::TVQEL
