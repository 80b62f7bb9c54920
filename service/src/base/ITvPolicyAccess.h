// What the scheduler and the scheduled tasks use of the policy subsystem, which sits above them:
// an application's parsed general settings and the refresh of stored policies and custom policies.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Torvan {
namespace TVQEL {

class TvComponent;
struct PolicyGeneralSettings;

// Policy load modes the callers of this interface use.
inline constexpr int kPolicyModeCacheOrWeb = 2;          // cache or web, fall-back app, stale copy, no default
inline constexpr int kPolicyModeCacheStaleDefault = 3;   // cache, then stale cache, then the built-in default

// Implemented by the policy subsystem; the holder does not own it. `parent` (may be null) is the
// calling component, whose module text and flag the policy client takes over.
class ITvPolicyAccess {
public:
    // LoadPolicySettings: the application's general settings loaded in `mode`.
    virtual bool LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& settings,
                                    const TvComponent* parent, int mode) = 0;
    // CollectPolicyApps: the applications whose policy the refresh task keeps fresh; false when none.
    virtual bool CollectPolicyApps(std::vector<std::wstring>& appIds, bool flag) = 0;
    // A policy client (TvPolicyClientV2 with the two flags) fetching the application's raw policy.
    virtual bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, int mode, bool refreshEvents,
                              bool secondFlag, const TvComponent* parent) = 0;
    // A custom-policy client (TvCustomPolicyClient with the two flags) listing the (application id,
    // category) pairs held in the custom-policy store; false when there is none.
    virtual bool GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>& apps, bool firstFlag,
                                     bool secondFlag) = 0;
    // A custom-policy client fetching one (application, category) policy from the backend.
    virtual bool GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                                    std::wstring& additionalInfo, bool firstFlag, bool secondFlag,
                                    const TvComponent* parent) = 0;

protected:
    ~ITvPolicyAccess() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
