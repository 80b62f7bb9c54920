// The process-wide cache of every application's metering text, filled once from the table, and
// the write path that keeps the service's own applications out of it.
#pragma once

#include "policydata/TvPPMeteringRequest.h"

#include <string>

namespace Torvan::TVQEL {

class CTvPPMeteringInfo {
public:
    // Fills the cache from the table on the first call after start; true once that has worked.
    static bool PerformDbSync();
    // The application's pairs; true only when it has a metering text that still passes the checks.
    static bool GetPPMeteringInfo(const std::wstring& appId, CTvPPMeteringRequest& request);
    // Stores the text in the table, then in the cache; internal application ids are refused.
    static bool SetPPMeteringInfo(const std::wstring& appId, const std::wstring& text);
};

}  // namespace Torvan::TVQEL
