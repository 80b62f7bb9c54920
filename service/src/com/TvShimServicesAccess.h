// Where the shims find the running service's ITvShimServices. The service object sets it before
// it registers its class objects and clears it after it revoked them. Clearing refuses every shim
// call that starts after it, then waits for the calls that are using the services, so the object
// may be destroyed once SetShimServices(nullptr) returns. A call in progress that needs another
// shim call to finish (a client callback calling back into the service) gets its answer, E_FAIL,
// instead of waiting behind the clearing.
#pragma once

#include "com/ITvShimServices.h"

#include <functional>

namespace Torvan::TVQEL::ComServer {

// Not owned; null while the service is not running (every shim call then answers E_FAIL).
void SetShimServices(ITvShimServices* services);

// Runs, in a clearing, once new shim calls are refused and before it waits for the calls in
// progress (tests; none by default).
void SetShimServicesClearingHook(std::function<void()> hook);

// Holds the services for the length of one shim call.
class ShimServicesLease {
public:
    ShimServicesLease();
    ~ShimServicesLease();
    ShimServicesLease(const ShimServicesLease&) = delete;
    ShimServicesLease& operator=(const ShimServicesLease&) = delete;

    ITvShimServices* Get() const { return m_services; }

private:
    ITvShimServices* m_services = nullptr;
};

}  // namespace Torvan::TVQEL::ComServer
