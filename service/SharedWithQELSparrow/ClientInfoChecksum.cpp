#include "SharedWithQELSparrow/ClientInfoChecksum.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "security/TvSecurityContext.h"

namespace Torvan {
namespace TVQEL {

std::wstring ComputeClientInfoChecksum(const std::wstring& deviceId, const std::wstring& nonce) {
    // The deterministic "ac" token: the same identity always gives the same checksum.
    CTvSecurityContext context(true);
    const TokenPairs tokens = context.GenerateTokens(Constants::SecondInternalAppId, deviceId + L"." + nonce,
                                                     Constants::DefaultKeys().sharedKey);
    for (const auto& [name, value] : tokens)
        if (stringutils::EqualsNoCase(name, Constants::kV1TokenNames[2])) return value;
    return {};
}

}  // namespace TVQEL
}  // namespace Torvan
