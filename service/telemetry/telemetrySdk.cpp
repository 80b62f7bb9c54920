/*
 * Takes packets from any posting thread into a locked queue and works through them on one
 * telemetry thread. Start prepares the model before the thread runs, PostEvent queues and signals,
 * and run hands each packet to the handler, which was given the model. Stop ends the thread and
 * then stores the model.
 */
#include "telemetry/telemetrySdk.h"

#include "etwlogging/TvQELLogger.h"

namespace Torvan::TVQEL::Telemetry {

namespace {
constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Telemetry::telemetrySdk";
}

telemetrySdk::telemetrySdk(ITvEventDispatcher* dispatcher) : m_handler(&m_model), m_dispatcher(dispatcher) {}

// The aggregates are not stored here, so Stop has to come first if they are to be kept.
telemetrySdk::~telemetrySdk() {
    m_started = false;
    safethread::Stop();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

bool telemetrySdk::Start() {
    if (m_started || IsStarted()) return true;
    m_model.Init();
    // Set before the thread starts, because run leaves its loop as soon as it sees this flag
    // false.
    m_started = true;
    if (m_dispatcher) safethread::Start();
    return true;
}

bool telemetrySdk::Stop() {
    // The exchange lets just one of several callers go on to stop and store.
    if (!m_started.exchange(false)) return false;
    if (m_dispatcher) safethread::Stop();
    m_model.Store();
    return false;
}

bool telemetrySdk::PostEvent(SessionPacket packet) {
    // Serving begins only once the handler has loaded, so a packet posted right after Start can
    // still be refused.
    if (!m_serving || !m_started) return false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(packet));
    }
    Signal(STATE_WAKEUP);
    return true;
}

bool telemetrySdk::Upload() {
    QELLOG_INFO(kMethod, L"uploadinng telemtry store events");
    return m_model.Upload();
}

void telemetrySdk::run() {
    // The logger must not feed telemetry's own log lines back into telemetry.
    CTvQELLogger::Instance().SetTelemetryThread();
    if (!m_handler.Load(m_dispatcher)) {
        QELLOG_ERROR(kMethod, L"unable to load eventhandler.so stopping telemetry thread");
        return;
    }
    m_serving = true;
    bool leave = false;
    while (m_started && !leave) {
        const int signal = WaitForSignal({STATE_WAKEUP, STATE_STOP});
        if (signal == STATE_STOP) {
            QELLOG_INFO(kMethod, L"STATE_STOP is signalled.so exiting");
            break;
        }
        // Reset before the queue is emptied: a packet that arrives meanwhile signals again.
        // Resetting afterwards could wipe out that signal and leave the packet waiting.
        ResetSignal(STATE_WAKEUP);
        while (true) {
            SessionPacket packet;
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                if (m_queue.empty()) break;
                packet = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_handler.OnHandleFunctionCall(packet.origin, packet.functionCall);
            for (const RawEvent& event : packet.events) m_handler.OnHandleRawEvent(packet.origin, event);
            // Checked between packets, so the current one is finished with all its events and the
            // rest are dropped below.
            if (!m_started) {
                leave = true;
                break;
            }
        }
    }
    m_serving = false;
    m_handler.Unload();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
    }
    QELLOG_ERROR(kMethod, L"telemtry thread stopped");
}

}  // namespace Torvan::TVQEL::Telemetry
