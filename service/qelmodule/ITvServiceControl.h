// Starts and stops the service's long-running machinery: the task scheduler and the message
// service that the core API and the messaging SDK published in the active module configuration.
#pragma once

#include "base/TvBase.h"

namespace Torvan::TVQEL {

class ITvMsgService;

class ITvServiceControl : public ITvBase {
public:
    // Always true.
    virtual bool StartServices() = 0;
    virtual void StopServices() = 0;
    virtual void PauseScheduler(int seconds) = 0;
    // No reference is taken; null while no message service is published.
    virtual ITvMsgService* GetMessageService() = 0;

protected:
    virtual ~ITvServiceControl() = default;
};

}  // namespace Torvan::TVQEL
