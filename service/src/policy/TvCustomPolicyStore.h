// tb_custompolicy: per (application, category) the custom policy the service last sent, its
// expiry time, ETag, additional information and the request parameters the application set.
// Reads go to core.db, writes to every database that has the table.
#pragma once

#include "policy/CategoryPolicyParams.h"

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvCustomPolicyStore {
public:
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

    // (application id, category) of every row; true when any.
    static bool GetApps(Pairs& pairs);
    // True when a row was found.
    static bool GetEtag(const std::wstring& appId, const std::wstring& category, std::wstring& etag);
    // True when a row was found and its parameters loaded with a category.
    static bool GetParams(const std::wstring& appId, const std::wstring& category, CategoryPolicyParams& params);
    // True for a fresh row. `config` and `info` are filled whenever a row exists; `expired` is
    // set for a row whose ttl has passed.
    static bool GetPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& config,
                          std::wstring& info, std::wstring& ttl, bool& expired);
    // Leaves the pair expired without an etag; with keepoldpolicy the stored policy stays.
    static bool SetParams(const std::wstring& appId, const std::wstring& category, CategoryPolicyParams params,
                          const std::wstring& config);
    static bool Store(const std::wstring& appId, const std::wstring& category, const std::wstring& config,
                      const std::wstring& ttl, const std::wstring& info, const std::wstring& etag);
};

}  // namespace Torvan::TVQEL
