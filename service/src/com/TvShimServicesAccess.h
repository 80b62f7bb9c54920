// Where the shims find the running service's ITvShimServices. The service object sets it before
// it registers its class objects and clears it after it revoked them; clearing waits for the
// calls that are using it, so the object may be destroyed once SetShimServices(nullptr) returns.
#pragma once

#include "com/ITvShimServices.h"

#include <shared_mutex>

namespace Torvan::TVQEL::ComServer {

// Not owned; null while the service is not running (every shim call then answers E_FAIL).
void SetShimServices(ITvShimServices* services);

// Holds the services for the length of one shim call.
class ShimServicesLease {
public:
    ShimServicesLease();
    ShimServicesLease(const ShimServicesLease&) = delete;
    ShimServicesLease& operator=(const ShimServicesLease&) = delete;

    ITvShimServices* Get() const { return m_services; }

private:
    std::shared_lock<std::shared_mutex> m_lock;
    ITvShimServices* m_services = nullptr;
};

}  // namespace Torvan::TVQEL::ComServer
