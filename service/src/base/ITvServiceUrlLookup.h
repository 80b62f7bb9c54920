// Service discovery as the layers below it ask it: at which URLs does a cloud service of an
// application live. Implemented by the discovery subsystem, held in ModuleConfig.
#pragma once

#include "base/TvErrorInfo.h"

#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

class TvComponent;

// Not owned by its holders; the service object wires it and outlives every caller.
class ITvServiceUrlLookup {
public:
    // A discovery client for the application (with the two flags, `parent` as its parent
    // component, may be null) asked for the service's URLs: true with `urls` (cleared first) in
    // discovery order, primary before secondary; `newServiceName` (may be null) receives the name
    // a fall-back replaced the service name with.
    virtual bool GetServersForService(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                                      const TvComponent* parent, const std::wstring& serviceName,
                                      std::vector<std::wstring>& urls, std::wstring* newServiceName = nullptr) = 0;
    // As GetServersForService; a failure also copies the discovery client's last error into
    // `error` (left as it is by a lookup that keeps no error record).
    virtual bool GetServersWithError(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                                     const std::wstring& serviceName, std::vector<std::wstring>& urls,
                                     CTvErrorInfo& error) {
        (void)error;
        return GetServersForService(appId, fallBackToCore, staleAllowed, nullptr, serviceName, urls);
    }

protected:
    ~ITvServiceUrlLookup() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
