// The checksum that makes a client-info file genuine. It is the "ac" request token of the second
// internal application, computed in the tokens' deterministic mode over DeviceId + "." + Nonce
// with the default shared key as body; the request-token code provides the implementation, so
// that the file and the tokens can never compute it two ways.
#pragma once

#include <string>

namespace Torvan {
namespace TVQEL {

// Empty when no token could be computed (a file then never matches).
std::wstring ComputeClientInfoChecksum(const std::wstring& deviceId, const std::wstring& nonce);

}  // namespace TVQEL
}  // namespace Torvan
