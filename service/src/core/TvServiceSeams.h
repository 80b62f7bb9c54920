// The sinks and workers of the device-data collection and the home-network integration: the
// service holds its workers through these interfaces, so tests can put stand-ins in their place
// (a null worker is simply not started; the home-network worker is not part of this build).
#pragma once

#include "base/IFtNotification.h"

#include <map>
#include <string>

namespace Torvan::TVQEL {

// What the home-network worker reports.
class ILumoListener {
public:
    virtual void OnEvent(std::int32_t type, const std::wstring& data) = 0;

protected:
    ~ILumoListener() = default;
};

// A background worker the service starts and stops with itself.
class ITvBackgroundWorker {
public:
    virtual ~ITvBackgroundWorker() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace Torvan::TVQEL
