// The core API's policy requests answered by the policy clients.
#pragma once

#include "coresdk/CoreSdkServices.h"

namespace Torvan::TVQEL {

// Has no data members: the parameter and custom-policy calls each create their own client, so no
// client state carries over between them.
class CorePolicy : public ITvCorePolicy {
public:
    // The one shared object; its address may be stored, as it lives until process shutdown.
    static CorePolicy& Instance();

    bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, bool force, const TvComponent* parent,
                      CTvErrorInfo& error) override;
    // `error` is written only for NotStored, so check the result before reading it.
    TvParamsResult SetPolicyParams(const std::wstring& appId, const std::wstring& paramsJson, bool forceReplace,
                                   bool& mustReadServer, const TvComponent* parent, CTvErrorInfo& error) override;
    bool GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                            std::wstring& additionalInfo, const TvComponent* parent, CTvErrorInfo& error) override;
    TvParamsResult SetCustomPolicyParams(const std::wstring& appId, const std::wstring& paramsJson, bool forceReplace,
                                         const TvComponent* parent) override;
};

}  // namespace Torvan::TVQEL
