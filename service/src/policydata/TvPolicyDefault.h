// What the service knows about policies without the cloud: the built-in default policy (the
// bottom layer of every application's settings and the policy of last resort), the service's
// own application ids, and which applications may fall back to the KRV application's policy.
#pragma once

#include "policydata/TvPolicySerializer.h"

#include <string>

namespace Torvan::TVQEL {

inline constexpr const wchar_t* kDefaultPolicyId = L"DEFAULT_PROD";
inline constexpr const wchar_t* kDefaultPolicyVersion = L"1.0";
// The pseudo application id under which the KRV application's policy is kept.
inline constexpr const wchar_t* kKrvPseudoAppId = L"KRV";

class TvPolicyDefault {
public:
    // The application id does not matter: every application gets the same default.
    static void FillDefaultPolicy(const std::wstring& appId, CTvPolicySerializer& policy);
    static bool IsDefaultPolicy(const CTvPolicySerializer& policy);
    // Compared without regard to case.
    static bool IsInternalAppId(const std::wstring& appId);
    static bool IsAppidDerivedFromKRV(const std::wstring& appId);
};

// The general-settings half of the default policy; nothing happens while the policy id is empty.
void FillDefaultGeneralSettings(CTvPolicySerializer& policy);

}  // namespace Torvan::TVQEL
