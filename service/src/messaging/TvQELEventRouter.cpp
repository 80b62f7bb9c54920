#include "messaging/TvQELEventRouter.h"

#include "base/StringUtils.h"
#include "callback/CallbackMessages.h"
#include "callback/TvEventDelegator.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvQELRegistrationStore.h"
#include "messaging/TvUpdateMessageSender.h"

#include <chrono>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kRouterProc[] = L"Torvan::TVQEL::CTvQELEventRouter::RouterProc";
constexpr const wchar_t kDelegate[] = L"Torvan::TVQEL::CTvQELEventRouter::DelegateMessage";

const wchar_t* Channel(const CommandMessageRecord& record) {
    return record.IsRealTimeMsg ? Messaging::kChannelLS : Messaging::kChannelPending;
}

}  // namespace

CTvQELEventRouter::~CTvQELEventRouter() {
    Stop();
    // Commands never stored are still pending at the tracker: their ids must not block its next offer.
    for (const CommandMessageRecord& record : m_queue)
        if (record.m_rowid.empty()) CTvMessagesCache::Instance().RemoveMessageId(record.command_unique_id);
}

const wchar_t* CTvQELEventRouter::ResultName(std::int32_t result) {
    switch (result) {
    case kCallbackInternalError: return L"InternalError";
    case kCallbackSucceeded: return L"CallbackSucceeded";
    case kCallbackInvalidCommandline: return L"InvalidCommandline";
    case kCallbackSharedMemoryError: return L"SharedMemoryError";
    case kCallbackInvalidCommandJson: return L"InvalidCommandJson";
    case kCallbackUnsignedLib: return L"UnsignedCallbackLib";
    case kCallbackLibNotPresent: return L"LibNotPresent";
    case kCallbackLibLoadFailed: return L"LibLoadFailed";
    case kCallbackLibMethodNotExported: return L"LibMethodNotExported";
    case kCallbackTimedOut: return L"TimedOut";
    default: return L"";
    }
}

bool CTvQELEventRouter::DeletesStoredCommand(std::int32_t result) {
    return result == kCallbackSucceeded || IsLibraryUnusable(result);
}

void CTvQELEventRouter::OnMessage(const CommandMessageRecord& command) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        QueueOnce(command, false);
    }
    m_wakeup.notify_one();
}

void CTvQELEventRouter::QueueOnce(const CommandMessageRecord& record, bool atFront) {
    // By id alone: a row id is taken again once its row is deleted.
    const std::wstring& id = record.command_unique_id;
    // Whether the router holds the command already, and whether its copy has been acknowledged.
    bool held = false, acknowledged = false;
    if (!m_deliveringId.empty() && m_deliveringId == id) {
        held = true;
        acknowledged = m_deliveringAcknowledged;
    } else {
        for (CommandMessageRecord& queued : m_queue) {
            if (queued.command_unique_id != id) continue;
            // A stored copy takes the place of one that is not stored yet.
            if (queued.m_rowid.empty() && !record.m_rowid.empty()) queued = record;
            held = true;
            acknowledged = queued.m_status == CTvUpdateMessageSender::kStatusAcknowledged;
            break;
        }
    }
    if (!held) {
        if (atFront) m_queue.push_front(record);
        else m_queue.push_back(record);
        return;
    }
    QELLOG_INFO(kRouterProc, L"message %s is queued already", id.c_str());
    // The copy that was dropped may hold the id in the cache; once the tracker has the
    // acknowledgement the command is settled. Unacknowledged, the id keeps the command away from
    // the next pull.
    if (acknowledged) CTvMessagesCache::Instance().Settle(id);
}

std::size_t CTvQELEventRouter::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

bool CTvQELEventRouter::IsIdle() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.empty() && m_deliveringId.empty();
}

void CTvQELEventRouter::Start() {
    if (m_thread) return;
    m_stop = false;
    QELLOG_INFO(L"Torvan::TVQEL::CTvQELEventRouter::Start", L"Starting event router");
    m_thread = std::make_shared<std::thread>([this] { RouterProc(); });
}

void CTvQELEventRouter::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stop = true;
    }
    m_wakeup.notify_all();
}

