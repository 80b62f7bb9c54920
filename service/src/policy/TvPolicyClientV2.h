// Obtains the policy document of one application: the stored copy while it is fresh, else the
// cloud policy service (revalidating the stored copy with its ETag), else, depending on the
// caller's fetch mode, the KRV policy, the stale stored copy and the built-in default. Stored
// policies are announced through the event dispatcher when the caller asks for it.
// Callers build one on the stack for one or a few calls; what outlives a call is in tb_policy.
#pragma once

#include "base/TvErrorInfo.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvComponent.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

enum PolicyFetchMode : int {
    cacheOnly = 0,
    cacheServerThenDefault = 1,
    cacheServer = 2,
    cacheThenDefault = 3,
};

// The event data of "policyrefreshv2".
struct PolicyChangeRecord {
    std::wstring oldPolicy;
    std::wstring newPolicy;

    std::wstring ToJsonText() const;
};

class TvPolicyClientV2 : public TvComponent {
public:
    TvPolicyClientV2(bool refreshEventsEnabled, bool staleAllowed);

    // True when `policy` holds a policy; any mode other than 0, 1 and 3 behaves as 2.
    bool GetRawPolicy(std::wstring appId, std::wstring& policy, int mode);
    // The settings layered as defaults, then the KRV policy (for applications that are not
    // internal), then the application's own document. The record is untouched when no raw
    // policy could be had.
    bool GetSerializedPolicy(const std::wstring& appId, CTvPolicySerializer& policy, int mode);
    // Stores the application's request parameters (completed from the stored ones unless
    // `replace`) and leaves its row expired, so the next web fetch sends them.
    bool SetParams(const std::wstring& appId, PolicyParams params, bool& keepOldPolicy, bool replace);
    bool GetLastError(CTvErrorInfo& error);

    // Takes over the caller's module text and background flag for the components it creates.
    void TakeContext(const TvComponent* caller);

private:
    bool GetFromCache(const std::wstring& appId, std::wstring& policy);
    bool GetFromCacheOrWeb(const std::wstring& appId, std::wstring& policy);
    bool GetFromWeb(const std::wstring& appId, std::wstring& policy);
    bool DoWebRequest(const std::wstring& server, PolicyParams& params, std::wstring& policy);
    void StorePolicy(const std::wstring& appId, const std::wstring& policy, const std::wstring& time,
                     const std::wstring& etag, bool fresh);
    bool FallBackToKRV(const std::wstring& appId, std::wstring& policy);
    bool FallBackToExpired(const std::wstring& appId, std::wstring& policy);
    std::wstring GetDefaultPolicy(const std::wstring& appId);
    void MergeWithKRVPolicy(const std::wstring& appId, CTvPolicySerializer& policy, int mode);

    CTvErrorInfo m_lastError;
    bool m_refreshEventsEnabled;
    bool m_staleAllowed;
    bool m_cacheExpired = false;
    std::wstring m_cachedPolicy;
    std::wstring m_serviceName = L"QEL_Policy";
    std::wstring m_lastRetrievalTime;
    std::vector<std::wstring> m_servers;
};

// The parsed settings of one application, the common entry of the whole service. With every
// source failing, modes 1 and 3 still succeed with the default policy.
bool LoadPolicySettings(const std::wstring& appId, CTvPolicySerializer& policy, const TvComponent* caller, int mode);

// The applications whose policies the refresh keeps fresh: the core and KRV applications, those
// with analytics events, stored policies or application states. With `storedOnly`, those with a
// stored policy. True when the list is not empty.
bool CollectPolicyApps(std::vector<std::wstring>& appIds, bool storedOnly);

}  // namespace Torvan::TVQEL
