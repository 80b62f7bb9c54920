// The workers the service object starts and stops with itself: it holds them through this
// interface, so tests can put stand-ins in their place (a null worker is simply not started).
#pragma once

#include "base/IFtNotification.h"
#include "base/ILumoListener.h"

namespace Torvan::TVQEL {

// A background worker the service starts and stops with itself.
class ITvBackgroundWorker {
public:
    virtual ~ITvBackgroundWorker() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace Torvan::TVQEL
