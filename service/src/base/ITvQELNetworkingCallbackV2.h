// How a worker that failed for lack of network waits until the internet is back: the task
// scheduler and the messaging thread each hold one, made by the operating-system factory.
#pragma once

#include "base/TvBase.h"

#include <cstdint>

namespace Torvan {
namespace TVQEL {

class ITvQELNetworkingCallbackV2 : public ITvBase {
public:
    // Arms the callback; waits block again until the next stop.
    virtual void start() = 0;
    // While armed: blocks until the internet is reachable (or stop is called), then waits up to
    // `seconds` on the cancel event. False only when the call blocked until connectivity came
    // back, or after stop: the caller may then retry at once. True when the internet was up at
    // the call, or when connectivity cannot be watched (then it waited `seconds` instead), so
    // the caller's own delay applies.
    virtual bool waitForNetwork(std::int32_t seconds) = 0;
    // Disarms the callback and releases a thread blocked in waitForNetwork at once.
    virtual void stop() = 0;

protected:
    virtual ~ITvQELNetworkingCallbackV2() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
