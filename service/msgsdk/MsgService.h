// The message services the messaging SDK chooses from by the messaging type: the real one, which
// runs the messaging thread while it may, and the idle one of the types without push.
#pragma once

#include "base/ITvMsgService.h"
#include "messaging/TvMessagingService.h"

#include <atomic>
#include <mutex>

namespace Torvan::TVQEL {

class msgService : public TBase<ITvMsgService> {
public:
    bool Start() override;
    void Stop() override;
    void SetEnabled(int enabled) override { m_enabled = enabled != 0; }
    void Restart() override;
    void Refresh() override;

    // Push messaging type, enabled, and at least one application registered.
    bool CanStartMessaging();
    CTvMessagingService& Worker() { return m_worker; }

private:
    CTvMessagingService m_worker;
    std::mutex m_lock;
    std::atomic<bool> m_enabled{true};
};

class dummyMsgService : public TBase<ITvMsgService> {
public:
    bool Start() override { return true; }
    void Stop() override {}
    void SetEnabled(int) override {}
    void Restart() override {}
    void Refresh() override {}
};

}  // namespace Torvan::TVQEL
