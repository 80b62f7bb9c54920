// The raw policy document of one application for the core API's policy queries: the stored copy
// (even an expired one) unless the caller forces the server, then the server with its fall-backs.
#pragma once

#include "base/TvErrorInfo.h"
#include "runtime/TvComponent.h"

#include <string>

namespace Torvan::TVQEL {

class CTvPolicyClient {
public:
    // `caller` may be null; on failure `error` holds the client's last error when one was recorded.
    static bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, bool forceServer,
                             const TvComponent* caller, CTvErrorInfo& error);
};

}  // namespace Torvan::TVQEL
