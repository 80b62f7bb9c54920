// The URLs of a cloud service for an application: from the stored discovery answer while it is
// fresh, else from the discovery service (revalidated with the stored ETag), falling back to the
// expired answer, then for two built-in applications to the built-in service list, and once per
// object to the core application's answer. Every exchange of the process runs under one lock.
#pragma once

#include "base/TvErrorInfo.h"
#include "discovery/TvServiceDiscoverySerializer.h"
#include "runtime/TvComponent.h"
#include "web/TvQELBaseWebService.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

// Why a lookup found no URL, for the fall-back.
enum SDFallBackKind : int {
    kFallBackNoUrl = 0,          // answer obtained (or no service name) but no URL
    kFallBackDiscoveryFailed = 2,
    kFallBackNotListed = 3,      // the answer does not list the service
};

// Built on the caller's stack for one operation; never shared between threads.
class CTvServiceDiscovery : public TvComponent {
public:
    CTvServiceDiscovery(std::wstring appId, bool fallBackToCore, bool staleAllowed);

    // Takes over the caller's module text and background flag.
    void SetParent(const TvComponent& parent);

    // True when URLs were found (primary first, then secondary); `newServiceName`, when given,
    // receives "QEL_Policy" when the fall-back replaced QEL_Policy_Orch by it.
    bool GetServersForService(const std::wstring& serviceName, std::vector<std::wstring>& urls,
                              std::wstring* newServiceName = nullptr);
    // The answer for the request, its first entry marked "fresh" or "stale".
    bool GetSerializedSDInfo(SDRequest request, SDInfo& answer);
    // A forced exchange with the discovery service; the answer is stored, nothing returned.
    bool ConfigureServer(SDRequest request);
    // False when no web error was recorded.
    bool GetLastError(CTvErrorInfo& error);

    const std::wstring& AppId() const { return m_appId; }

    // The lock every discovery of the process runs under.
    static std::recursive_mutex& DiscoveryLock();

private:
    bool DoServiceDiscovery(SDRequest& request, SDInfo& answer);
    bool GetFromCache(const SDRequest& request, SDInfo& answer);
    bool DoWebRequest(SDRequest& request, SDInfo& answer);
    // One exchange; false with `retry` set when the server asked for a new attempt.
    bool DoWebAttempt(SDRequest& request, SDInfo& answer, bool& retry);
    bool GetTTLFromResponse(const WebResponse& response, bool notModified, std::int64_t& ttl);
    bool FallBackIfRequired(int kind, const std::wstring& serviceName, std::vector<std::wstring>& urls,
                            std::wstring* newServiceName);
    // Anything but a web error record thrown inside an exchange: the exchange fails like a web
    // failure, with its telemetry.
    void RecordUnexpectedError(const SDRequest& request, const wchar_t* what);

    std::wstring m_appId;
    CTvErrorInfo m_lastError;
    bool m_staleAllowed;
    bool m_staleAvailable = false;
    bool m_fallBackToCore;
    SDAppEntry m_staleEntry;
};

}  // namespace Torvan::TVQEL
