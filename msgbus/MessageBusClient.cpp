/*
 * Turns client calls into calls on the bus shim and routes what comes back. A request is entered
 * in a pending table under a new index before it is sent; replyCallback later takes the entry out
 * by that index, settles its promise and runs its completion. Subscriptions are kept per alias,
 * because the bus holds the address of each stored function until it is unsubscribed. Pending
 * requests and subscriptions have a lock each, and the destructor withdraws everything from the
 * shim before the members go.
 */
#include "msgbus/MessageBusClient.h"

#include "msgbus/MessageBusLib.h"
#include "msgbus/ModuleException.h"
#include "msgbus/ReplyImpl.h"
#include "msgbus/message/KeltoLog.h"

#include <cstdio>
#include <new>
#include <system_error>

namespace Kelto {

namespace {

constexpr const wchar_t* kSource = L"msgbus\\MessageBusClient";

}  // namespace

MessageBusClient::MessageBusClient() : MessageBusClient(std::make_shared<MessageBusLib>()) {}

MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> process)
    : m_shim(std::move(shim)), m_process(process ? std::move(process) : std::make_shared<ProcessAPI>()) {
    // The bus gets the address of this member as the context of each request, and the lambda
    // captures this, so the client must stay at one address while requests are out.
    m_replyFunction = [this](std::uint64_t index, MessagePtr message, std::uint32_t status) {
        return replyCallback(index, std::move(message), status);
    };
    const DWORD processId = m_process->getCurrentProcessId();
    DWORD session = 0;
    if (m_process->processIdToSessionId(processId, &session)) {
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::MessageBusClient::MessageBusClient",
                  L"Found session id %ld for process %ld", static_cast<long>(session), static_cast<long>(processId));
        m_sessionId = session;
    } else {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::MessageBusClient",
                  L"Failed to get the session id for process %ld - defaulting to %ld", static_cast<long>(processId), 0L);
        // Session 0 switches the same-session filter off, so after a failed lookup those
        // subscriptions receive messages of other sessions too.
        m_sessionId = 0;
    }
}

MessageBusClient::~MessageBusClient() {
    guardedCall([&] {
        {
            // Unsubscribing comes before the clear, since the bus holds the addresses of the
            // functions that the clear destroys.
            std::lock_guard<std::mutex> lock(m_subscriptionLock);
            for (auto& [alias, entry] : m_subscriptions) {
                for (const NameSubscription& subscription : entry.names) m_shim->unsubscribe(subscription.id);
                for (const PatternSubscription& subscription : entry.patterns) m_shim->unsubscribe(subscription.id);
            }
            m_subscriptions.clear();
        }
        // Has to happen while m_replyFunction still exists, as requests gave the bus its address.
        m_shim->releaseReplyCallback();
        return MODULE_STATUS_SUCCESS;
    });
    // The members go after this: unsettled promises become abandoned, their waiters get 3.
}

std::unique_ptr<MessageBus> MessageBusClient::create(bool failFast) {
    std::unique_ptr<MessageBus> client;
    // Stays empty on success; a non-empty text is what triggers the log line below. snprintf cuts
    // longer messages to 255 characters and the terminator.
    char text[256] = {};
    try {
        client = std::make_unique<MessageBusClient>();
    } catch (const ModuleException& error) {
        // The order of the handlers matters: bad_alloc derives from std::exception and would be
        // swallowed by the general handler if that came first.
        snprintf(text, sizeof(text), "Failed to create message bus client. Caught ModuleException - what: %s.",
                 error.what());
    } catch (const std::bad_alloc&) {
        snprintf(text, sizeof(text),
                 "Failed to create message bus client. Caught bad_alloc - Failed to allocate resources.");
    } catch (const std::exception& error) {
        snprintf(text, sizeof(text), "Failed to create message bus client. Caught standard exception - what: %s.",
                 error.what());
    } catch (...) {
        snprintf(text, sizeof(text), "Failed to create message bus client. Caught unexpected exception.");
    }
    if (text[0]) KELTO_LOG(internal::kLogError, L"MessageBusClient", L"Kelto::log_error", L"%hs", text);
    // The failure is logged before this point, because the fail-fast exception ends the process
    // without returning. Without failFast the caller gets an empty pointer. Reading Rip ties this
    // block to x64.
    if (!client && failFast) {
        CONTEXT context{};
        RtlCaptureContext(&context);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = 0xC0000602;  // STATUS_FAIL_FAST_EXCEPTION
        record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
        RaiseFailFastException(&record, &context, 0);
    }
    return client;
}

