// How the analytics upload finds the URLs of a cloud service and the enrolled device id; service
// discovery and enrollment sit above the analytics code and answer through this interface.
#pragma once

#include "base/TvErrorInfo.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class ITvServiceLocator {
public:
    // The primary, then the secondary URL of the service for the application (falling back to
    // the service's own application, stale cache allowed); false with `error` filled when none.
    virtual bool GetServersForService(const std::wstring& appId, const std::wstring& serviceName,
                                      std::vector<std::wstring>& urls, CTvErrorInfo& error) = 0;
    // The device id of the enrollment cache of the service's own application (no offline id).
    virtual bool GetDeviceId(std::wstring& deviceId) = 0;

protected:
    ~ITvServiceLocator() = default;
};

}  // namespace Torvan::TVQEL
