// The networking callback the service hands to its task scheduler and messaging thread: a task
// that failed for lack of network waits here until the internet is back or the owner stops.
#pragma once

#include "base/ITvQELNetworkingCallbackV2.h"
#include "network/NetworkHandles.h"

#include <atomic>

class TvNetworkingCallback : public Torvan::TVQEL::TBase<Torvan::TVQEL::ITvQELNetworkingCallbackV2> {
public:
    TvNetworkingCallback();

    void start() override;
    bool waitForNetwork(std::int32_t seconds) override;
    void stop() override;

protected:
    ~TvNetworkingCallback() override = default;

private:
    // Waits up to `seconds` on the cancel event (a stop ends it at once).
    void WaitOnCancelEvent(std::int32_t seconds);

    std::atomic<bool> m_running{false};
    network::UniqueHandle m_cancelEvent;
};