ModuleStatus MessageBusClient::internalPublish(MessagePtr message, bool variant) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    MessageHeader* header = message->getHeader();
    bool copyFollows = false;
    // A reply goes out twice unless its header forbids the copy or already announces one. The
    // first publish is the reply itself with the announcing flag set; the second is the same
    // message without its reply flag and reply id.
    if (isHeaderFlagSet(header, kFlagReply) && !isHeaderFlagSet(header, kFlagNoNonReplyCopy) &&
        !isHeaderFlagSet(header, kFlagNonReplyCopyFollows)) {
        setHeaderFlag(header, kFlagNonReplyCopyFollows);
        copyFollows = true;
    }
    const ModuleStatus status = m_shim->publish(message, variant);
    if (status != MODULE_STATUS_SUCCESS) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::internalPublish",
                  L"Failed to publish message. Error code %lu.", status);
        // When the reply itself fails, no copy is attempted.
        return status;
    }
    if (copyFollows) {
        // This edits the caller's own message, so after a successful reply with a copy its header
        // no longer carries the reply flag or id.
        clearHeaderFlag(header, kFlagReply);
        clearHeaderReplyId(header);
        const ModuleStatus copy = m_shim->publish(message, variant);
        // A lost copy is only logged: the reply has already gone out, so the caller still gets
        // success.
        if (copy != MODULE_STATUS_SUCCESS)
            KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::MessageBusClient::internalPublish",
                      L"Failed to publish non-reply copy of the message. Error code %lu.", copy);
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::startRequest(std::uint64_t& index, std::shared_future<MessagePtr>& future,
                                            std::function<void(std::shared_future<MessagePtr>)> completion) {
    std::lock_guard<std::mutex> lock(m_replyLock);
    // Indexes run 0, 1, 2 and so on for the life of the client. A clash needs the 64-bit counter
    // to wrap round to a request that is still pending.
    index = m_requestCounter++;
    if (m_pending.count(index)) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::internalRequest",
                  L"Unable to create reply promise. Returning.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    PendingRequest& pending = m_pending[index];
    // Shared, because both the caller and the completion may hold the future. The entry is
    // complete before sendRequest runs, so a reply that arrives before the shim's request call
    // returns still finds it.
    future = pending.promise.get_future().share();
    if (completion) pending.completion = [completion, future] { completion(future); };
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::sendRequest(const MessagePtr& message, std::uint64_t index, std::uint64_t timeout,
                                           bool variant) {
    const ModuleStatus status = m_shim->request(message, index, &m_replyFunction, timeout, variant);
    if (status != MODULE_STATUS_SUCCESS) {
        {
            // No reply is expected for a request that was not sent, so its entry is dropped here
            // and its completion does not run. Erasing does nothing if replyCallback has already
            // taken the entry.
            std::lock_guard<std::mutex> lock(m_replyLock);
            m_pending.erase(index);
        }
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::internalRequest",
                  L"Failed to make request. Error code %lu.", status);
    }
    return status;
}

ModuleStatus MessageBusClient::internalRequest(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout,
                                               bool variant) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    std::uint64_t index = 0;
    std::shared_future<MessagePtr> future;
    const ModuleStatus started = startRequest(index, future, {});
    if (started != MODULE_STATUS_SUCCESS) return started;
    const ModuleStatus sent = sendRequest(message, index, timeout, variant);
    if (sent != MODULE_STATUS_SUCCESS) return sent;
    // Set only on success; on each earlier return the caller's reply keeps its old value. The shim
    // and the reply object get the same timeout.
    reply = std::make_shared<ReplyImpl>(std::move(future), timeout);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::internalRequest(MessagePtr message, ReplyHandler handler, std::uint64_t timeout,
                                               bool variant) {
    if (!message) return MODULE_STATUS_INVALID_PARAMETER;
    std::uint64_t index = 0;
    std::shared_future<MessagePtr> future;
    auto completion = [handler = std::move(handler)](std::shared_future<MessagePtr> settled) {
        // replyCallback settles the promise before it runs this, so there is nothing left to wait
        // for and the timeout is 0. The wait comes first so that the handler receives a reply
        // whose outcome is already taken up.
        auto reply = std::make_shared<ReplyImpl>(std::move(settled), 0);
        reply->wait();
        if (handler) handler(reply);
    };
    const ModuleStatus started = startRequest(index, future, std::move(completion));
    if (started != MODULE_STATUS_SUCCESS) return started;
    // On failure the handler is not called; the returned status is the only notice.
    return sendRequest(message, index, timeout, variant);
}

std::uint32_t MessageBusClient::replyCallback(std::uint64_t index, MessagePtr message, std::uint32_t status) {
    PendingRequest pending;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        const auto found = m_pending.find(index);
        if (found == m_pending.end()) {
            KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::MessageBusClient::replyCallback",
                      L"Reply index not found. Returning");
            return MODULE_STATUS_NOT_FOUND;
        }
        // Moving the entry out under the lock lets one reply settle each index: a second reply for
        // index 5 finds nothing and gets MODULE_STATUS_NOT_FOUND. The promise and the completion
        // are then used without the lock, so a handler may send a new request on this client
        // without a deadlock.
        pending = std::move(found->second);
        m_pending.erase(found);
    }
    if (status == MODULE_STATUS_SUCCESS) {
        pending.promise.set_value(std::move(message));
    } else {
        // The future throws a system_error that keeps the two failures apart: operation_canceled
        // for a timeout, no_message_available for any other status.
        const std::errc condition =
            status == MODULE_STATUS_TIMEOUT ? std::errc::operation_canceled : std::errc::no_message_available;
        pending.promise.set_exception(std::make_exception_ptr(std::system_error(std::make_error_code(condition))));
    }
    // Runs after the promise is settled, on the thread that delivered the reply. The result of the
    // handler does not change the status given back to the bus.
    if (pending.completion) guardedCall([&] {
        pending.completion();
        return MODULE_STATUS_SUCCESS;
    });
    return MODULE_STATUS_SUCCESS;
}

