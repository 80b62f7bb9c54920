#include "com/TvShimServicesAccess.h"

#include <mutex>

namespace Torvan::TVQEL::ComServer {

namespace {
std::shared_mutex& ServicesMutex()
{
    static std::shared_mutex mutex;
    return mutex;
}
ITvShimServices* g_services = nullptr;
}  // namespace

void SetShimServices(ITvShimServices* services)
{
    std::unique_lock<std::shared_mutex> lock(ServicesMutex());
    g_services = services;
}

ShimServicesLease::ShimServicesLease() : m_lock(ServicesMutex()), m_services(g_services) {}

}  // namespace Torvan::TVQEL::ComServer
