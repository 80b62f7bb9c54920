// The product version as the service reports it to its servers, in its database and in its
// analytics events. The text goes through NormalizeVersionString (TvErrorInfo.h) before use.
#pragma once

namespace Torvan::TVQEL {

inline constexpr const wchar_t* kProductVersion = L"3.3.122.0";

}  // namespace Torvan::TVQEL
