#include "messaging/TvQELEventRouter.h"

#include "base/StringUtils.h"
#include "callback/TvEventDelegator.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessageStore.h"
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

CTvQELEventRouter::~CTvQELEventRouter() { Stop(); }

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
        m_queue.push_back(command);
    }
    m_wakeup.notify_one();
}

std::size_t CTvQELEventRouter::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

void CTvQELEventRouter::Start() {
    if (m_thread) return;
    m_stop = false;
    QELLOG_INFO(L"Torvan::TVQEL::CTvQELEventRouter::Start", L"Starting event router");
    m_thread = std::make_shared<std::thread>([this] { RouterProc(); });
}

void CTvQELEventRouter::Stop() {
    if (!m_thread) return;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stop = true;
    }
    m_wakeup.notify_all();
    QELLOG_INFO(L"Torvan::TVQEL::CTvQELEventRouter::Stop", L"Stopping event router");
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
}

bool CTvQELEventRouter::Prepare(CommandMessageRecord& record) {
    if (record.m_status != 2 || !record.m_rowid.empty()) {
        QELLOG_INFO(kRouterProc, L"m_status = %d, m_rowid = %s", record.m_status, record.m_rowid.c_str());
        return true;
    }
    std::int64_t rowId = 0;
    if (!CTvMessageStore::Store(record, rowId)) {
        // Not acknowledged either: the tracker keeps the command pending until it is stored.
        QELLOG_ERROR(kRouterProc, L"message %s could not be stored; it stays queued",
                     record.command_unique_id.c_str());
        return false;
    }
    CTvUpdateMessageSender sender;
    if (sender.Send(record.command_unique_id, CTvUpdateMessageSender::kStatusAcknowledged)) {
        Messaging::Track(kRouterProc, Channel(record), record.command_unique_id, L"",
                         L"#PushmsgAck:Message is acknowledged");
    } else {
        Messaging::Track(kRouterProc, Channel(record), record.command_unique_id, L"",
                         L"#Error:Message is not acknowledged");
        CTvMessageAcknowledgeStore::Store(record.command_unique_id, CTvMessageAcknowledgeStore::kUpdateMessageSender,
                                          2);
    }
    record.m_rowid = std::to_wstring(rowId);
    return true;
}

void CTvQELEventRouter::RouterProc() {
    std::vector<CommandMessageRecord> stored;
    CTvMessageStore::LoadAll(stored);
    QELLOG_INFO(kRouterProc, L"staring router thread, %d messages read from message store.",
                static_cast<int>(stored.size()));
    {
        // Left over from the last run: ahead of everything queued since.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.insert(m_queue.begin(), stored.begin(), stored.end());
    }
    while (!m_stop) {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_wakeup.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        while (!m_stop && !m_queue.empty()) {
            CommandMessageRecord record = m_queue.front();
            m_queue.pop_front();
            lock.unlock();

            const Callbacks callbacks = CTvQELRegistrationStore::GetCallbacksForEvent(record.command_type);
            if (!Prepare(record)) {
                lock.lock();
                m_queue.push_front(std::move(record));
                m_wakeup.wait_for(lock, std::chrono::milliseconds(kStoreRetryMs), [this] { return m_stop.load(); });
                break;
            }
            const std::int32_t result = DelegateMessage(record, callbacks);
            if (m_stop) {
                QELLOG_INFO(kRouterProc, L"event router thread quitting.");
                return;
            }
            if (DeletesStoredCommand(result)) {
                CTvMessageStore::Delete(record);
                QELLOG_INFO(kRouterProc, L"removed message from db, msg=%s", record.ToJsonText().c_str());
            }
            lock.lock();
        }
    }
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
        result = CTvEventDelegator::CallMethod(library, method, kCallbackTypeCommand, json);
        if (result == kCallbackSucceeded) {
            Messaging::Track(kDelegate, channel, record.command_unique_id, L"",
                             L"#PushmsgSent:Sent message to PP : " + library);
        } else {
            Messaging::Track(kDelegate, channel, record.command_unique_id,
                             stringutils::Format(L"Status of message sent to PP '%s' is : '%s'", library.c_str(),
                                                 ResultName(result)),
                             L"#Error:Sending message to PP failed");
        }
        if (m_stop) {
            QELLOG_INFO(kDelegate, L"event router thread quitting.");
            break;
        }
    }
    return result;
}

}  // namespace Torvan::TVQEL