void CTvQELEventRouter::Stop() {
    if (!m_thread) return;
    RequestStop();
    QELLOG_INFO(L"Torvan::TVQEL::CTvQELEventRouter::Stop", L"Stopping event router");
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
}

CTvQELEventRouter::Preparation CTvQELEventRouter::Prepare(CommandMessageRecord& record) {
    if (record.m_status != 2 || !record.m_rowid.empty()) {
        QELLOG_INFO(kRouterProc, L"m_status = %d, m_rowid = %s", record.m_status, record.m_rowid.c_str());
        // A copy that reaches the router after its row was delivered (from the table at the start
        // and from the pull that stored it, say) finds the row gone or holding another command.
        bool stored = false;
        if (!CTvMessageStore::IsStored(record, stored)) return Preparation::Retry;
        if (stored) return Preparation::Deliver;
        QELLOG_INFO(kRouterProc, L"message %s is done with already; this copy is not delivered",
                    record.command_unique_id.c_str());
        return Preparation::Drop;
    }
    std::int64_t rowId = 0;
    switch (CTvMessageStore::Store(record, rowId)) {
    case CTvMessageStore::StoreResult::Failed:
        // Not acknowledged either: the tracker keeps the command pending until it is stored.
        QELLOG_ERROR(kRouterProc, L"message %s could not be stored; it stays queued",
                     record.command_unique_id.c_str());
        return Preparation::Retry;
    case CTvMessageStore::StoreResult::Held:
        // Stored or delivered before, its acknowledgement sent or owed: this copy is a resend.
        QELLOG_INFO(kRouterProc, L"message %s is held already; this copy is not delivered",
                    record.command_unique_id.c_str());
        CTvMessagesCache::Instance().Settle(record.command_unique_id);
        return Preparation::Drop;
    case CTvMessageStore::StoreResult::Stored:
        break;
    }
    record.m_rowid = std::to_wstring(rowId);
    Acknowledge(record);
    return Preparation::Deliver;
}

void CTvQELEventRouter::Acknowledge(const CommandMessageRecord& record) {
    CTvUpdateMessageSender sender;
    if (!sender.Send(record.command_unique_id, CTvUpdateMessageSender::kStatusAcknowledged)) {
        // Owed since it was stored: the acknowledgement task sends it.
        Messaging::Track(kRouterProc, Channel(record), record.command_unique_id, L"",
                         L"#Error:Message is not acknowledged");
        return;
    }
    Messaging::Track(kRouterProc, Channel(record), record.command_unique_id, L"",
                     L"#PushmsgAck:Message is acknowledged");
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_deliveringAcknowledged = true;
    }
    // Until now the tracker could still offer the command to a pull; the id kept it out, and keeps
    // out a copy that comes late.
    CTvMessagesCache::Instance().Settle(record.command_unique_id);
    // Left owed when this delete is refused: the task then acknowledges it once more, which the
    // tracker takes as it took this one.
    CTvMessageAcknowledgeStore::Delete(record.command_unique_id, CTvMessageAcknowledgeStore::kUpdateMessageSender,
                                       false);
}

bool CTvQELEventRouter::NeverDeliverable(const CommandMessageRecord& record, const Callbacks& callbacks,
                                         std::int32_t result) {
    if (result != kCallbackInvalidCommandline || callbacks.empty()) return false;
    // The callback process refuses a message outside its bounds at every launch, so keeping the
    // command would only launch it again at every start.
    CommandMessageRecord copy = record;
    CallbackMessage message{callbacks.back().first, callbacks.back().second, copy.ToJsonText(), kCallbackTypeCommand};
    const std::size_t bytes = stringutils::ToUtf8(message.ToString()).size();
    if (bytes >= 1 && bytes <= kMaxCallbackMessageBytes) return false;
    QELLOG_ERROR(kRouterProc, L"message %s is deleted: its callback message of %u bytes can never be delivered",
                 record.command_unique_id.c_str(), static_cast<unsigned>(bytes));
    return true;
}