SubscriberFunction MessageBusClient::sessionFiltered(SubscriberFunction function) const {
    // Without a session of its own to compare, the function is returned unwrapped and receives
    // messages from each session.
    if (m_sessionId == 0) return function;
    const std::uint32_t own = m_sessionId;
    return [own, function = std::move(function)](MessagePtr message) -> std::uint32_t {
        if (message) {
            if (const std::uint8_t* extension = findHeaderExtension(message->getHeader(), kExtensionSession)) {
                // Bytes 4 to 7 hold the session id, lowest byte first: 01 02 00 00 gives 1 + 2 *
                // 256 = 513. The top byte is cast before the shift because a value of 128 or more
                // would overflow a signed int.
                const std::uint32_t session = static_cast<std::uint32_t>(extension[4]) | (extension[5] << 8) |
                                              (extension[6] << 16) | (static_cast<std::uint32_t>(extension[7]) << 24);
                // With own session 2, a message from session 3 is dropped and reported as success.
                // One from session 2 or 0, or without the extension, reaches the function.
                if (session != 0 && session != own) return MODULE_STATUS_SUCCESS;
            }
        }
        return function(std::move(message));
    };
}

ModuleStatus MessageBusClient::subscribe(const std::wstring& name, const std::wstring& alias,
                                         SubscriberFunction function) {
    std::lock_guard<std::mutex> lock(m_subscriptionLock);
    AliasEntry& entry = m_subscriptions[alias];
    // Stored before the bus is told, so the function has its final address when it is handed over.
    // Repeating a name under one alias adds a second subscription.
    entry.names.push_back(NameSubscription{0, name, std::make_shared<MessageFunction>(std::move(function))});
    NameSubscription& added = entry.names.back();
    const std::uint32_t id = m_shim->subscribe(name, added.function.get());
    // The shim signals failure with id 0; the entry just added is then taken back.
    if (id != 0) {
        added.id = id;
        return MODULE_STATUS_SUCCESS;
    }
    KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::subscribe",
              L"Failed to subscribe. Alias: %ls Message name: %ls", alias.c_str(), name.c_str());
    entry.names.pop_back();
    return MODULE_STATUS_UNSUCCESSFUL;
}

ModuleStatus MessageBusClient::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                               SubscriberFunction function) {
    // Compiled before the lock is taken and before anything is stored, so a malformed pattern such
    // as "(" leaves the subscriptions untouched.
    std::wregex compiled;
    try {
        // ECMAScript, no sub-expression capture, optimised.
        compiled = std::wregex(pattern, std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                                            std::regex_constants::optimize);
    } catch (const std::regex_error& error) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::subscribeFilter",
                  L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]", pattern.c_str(),
                  error.what());
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(m_subscriptionLock);
    AliasEntry& entry = m_subscriptions[alias];
    entry.patterns.push_back(
        PatternSubscription{0, pattern, std::move(compiled), std::make_shared<MessageFunction>(std::move(function))});
    PatternSubscription& added = entry.patterns.back();
    // The bus matches message names against the pattern; the compiled copy only vouches for it.
    const std::uint32_t id = m_shim->subscribeFilter(pattern, added.function.get());
    if (id == 0) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::MessageBusClient::subscribeFilter",
                  L"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias.c_str(), pattern.c_str());
        entry.patterns.pop_back();
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    added.id = id;
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus MessageBusClient::unsubscribe(const std::wstring& alias) {
    std::lock_guard<std::mutex> lock(m_subscriptionLock);
    const auto found = m_subscriptions.find(alias);
    if (found == m_subscriptions.end()) {
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::MessageBusClient::unsubscribe",
                  L"Subscription not found. Alias: %ls.", alias.c_str());
        // An unknown alias counts as success, so unsubscribing twice is harmless.
        return MODULE_STATUS_SUCCESS;
    }
    // Everything under the alias goes, names and patterns alike. The bus lets go first, then the
    // erase frees the functions it was pointing to.
    for (const NameSubscription& subscription : found->second.names) m_shim->unsubscribe(subscription.id);
    for (const PatternSubscription& subscription : found->second.patterns) m_shim->unsubscribe(subscription.id);
    m_subscriptions.erase(found);
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Kelto
