// Policy as the scheduler and its tasks reach it through ITvPolicyAccess: the thin entries of the
// policy and custom-policy clients, one client per call.
#pragma once

#include "base/ITvPolicyAccess.h"

namespace Torvan::TVQEL {

class CTvPolicyAccess : public ITvPolicyAccess {
public:
    // The process-wide instance that the service wires into the module configuration.
    static CTvPolicyAccess& Instance();

    bool LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& settings, const TvComponent* parent,
                            int mode) override;
    bool CollectPolicyApps(std::vector<std::wstring>& appIds, bool storedOnly) override;
    bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, int mode, bool refreshEvents,
                      bool staleAllowed, const TvComponent* parent) override;
    bool GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>& apps, bool refreshEvents,
                             bool staleAllowed) override;
    bool GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                            std::wstring& additionalInfo, bool refreshEvents, bool staleAllowed,
                            const TvComponent* parent) override;
};

}  // namespace Torvan::TVQEL