bool CTvQELEventRouter::LoadStored() {
    // Acknowledged commands left over from the last run come back only through this read, so a
    // file that refuses it is read again until it lets us.
    std::vector<CommandMessageRecord> stored;
    while (!CTvMessageStore::LoadAll(stored)) {
        stored.clear();
        QELLOG_ERROR(kRouterProc, L"the stored messages could not be read; trying again");
        std::unique_lock<std::mutex> lock(m_queueMutex);
        if (m_wakeup.wait_for(lock, m_retryWait, [this] { return m_stop.load(); })) return false;
    }
    QELLOG_INFO(kRouterProc, L"staring router thread, %d messages read from message store.",
                static_cast<int>(stored.size()));
    // Ahead of everything queued since, except the rows of commands that are queued already.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (auto record = stored.rbegin(); record != stored.rend(); ++record) QueueOnce(*record, true);
    return true;
}

void CTvQELEventRouter::RouterProc() {
    if (!LoadStored()) return;
    while (!m_stop) {
        // Deletes the file refused before are tried again before anything else is delivered.
        const bool deletesWaiting = !CTvMessageStore::RetryDeletes();
        std::unique_lock<std::mutex> lock(m_queueMutex);
        const auto ready = [this] { return m_stop || !m_queue.empty(); };
        if (deletesWaiting)
            m_wakeup.wait_for(lock, m_retryWait, ready);
        else
            m_wakeup.wait(lock, ready);
        while (!m_stop && !m_queue.empty()) {
            CommandMessageRecord record = m_queue.front();
            m_queue.pop_front();
            m_deliveringId = record.command_unique_id;
            m_deliveringAcknowledged = record.m_status == CTvUpdateMessageSender::kStatusAcknowledged;
            lock.unlock();

            // Registrations that cannot be read are not the same as none: the command waits.
            Callbacks callbacks;
            const Preparation preparation = CTvQELRegistrationStore::GetCallbacksForEvent(record.command_type, callbacks)
                                                ? Prepare(record)
                                                : Preparation::Retry;
            if (preparation == Preparation::Retry) {
                lock.lock();
                m_deliveringId.clear();
                m_queue.push_front(std::move(record));
                m_wakeup.wait_for(lock, m_retryWait, [this] { return m_stop.load(); });
                break;
            }
            if (preparation == Preparation::Deliver) {
                const std::int32_t result = DelegateMessage(record, callbacks);
                // Also when stopping: the result says whether the command is done with.
                if ((DeletesStoredCommand(result) || NeverDeliverable(record, callbacks, result)) &&
                    CTvMessageStore::Delete(record))
                    QELLOG_INFO(kRouterProc, L"removed message from db, msg=%s",
                                Messaging::CommandForLog(record.ToJsonText()).c_str());
            }
            lock.lock();
            m_deliveringId.clear();
        }
    }
    // Queued commands stay queued; the stored ones among them come back from the table as well.
    QELLOG_INFO(kRouterProc, L"event router thread quitting.");
}

std::int32_t CTvQELEventRouter::DelegateMessage(const CommandMessageRecord& record, const Callbacks& callbacks) {
    std::int32_t result = kCallbackInternalError;
    const wchar_t* channel = Channel(record);
    if (callbacks.empty()) {
        result = kCallbackLibNotPresent;
        Messaging::Track(kDelegate, channel, record.command_unique_id,
                         stringutils::Format(L"Status of message sent to PP is : '%s'", ResultName(result)),
                         L"#Error:Sending message to PP failed");
    }
    CommandMessageRecord copy = record;
    const std::wstring json = copy.ToJsonText();
    for (const auto& [library, method] : callbacks) {
        result = m_delivery ? m_delivery(library, method, json)
                            : CTvEventDelegator::CallMethod(library, method, kCallbackTypeCommand, json);
        if (result == kCallbackSucceeded) {
            Messaging::Track(kDelegate, channel, record.command_unique_id, L"",
                             L"#PushmsgSent:Sent message to PP : " + library);
        } else {
            Messaging::Track(kDelegate, channel, record.command_unique_id,
                             stringutils::Format(L"Status of message sent to PP '%s' is : '%s'", library.c_str(),
                                                 ResultName(result)),
                             L"#Error:Sending message to PP failed");
        }
        // A stop waits for the command's other registrations as well (each call is bounded by the
        // callback limit): cut short, the last result would delete a command the rest never got,
        // or keep one the first ones would get again.
    }
    return result;
}

}  // namespace Torvan::TVQEL
