// The message service that keeps the push connection to the cloud, as the service control,
// the registrations and the device-id change drive it.
#pragma once

#include "base/TvBase.h"

namespace Torvan {
namespace TVQEL {

class ITvMsgService : public ITvBase {
public:
    // Starts messaging when it may run (push messaging type, enabled, an application
    // registered); true in every case.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Non-zero enables; takes effect at the next Start, Restart or Refresh.
    virtual void SetEnabled(int enabled) = 0;
    virtual void Restart() = 0;
    // Starts or stops messaging by whether it may run now.
    virtual void Refresh() = 0;
    virtual ~ITvMsgService() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
