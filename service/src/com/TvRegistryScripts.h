// The registry content of the service's COM classes: one script per class (resources 106 to
// 109) and the module's own empty script (101), run in registration or removal mode under
// HKEY_CLASSES_ROOT with the replacements APPID (the module's AppID) and MODULE (its path).
#pragma once

#include <windows.h>

#include <string>

namespace Torvan::TVQEL::ComServer {

inline constexpr int kModuleScript = 101;
inline constexpr int kClientShimScript = 106;
inline constexpr int kCdcObjectShimScript = 107;
inline constexpr int kGenericCacheShimScript = 108;
inline constexpr int kSmartLookupShimScript = 109;

struct RegistryReplacements {
    std::wstring appId;   // "{...}"
    std::wstring module;  // full path of the server module
};

// S_OK, or the HRESULT of the first registry operation that failed. Removal treats keys that
// are already gone as removed; an unknown script id gives E_INVALIDARG.
HRESULT RunRegistryScript(int scriptId, bool registering, const RegistryReplacements& replacements);

}  // namespace Torvan::TVQEL::ComServer
