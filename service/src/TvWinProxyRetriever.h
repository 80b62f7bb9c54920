// The console user's proxy configuration, read on a worker thread at start and then every
// refresh interval, and published in one process-wide record that every HTTP request copies.
#pragma once

#include <mutex>
#include <string>

namespace Torvan::TVQEL {

struct ProxySettings {
    bool autoDetect = false;
    std::wstring autoConfigUrl;
    std::wstring proxy;
    std::wstring proxyBypass;

    bool operator==(const ProxySettings& other) const = default;
};

// The published record and the mutex that guards it; readers copy it while holding the mutex.
struct ProxyRecord {
    ProxySettings settings;
    std::mutex mutex;

    ProxySettings Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return settings;
    }
    void Publish(const ProxySettings& value) {
        std::lock_guard<std::mutex> lock(mutex);
        settings = value;
    }
};

class TvWinProxyRetriever {
public:
    static ProxyRecord& GetProxyRecord();
};

}  // namespace Torvan::TVQEL
