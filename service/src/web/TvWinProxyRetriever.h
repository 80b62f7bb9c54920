// The console user's proxy configuration, read on a worker thread at start and then every
// refresh interval, and published in one process-wide record that every HTTP request copies.
#pragma once

#include "runtime/TvThread.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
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

// Acting as the console user for one refresh.
class IProxyImpersonation {
public:
    virtual ~IProxyImpersonation() = default;  // reverts when still impersonating
    virtual bool Impersonate() = 0;
    virtual bool RevertToSelf() = 0;
};

// Where a refresh gets the user's configuration. The service uses the system source: the
// console user's impersonation and WinHTTP's own calls. Wine has no console session and its
// auto-detection would go out to the network, so tests give their own.
class IProxyConfigSource {
public:
    virtual ~IProxyConfigSource() = default;
    virtual std::unique_ptr<IProxyImpersonation> NewImpersonation() = 0;
    // As the WinHTTP functions: texts handed back are the caller's to GlobalFree.
    virtual BOOL GetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) = 0;
    virtual BOOL DetectAutoProxyConfigUrl(DWORD flags, LPWSTR* url) = 0;
};

std::unique_ptr<IProxyConfigSource> NewSystemProxyConfigSource();

class TvWinProxyRetriever : public TvThread {
public:
    // Starts the thread; its first refresh comes at once. Without a source, the system one.
    explicit TvWinProxyRetriever(int refreshIntervalSeconds, std::unique_ptr<IProxyConfigSource> source = nullptr);
    ~TvWinProxyRetriever();

    void Stop();
    bool ReadProxySettings(ProxySettings& record, bool& detectionRan);

    static ProxyRecord& GetProxyRecord();

protected:
    void Run() override;

private:
    int m_refreshIntervalSeconds;
    ProxySettings m_published;  // this thread's copy of what it last published
    std::unique_ptr<IProxyConfigSource> m_source;
};

}  // namespace Torvan::TVQEL
