// The device-data worker as the service object starts and stops it.
#pragma once

#include "FT/FTWorker.h"
#include "core/TvServiceSeams.h"

namespace Torvan::TVQEL {

class CTvDeviceDataWorker final : public ITvBackgroundWorker {
public:
    explicit CTvDeviceDataWorker(IFtNotification* sink) : m_worker(sink) {}
    bool Start() override { return m_worker.Start(); }
    void Stop() override { m_worker.Stop(); }

private:
    DAClient::FTWorker m_worker;
};

}  // namespace Torvan::TVQEL
