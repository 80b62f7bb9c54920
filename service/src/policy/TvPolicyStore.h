// One row per application in tb_policy: the last policy document obtained, when it was
// obtained, its ETag and the request parameters the application set. Decides whether a stored
// policy is still fresh. Reads go to core.db, writes to every database that has the table.
#pragma once

#include "policydata/TvPolicySerializer.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvPolicyStore {
public:
    // True when a stored, loadable and fresh policy was found. `policy` gets the stored text
    // whenever a row exists; `time` only when it is fresh; `expired` when it loaded but expired.
    static bool GetRaw(const std::wstring& appId, std::wstring& policy, std::wstring& time, bool& expired);
    // True when the lookup ran, also without a row (the etag is then left as it was).
    static bool GetEtag(const std::wstring& appId, std::wstring& etag);
    static bool GetParams(const std::wstring& appId, PolicyParams& params);
    // Replaces the list; true when it is not empty.
    static bool GetApps(std::vector<std::wstring>& appIds);
    // Keeps the stored parameters; true when at least one database was written.
    static bool Store(const std::wstring& appId, const std::wstring& policy, const std::wstring& time,
                      const std::wstring& etag);
    // Replaces parameters, policy, time and etag (the etag becomes empty); on failure `error`
    // says why.
    static bool SetParams(const std::wstring& appId, PolicyParams params, const std::wstring& policy,
                          std::wstring& error);
};

}  // namespace Torvan::TVQEL
