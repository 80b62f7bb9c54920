// Operating-system objects that the SDK workers need but do not build themselves: the
// networking callback with which the scheduler and the messaging thread wait for the network.
#pragma once

#include "base/ITvQELNetworkingCallbackV2.h"
#include "base/TvBase.h"

namespace Torvan {
namespace TVQEL {

// Implemented by the service object, which lives longer than every holder of this interface.
class ITvOSFactory {
public:
    // Replaces what `callback` held with a new networking callback; the caller owns the one
    // reference the holder then keeps.
    virtual bool CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>& callback) = 0;

protected:
    ~ITvOSFactory() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
