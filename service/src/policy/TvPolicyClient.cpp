/*
 * Answers from one client in at most two passes, a cache-only one and then one that may use the
 * web, and copies out the error only when the last pass fails.
 */
#include "policy/TvPolicyClient.h"

#include "etwlogging/TvQELLogger.h"
#include "policy/TvPolicyClientV2.h"

namespace Torvan::TVQEL {

bool CTvPolicyClient::GetRawPolicy(const std::wstring& appId, std::wstring& policy, bool forceServer,
                                   const TvComponent* caller, CTvErrorInfo& error) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyClient::GetRawPolicy";
    TvPolicyClientV2 client(true, true);
    client.TakeContext(caller);
    if (!forceServer) {
        QELLOG_INFO(kMethod, L"trying only cache for appid = %s", appId.c_str());
        if (client.GetRawPolicy(appId, policy, cacheOnly)) {
            QELLOG_INFO(kMethod, L"GetPolicy cached response is: %s", policy.c_str());
            return true;
        }
    }
    // Even when forced, this pass returns a fresh stored row before asking a server; what forcing
    // skips is accepting an expired one first.
    if (client.GetRawPolicy(appId, policy, cacheServer)) return true;
    client.GetLastError(error);
    return false;
}

}  // namespace Torvan::TVQEL
