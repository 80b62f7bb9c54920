// The product version as the service reports it to its servers and in its analytics events.
#pragma once

#include <string>

namespace Torvan::TVQEL {

inline constexpr const wchar_t* kProductVersion = L"3.3.122.0";

// The text unchanged, or "1.0.0.0" when it is exactly the build's unexpanded version template.
std::wstring NormalizeVersionString(const std::wstring& version);

}  // namespace Torvan::TVQEL
