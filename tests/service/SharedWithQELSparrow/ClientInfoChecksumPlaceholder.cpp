// Stands in for the request-token computation of the checksum until that code is part of the
// service library: no checksum, so no file passes unless a test sets its own checksum function.
// Remove this file from the test build once ClientInfoChecksum.cpp exists.
#include "ClientInfoChecksum.h"

namespace Torvan {
namespace TVQEL {

std::wstring ComputeClientInfoChecksum(const std::wstring&, const std::wstring&) { return {}; }

}  // namespace TVQEL
}  // namespace Torvan
