/*
 * Keeps the one services pointer of the process together with a count of the calls using it. Each
 * lease copies the pointer and counts itself under the mutex; clearing nulls the pointer first,
 * then waits until the count is back to 0.
 */
#include "com/TvShimServicesAccess.h"

#include <condition_variable>
#include <mutex>

namespace Torvan::TVQEL::ComServer {

namespace {

struct ServicesState {
    std::mutex mutex;
    std::condition_variable idle;
    ITvShimServices* services = nullptr;
    int leases = 0;  // calls holding `services`
    std::function<void()> clearingHook;
};

ServicesState& State()
{
    static ServicesState state;
    return state;
}

}  // namespace

void SetShimServices(ITvShimServices* services)
{
    ServicesState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.services = services;
    if (services)
        return;
    if (state.clearingHook) {
        // The hook is copied and run without the mutex, so it can itself take a lease or set
        // another hook without deadlock.
        const std::function<void()> hook = state.clearingHook;
        lock.unlock();
        hook();
        lock.lock();
    }
    state.idle.wait(lock, [&] { return state.leases == 0; });
}

void SetShimServicesClearingHook(std::function<void()> hook)
{
    ServicesState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.clearingHook = std::move(hook);
}

ShimServicesLease::ShimServicesLease()
{
    ServicesState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    m_services = state.services;
    if (m_services)
        ++state.leases;
}

ShimServicesLease::~ShimServicesLease()
{
    if (!m_services)
        return;
    ServicesState& state = State();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // With two leases out, the first to end leaves 1 and wakes nobody; the second reaches 0
        // and wakes the clearing.
        last = --state.leases == 0;
    }
    if (last)
        state.idle.notify_all();
}

}  // namespace Torvan::TVQEL::ComServer
