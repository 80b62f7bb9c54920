// Obtains the custom policy of one (application, category) pair: the stored copy while fresh,
// else the custom-policy service (revalidating with the stored ETag), else, when allowed, the
// expired stored copy marked stale. Every answer is the policy text plus an additional-
// information JSON object built from selected response headers.
#pragma once

#include "base/TvErrorInfo.h"
#include "policy/CategoryPolicyParams.h"
#include "runtime/TvComponent.h"

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class TvCustomPolicyClient : public TvComponent {
public:
    TvCustomPolicyClient(bool refreshEventsEnabled, bool staleAllowed);

    // True when both outs were filled; they are untouched otherwise.
    bool GetRawPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                      std::wstring& additionalInfo);
    bool SetParams(const std::wstring& appId, const std::wstring& category, const CategoryPolicyParams& params,
                   bool replace);
    bool GetApps(std::vector<std::pair<std::wstring, std::wstring>>& pairs);
    bool GetLastError(CTvErrorInfo& error);

    void TakeContext(const TvComponent* caller);

    // Response headers kept in the additional information: "qel-..." and "content-type".
    static bool IsAdditionalInfoHeader(const std::wstring& name);
    static std::wstring BuildAdditionalInfo(const std::wstring& rawHeaders);

private:
    bool GetFromCacheOrWeb();
    bool GetFromCache();
    bool GetFromWeb();
    bool DoWebRequest(const std::wstring& server, CategoryPolicyParams& params);
    bool StorePolicy(const std::wstring& policy, const std::wstring& ttl, const std::wstring& info,
                     const std::wstring& etag);
    void SendForDispatch(const std::wstring& policy);
    bool FallBackToExpired();

    CTvErrorInfo m_lastError;
    bool m_refreshEventsEnabled;
    bool m_staleAllowed;
    bool m_cacheExpired = false;
    std::wstring m_cachedPolicy;
    std::wstring m_cachedAdditionalInfo;
    std::wstring m_serviceName = L"QEL_Custom_Policy";
    std::wstring m_expiryTime;
    std::wstring m_appId;
    std::wstring m_category;
    std::wstring m_resultAdditionalInfo;
    std::wstring m_resultPolicy;
    std::vector<std::wstring> m_servers;
};

}  // namespace Torvan::TVQEL
