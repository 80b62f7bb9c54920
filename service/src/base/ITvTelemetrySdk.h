// The telemetry SDK as instrumentation sessions and the upload task reach it: finished session
// packets are posted here and aggregated on the telemetry thread.
#pragma once

#include "base/TvBase.h"

namespace Torvan {
namespace TVQEL {

namespace Telemetry {
struct SessionPacket;
}

class ITvTelemetrySdk : public ITvBase {
public:
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // The SDK takes the packet over; false when no telemetry thread runs (the packet is dropped).
    virtual bool PostEvent(Telemetry::SessionPacket packet) = 0;
    // Turns the aggregated instrumentation into analytics events.
    virtual bool Upload() = 0;
    virtual ~ITvTelemetrySdk() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
