// What the scheduler and its back-off use of service discovery, which sits above them: an
// application's discovery answer, its service names and each service's entry.
#pragma once

#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

class TvComponent;

// One service of a discovery answer, fields in answer order.
struct SDAdditionalParams {
    std::wstring retry_type;
    std::wstring http_method;
    std::wstring randomize;
};

struct SDServiceEntry {
    std::wstring service_name;
    std::wstring primary_url;
    std::wstring secondary_url;
    std::wstring refresh_type;
    SDAdditionalParams additional_params;
};

// Implemented by the discovery subsystem; the holder does not own it.
class ITvServiceDiscoveryAccess {
public:
    // A discovery client (CTvServiceDiscovery with the two flags, `parent` as its parent component,
    // may be null) asked for the application's serialized answer; false when none was obtained.
    virtual bool GetSerializedSDInfo(const std::wstring& appId, bool fallBackToCoreApp, bool staleCacheAllowed,
                                     const TvComponent* parent, std::wstring& answer) = 0;
    // SDInfo::GetServiceEntries: the service names of the answer's first application, in answer order.
    virtual std::vector<std::wstring> GetServiceEntries(const std::wstring& answer) = 0;
    // SDInfo::FindServiceEntry: the entry whose service name equals `serviceName` exactly.
    virtual bool FindServiceEntry(const std::wstring& answer, const std::wstring& serviceName,
                                  SDServiceEntry& entry) = 0;

protected:
    ~ITvServiceDiscoveryAccess() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
