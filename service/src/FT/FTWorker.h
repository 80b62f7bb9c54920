// The one-shot worker the service starts with itself: it collects the items the silent enrollment
// needs and hands them to the service.
#pragma once

#include "base/IFtNotification.h"
#include "runtime/TvThread.h"

namespace DAClient {

class FTWorker final : public TvThread {
public:
    // The sink may be null; it must outlive the worker.
    // The items go to the sink again every `retryMs` while it refuses them, until the worker stops.
    explicit FTWorker(Torvan::TVQEL::IFtNotification* sink, unsigned retryMs = kRetryMs)
        : m_sink(sink), m_retryMs(retryMs) {}
    static constexpr unsigned kRetryMs = 30000;
    ~FTWorker();

protected:
    void Run() override;

private:
    Torvan::TVQEL::IFtNotification* m_sink;
    unsigned m_retryMs;
};

}  // namespace DAClient
