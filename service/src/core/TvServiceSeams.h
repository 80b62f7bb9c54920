// The workers the service object starts and stops with itself: it holds them through this
// interface, so tests can put stand-ins in their place (a null worker is simply not started).
#pragma once


namespace Torvan::TVQEL {

// A background worker the service starts and stops with itself.
class ITvBackgroundWorker {
public:
    virtual ~ITvBackgroundWorker() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

// A worker thread of the service (the device-data and home-network workers), built with the sink
// it reports to.
template <class Worker, class Sink>
class CTvThreadWorker final : public ITvBackgroundWorker {
public:
    explicit CTvThreadWorker(Sink* sink) : m_worker(sink) {}
    bool Start() override { return m_worker.Start(); }
    void Stop() override { m_worker.Stop(); }

private:
    Worker m_worker;
};

}  // namespace Torvan::TVQEL
