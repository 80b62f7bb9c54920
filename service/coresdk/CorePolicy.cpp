/*
 * Answers the core API's policy requests through the policy clients. Requests that store
 * parameters first parse the JSON and then use a short-lived client that takes its context from
 * the calling component. Parse failures and storage failures are reported as different results.
 */
#include "coresdk/CorePolicy.h"

#include "policy/CategoryPolicyParams.h"
#include "policy/TvCustomPolicyClient.h"
#include "policy/TvPolicyClient.h"
#include "policy/TvPolicyClientV2.h"
#include "policydata/TvPolicySerializer.h"

namespace Torvan::TVQEL {

CorePolicy& CorePolicy::Instance() {
    static CorePolicy policy;
    return policy;
}

bool CorePolicy::GetRawPolicy(const std::wstring& appId, std::wstring& policy, bool force, const TvComponent* parent,
                              CTvErrorInfo& error) {
    return CTvPolicyClient::GetRawPolicy(appId, policy, force, parent, error);
}

// Text that does not parse returns before a client exists, leaving `mustReadServer` and `error` as
// the caller set them.
TvParamsResult CorePolicy::SetPolicyParams(const std::wstring& appId, const std::wstring& paramsJson,
                                           bool forceReplace, bool& mustReadServer, const TvComponent* parent,
                                           CTvErrorInfo& error) {
    PolicyParams params;
    if (!params.Load(paramsJson))
        return TvParamsResult::Unreadable;
    TvPolicyClientV2 client(false, true);
    client.TakeContext(parent);
    // The client takes `mustReadServer` before `forceReplace`, the reverse of this method's order;
    // both are bool, so a swap can compile unnoticed.
    if (!client.SetParams(appId, params, mustReadServer, forceReplace)) {
        // The error must be copied out here, because the client that holds it is destroyed on
        // return.
        client.GetLastError(error);
        return TvParamsResult::NotStored;
    }
    return TvParamsResult::Stored;
}

// The caller's strings go directly to the client, so whatever it wrote before failing stays in
// them.
bool CorePolicy::GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                                    std::wstring& additionalInfo, const TvComponent* parent, CTvErrorInfo& error) {
    TvCustomPolicyClient client(true, true);
    client.TakeContext(parent);
    if (client.GetRawPolicy(appId, category, policy, additionalInfo))
        return true;
    client.GetLastError(error);
    return false;
}

// The category comes from the parsed JSON, not from a separate argument. There is no error output,
// so a failed store is visible only as NotStored.
TvParamsResult CorePolicy::SetCustomPolicyParams(const std::wstring& appId, const std::wstring& paramsJson,
                                                 bool forceReplace, const TvComponent* parent) {
    CategoryPolicyParams params;
    if (!params.LoadWithCategory(paramsJson))
        return TvParamsResult::Unreadable;
    TvCustomPolicyClient client(false, true);
    client.TakeContext(parent);
    return client.SetParams(appId, params.GetCategory(), params, forceReplace) ? TvParamsResult::Stored
                                                                                : TvParamsResult::NotStored;
}

}  // namespace Torvan::TVQEL
