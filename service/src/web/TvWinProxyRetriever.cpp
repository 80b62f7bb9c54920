/*
 * Keeps one process-wide proxy record current from a worker thread. Run sleeps until a refresh
 * signal, a stop signal or the interval's end, then acts as the console user, reads that user's
 * settings through the source and publishes them if they changed. Readers share only the record
 * and its mutex with the thread, so a slow read or detection never holds them up. A round that
 * cannot impersonate or read leaves the last published settings in place.
 */
#include "web/TvWinProxyRetriever.h"

#include "Logging/SaturatingMath.h"
#include "util/AutoImpersonateLogonUser.h"
#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kRun = L"Torvan::TVQEL::TvWinProxyRetriever::Run";

class SystemImpersonation : public IProxyImpersonation {
public:
    bool Impersonate() override { return m_scope.Impersonate(); }
    bool RevertToSelf() override { return m_scope.RevertToSelf(); }

private:
    CCUtil::CAutoImpersonateLogonUser m_scope;
};

class SystemProxyConfigSource : public IProxyConfigSource {
public:
    std::unique_ptr<IProxyImpersonation> NewImpersonation() override { return std::make_unique<SystemImpersonation>(); }
    BOOL GetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) override {
        return WinHttpGetIEProxyConfigForCurrentUser(config);
    }
    BOOL DetectAutoProxyConfigUrl(DWORD flags, LPWSTR* url) override { return WinHttpDetectAutoProxyConfigUrl(flags, url); }
};

void FreeText(LPWSTR text) {
    if (text) GlobalFree(text);
}

}  // namespace

std::unique_ptr<IProxyConfigSource> NewSystemProxyConfigSource() { return std::make_unique<SystemProxyConfigSource>(); }

// Built on first use and kept until the process exits, so the settings outlive the retriever that
// published them.
ProxyRecord& TvWinProxyRetriever::GetProxyRecord() {
    static ProxyRecord record;
    return record;
}

// The source is set before Start because Run uses it from the new thread. A failed start is only
// logged: the object stays usable and the record keeps what it had.
TvWinProxyRetriever::TvWinProxyRetriever(int refreshIntervalSeconds, std::unique_ptr<IProxyConfigSource> source)
    : m_refreshIntervalSeconds(refreshIntervalSeconds),
      m_source(source ? std::move(source) : NewSystemProxyConfigSource()) {
    if (!Start())
        QELLOG_ERROR(L"Torvan::TVQEL::TvWinProxyRetriever::TvWinProxyRetriever", L"the refresher thread did not start");
}

TvWinProxyRetriever::~TvWinProxyRetriever() { Stop(); }

void TvWinProxyRetriever::Stop() { TvThread::Stop(); }

// Fills only the fields the user has set, so the caller passes a fresh record. The result tells
// whether the user's configuration was read; a failed detection does not change it.
bool TvWinProxyRetriever::ReadProxySettings(ProxySettings& record, bool& detectionRan) {
    detectionRan = false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    const bool read = m_source->GetIEProxyConfigForCurrentUser(&config) != FALSE;
    if (read) {
        record.autoDetect = config.fAutoDetect == TRUE;
        if (config.lpszAutoConfigUrl) record.autoConfigUrl = config.lpszAutoConfigUrl;
        if (config.lpszProxy) record.proxy = config.lpszProxy;
        if (config.lpszProxyBypass) record.proxyBypass = config.lpszProxyBypass;
    }
    FreeText(config.lpszAutoConfigUrl);
    FreeText(config.lpszProxy);
    FreeText(config.lpszProxyBypass);
    if (!record.autoDetect) return read;

    // Detection is costly (DHCP and DNS queries), so it happens here and never on a request.
    LPWSTR detected = nullptr;
    const bool found =
        m_source->DetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &detected);
    // Cleared whether or not a URL was found, so readers get a result and never a request to
    // detect. With detection on, proxy "p:80" and nothing found, the record becomes autoDetect
    // false, proxy "p:80".
    record.autoDetect = false;
    if (found && detected) record.autoConfigUrl = detected;
    FreeText(detected);
    detectionRan = true;
    return read;
}

void TvWinProxyRetriever::Run() {
    // Signals its own refresh event so the first wait returns at once instead of after a whole
    // interval.
    SetEvent(SignalEvent());
    m_published = GetProxyRecord().Copy();
    // A negative interval means refresh on signal only. Otherwise seconds become milliseconds, 300
    // giving 300000, multiplied in 64 bits because an int would overflow above 2147483 seconds.
    const DWORD timeout = m_refreshIntervalSeconds < 0
                              ? INFINITE
                              : Ostrel::SaturatingCast<DWORD>(
                                    Ostrel::SaturatingMul<std::int64_t>(m_refreshIntervalSeconds, 1000));
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, Events(), FALSE, timeout);
        if (woken == WAIT_OBJECT_0) {
            // Reset before the read, so a signal raised during it brings another round.
            ResetEvent(SignalEvent());
            QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run:Refresh is signalled");
        } else if (woken == WAIT_OBJECT_0 + 1) {
            QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run:Stop is signalled");
            break;
        } else if (woken == WAIT_TIMEOUT) {
            QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run: Proxy Refresh Interval Elapsed");
        } else {
            QELLOG_ERROR(kRun, L"waiting for the refresh events failed with %u", GetLastError());
            break;
        }

        ProxySettings fresh;
        std::unique_ptr<IProxyImpersonation> user = m_source->NewImpersonation();
        if (user->Impersonate()) {
            bool detectionRan = false;
            const bool read = ReadProxySettings(fresh, detectionRan);
            // Reverted before logging and publishing, so only the read runs as the user.
            user->RevertToSelf();
            if (detectionRan && fresh.autoConfigUrl.empty())
                QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run:autodetect reset as unable to get auto proxy url");
            if (read && !(fresh == m_published)) {
                m_published = fresh;
                QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run:Proxy Change autodetect:%d autoconfig:%s proxy:%s proxybypass:%s",
                            m_published.autoDetect ? 1 : 0, m_published.autoConfigUrl.c_str(),
                            m_published.proxy.c_str(), m_published.proxyBypass.c_str());
                GetProxyRecord().Publish(m_published);
            }
        } else {
            QELLOG_INFO(kRun, L"TvWinProxyRetriever::Run:impersonating failed");
        }
    }
}

}  // namespace Torvan::TVQEL
