// Brings every received server command to the applications, one at a time on a thread of its
// own: stores it so that it survives a restart, acknowledges it to the command tracker, calls the
// callback of every registration of its type and deletes the stored command once a callback
// result says it is done.
#pragma once

#include "base/ITvQELMessagingCallback.h"
#include "messaging/CommandMessageRecord.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvQELEventRouter : public ITvQELMessagingCallback {
public:
    // How long a command whose storing failed waits before the next attempt.
    static constexpr std::uint32_t kStoreRetryMs = 5000;

    CTvQELEventRouter() = default;
    ~CTvQELEventRouter() override;
    CTvQELEventRouter(const CTvQELEventRouter&) = delete;
    CTvQELEventRouter& operator=(const CTvQELEventRouter&) = delete;

    // A command the router holds already (queued or being delivered) is not queued a second time,
    // and a copy whose stored row is gone by the time it is taken is not delivered.
    void OnMessage(const CommandMessageRecord& command) override;
    void Start();
    // Queued commands stay queued for the next Start, which does not queue their stored rows again.
    // A delivery under way ends first, every registration of its command called, and its result
    // decides whether its stored command stays.
    void Stop();
    // Asks the router thread to stop without waiting for it (Stop waits).
    void RequestStop();
    bool IsRunning() const { return m_thread != nullptr; }
    std::size_t QueuedCount();
    // Nothing queued and nothing being delivered.
    bool IsIdle();

    using Callbacks = std::vector<std::pair<std::wstring, std::wstring>>;
    // The result of the last callback called; 5 when there is none.
    std::int32_t DelegateMessage(const CommandMessageRecord& record, const Callbacks& callbacks);
    // The name the router logs for a callback result; empty outside the table.
    static const wchar_t* ResultName(std::int32_t result);
    // Whether the stored command is done with after this result.
    static bool DeletesStoredCommand(std::int32_t result);
    // Whether the last callback failed because its message is outside what the callback process
    // accepts, which no later launch changes; logs the id and the size when it is.
    static bool NeverDeliverable(const CommandMessageRecord& record, const Callbacks& callbacks, std::int32_t result);

    // For tests: the callback call in place of a callback process, and the wait before a refused
    // store operation is tried again.
    using Delivery = std::function<std::int32_t(const std::wstring& library, const std::wstring& method,
                                                const std::wstring& json)>;
    void SetDeliveryForTest(Delivery delivery) { m_delivery = std::move(delivery); }
    void SetRetryWaitForTest(std::chrono::milliseconds wait) { m_retryWait = wait; }

private:
    enum class Preparation {
        Deliver,
        Retry,  // not stored: back to the queue, tried again after the retry wait
        Drop,   // the same command as one held already: not delivered again
    };
    void RouterProc();
    // Reads the commands left stored, again after the retry wait while the file refuses; false
    // when a stop came first.
    bool LoadStored();
    Preparation Prepare(CommandMessageRecord& record);
    // Sends the acknowledgement of a command just stored; on failure it stays owed for the task.
    void Acknowledge(const CommandMessageRecord& record);
    // Under the queue mutex: queues the command unless the router holds it already; a stored copy
    // takes the place of a queued one that is not stored yet.
    void QueueOnce(const CommandMessageRecord& record, bool atFront);

    std::mutex m_queueMutex;
    std::condition_variable m_wakeup;
    std::shared_ptr<std::thread> m_thread;
    std::atomic<bool> m_stop{false};
    std::deque<CommandMessageRecord> m_queue;
    // The command being delivered (id, whether the tracker has its acknowledgement), empty between
    // deliveries.
    std::wstring m_deliveringId;
    bool m_deliveringAcknowledged = false;
    Delivery m_delivery;
    std::chrono::milliseconds m_retryWait{kStoreRetryMs};
};

}  // namespace Torvan::TVQEL
