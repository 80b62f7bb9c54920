// What the cloud-data objects reach above their own layer (service discovery, policy, the property
// store) and the clock they read. The pointers are not owned and may be null: without discovery no
// service has a URL, without policy the built-in defaults apply, without a property store nothing
// is remembered between runs.
#pragma once

#include "base/ITvServiceDiscoveryAccess.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

struct ModuleConfig;
class ITvPolicyAccess;
class ITvPropertyStore;
class TvComponent;
struct PolicyGeneralSettings;

// Policy load mode that goes to the web when the cache has nothing.
inline constexpr int kPolicyModeCacheWebFallbacks = 1;

struct CdcServices {
    ITvServiceDiscoveryAccess* discovery = nullptr;
    ITvPolicyAccess* policy = nullptr;
    ITvPropertyStore* properties = nullptr;
    std::function<std::int64_t()> clock;  // seconds since 1970; null: the system clock

    // As the running service has them: discovery's access object, the configuration's policy access
    // and property store, else the policy subsystem's own.
    static CdcServices ForService(const ModuleConfig& config);

    std::int64_t Now() const;

    // The application's general settings over the built-in defaults; false when no policy was
    // loaded (the defaults are then in `settings`).
    bool LoadPolicy(const std::wstring& appId, int mode, const TvComponent* parent,
                    PolicyGeneralSettings& settings) const;

    // Empty when absent or when there is no property store.
    std::wstring GetProperty(const std::wstring& name) const;
    bool SetProperty(const std::wstring& name, const std::wstring& value) const;

    // The services of the application's discovery answer, in answer order. A name whose entry
    // cannot be read comes with an entry holding only its name and sets `incomplete`. False when
    // there is no answer.
    using ServiceList = std::vector<SDServiceEntry>;
    bool Discover(const std::wstring& appId, const TvComponent* parent, ServiceList& services,
                  bool& incomplete) const;
};

// Primary, then secondary URL, each only when non-empty.
std::vector<std::wstring> UrlsOf(const SDServiceEntry& entry);

}  // namespace Torvan::TVQEL
