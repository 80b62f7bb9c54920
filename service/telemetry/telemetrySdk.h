// The telemetry SDK: queues the session packets that instrumented operations post and hands
// them, on the telemetry thread, to the event handler; loads the aggregates at start, keeps them
// at stop and turns them into instrumentation events on Upload.
#pragma once

#include "base/ITvEventDispatcher.h"
#include "base/ITvTelemetrySdk.h"
#include "base/TvBase.h"
#include "runtime/safethread.h"
#include "telemetry/AggregationModel.h"
#include "telemetry/EventHandler.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace Torvan::TVQEL::Telemetry {

class telemetrySdk : public TBase<ITvTelemetrySdk>, public safethread {
public:
    // Without a dispatcher (the one-shot upload) no thread runs and posted packets are refused.
    explicit telemetrySdk(ITvEventDispatcher* dispatcher);
    ~telemetrySdk() override;

    bool Start() override;
    bool Stop() override;
    bool PostEvent(SessionPacket packet) override;
    bool Upload() override;

    AggregationModel& Aggregates() { return m_model; }
    // True while the telemetry thread serves the queue.
    bool IsServing() const { return m_serving; }

protected:
    void run() override;

private:
    AggregationModel m_model;
    EventHandler m_handler;
    std::mutex m_queueMutex;
    std::deque<SessionPacket> m_queue;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_serving{false};
    ITvEventDispatcher* m_dispatcher;
};

}  // namespace Torvan::TVQEL::Telemetry
