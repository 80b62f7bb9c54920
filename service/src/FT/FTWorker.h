// The one-shot worker the service starts with itself: it collects the items the silent enrollment
// needs and hands them to the service.
#pragma once

#include "base/IFtNotification.h"
#include "runtime/TvThread.h"

namespace DAClient {

class FTWorker final : public TvThread {
public:
    // The sink may be null; it must outlive the worker.
    explicit FTWorker(Torvan::TVQEL::IFtNotification* sink) : m_sink(sink) {}
    ~FTWorker();

protected:
    void Run() override;

private:
    Torvan::TVQEL::IFtNotification* m_sink;
};

}  // namespace DAClient
