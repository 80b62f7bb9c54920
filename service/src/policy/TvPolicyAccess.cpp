/*
 * Forwards each call to the policy and custom-policy code and holds no data of its own. Since a
 * client is built for every request, cached text, server lists and last errors of one call cannot
 * leak into another. Errors come back only as false.
 */
#include "policy/TvPolicyAccess.h"

#include "policy/TvCustomPolicyClient.h"
#include "policy/TvPolicyClientV2.h"

namespace Torvan::TVQEL {

CTvPolicyAccess& CTvPolicyAccess::Instance() {
    // A function-local static is built on first use, and C++ makes that first use thread-safe.
    static CTvPolicyAccess instance;
    return instance;
}

bool CTvPolicyAccess::LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& settings,
                                         const TvComponent* parent, int mode) {
    CTvPolicySerializer policy;
    policy.generalSettings = settings;
    if (!Torvan::TVQEL::LoadPolicySettings(appId, policy, parent, mode)) return false;
    // Copied back only after success, so a failed load leaves the caller's settings as they were.
    settings = policy.generalSettings;
    return true;
}

bool CTvPolicyAccess::CollectPolicyApps(std::vector<std::wstring>& appIds, bool storedOnly) {
    // The full qualification is needed: the bare name would find this method again and recurse
    // without end.
    return Torvan::TVQEL::CollectPolicyApps(appIds, storedOnly);
}

bool CTvPolicyAccess::GetRawPolicy(const std::wstring& appId, std::wstring& policy, int mode, bool refreshEvents,
                                   bool staleAllowed, const TvComponent* parent) {
    TvPolicyClientV2 client(refreshEvents, staleAllowed);
    // Must precede the fetch, whose web requests carry the client's module and flag.
    client.TakeContext(parent);
    return client.GetRawPolicy(appId, policy, mode);
}

bool CTvPolicyAccess::GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>& apps,
                                          bool refreshEvents, bool staleAllowed) {
    TvCustomPolicyClient client(refreshEvents, staleAllowed);
    return client.GetApps(apps);
}

bool CTvPolicyAccess::GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category,
                                         std::wstring& policy, std::wstring& additionalInfo, bool refreshEvents,
                                         bool staleAllowed, const TvComponent* parent) {
    TvCustomPolicyClient client(refreshEvents, staleAllowed);
    client.TakeContext(parent);
    return client.GetRawPolicy(appId, category, policy, additionalInfo);
}

}  // namespace Torvan::TVQEL
