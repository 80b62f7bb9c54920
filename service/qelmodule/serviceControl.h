// Starts, stops and pauses the task scheduler and the message service published in the active
// module configuration; it keeps no pointers of its own.
#pragma once

#include "base/TvBase.h"
#include "qelmodule/ITvServiceControl.h"

#include <mutex>

namespace Torvan::TVQEL {

class serviceControl : public TBase<ITvServiceControl> {
public:
    serviceControl() = default;

    bool StartServices() override;
    void StopServices() override;
    void PauseScheduler(int seconds) override;
    ITvMsgService* GetMessageService() override;

private:
    std::mutex m_mutex;
};

}  // namespace Torvan::TVQEL
