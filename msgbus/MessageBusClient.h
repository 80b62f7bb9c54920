// The client of the module-core bus: publishes, sends requests and settles their replies, and
// keeps the subscriptions of each alias, all through one bus shim.
#pragma once

#include "msgbus/MessageBus.h"
#include "msgbus/MessageBusShim.h"
#include "msgbus/wrappers/ProcessAPI.h"

#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace Kelto {

// Subscriptions and pending requests are guarded by separate mutexes, and no method here takes
// both. Replies and subscribed messages arrive through function objects whose addresses the bus
// keeps, which is why the stored ones must not move.
class MessageBusClient : public MessageBus {
public:
    // Built over a default MessageBusLib: throws ModuleException when the bus cannot be reached.
    MessageBusClient();
    // The process API defaults to a new one.
    explicit MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> process = {});
    // Withdraws the subscriptions and the reply callback from the shim, which is shared and may
    // live on.
    ~MessageBusClient() override;
    // A copy would carry a reply function that still captures the original client.
    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    // The factory: empty when no client could be built (logged); with `failFast` a process end.
    static std::unique_ptr<MessageBus> create(bool failFast);

    // The plain and variant forms differ only in the flag passed on to the shim.
    ModuleStatus publish(MessagePtr message) override { return internalPublish(std::move(message), false); }
    ModuleStatus publishVariant(MessagePtr message) override { return internalPublish(std::move(message), true); }
    // The handler runs on the thread that delivers the reply; the ReplyPtr form leaves the waiting
    // to the caller.
    ModuleStatus request(MessagePtr message, ReplyHandler handler, std::uint64_t timeout) override {
        return internalRequest(std::move(message), std::move(handler), timeout, false);
    }
    ModuleStatus request(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout) override {
        return internalRequest(std::move(message), reply, timeout, false);
    }
    ModuleStatus requestVariant(MessagePtr message, ReplyHandler handler, std::uint64_t timeout) override {
        return internalRequest(std::move(message), std::move(handler), timeout, true);
    }
    ModuleStatus requestVariant(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout) override {
        return internalRequest(std::move(message), reply, timeout, true);
    }
    ModuleStatus subscribe(const std::wstring& name, const std::wstring& alias, SubscriberFunction function) override;
    // With a single text, the name doubles as the alias, so unsubscribe takes that same text.
    ModuleStatus subscribe(const std::wstring& text, SubscriberFunction function) override {
        return subscribe(text, text, std::move(function));
    }
    // Wraps the function in the session check and then subscribes as usual; the bus itself is not
    // told of the restriction.
    ModuleStatus subscribeSameSession(const std::wstring& name, const std::wstring& alias,
                                      SubscriberFunction function) override {
        return subscribe(name, alias, sessionFiltered(std::move(function)));
    }
    ModuleStatus subscribeSameSession(const std::wstring& text, SubscriberFunction function) override {
        return subscribeSameSession(text, text, std::move(function));
    }
    // The pattern must be a valid ECMAScript regular expression, else
    // MODULE_STATUS_INVALID_PARAMETER.
    ModuleStatus subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                 SubscriberFunction function) override;
    ModuleStatus subscribeFilter(const std::wstring& text, SubscriberFunction function) override {
        return subscribeFilter(text, text, std::move(function));
    }
    ModuleStatus subscribeFilterSameSession(const std::wstring& pattern, const std::wstring& alias,
                                            SubscriberFunction function) override {
        return subscribeFilter(pattern, alias, sessionFiltered(std::move(function)));
    }
    ModuleStatus subscribeFilterSameSession(const std::wstring& text, SubscriberFunction function) override {
        return subscribeFilterSameSession(text, text, std::move(function));
    }
    // Removes each name and pattern subscription of the alias; an unknown alias is a success.
    ModuleStatus unsubscribe(const std::wstring& alias) override;

    // May publish a reply a second time as a non-reply copy, changing the header of the message
    // passed in.
    ModuleStatus internalPublish(MessagePtr message, bool variant);
    ModuleStatus internalRequest(MessagePtr message, ReplyHandler handler, std::uint64_t timeout, bool variant);
    ModuleStatus internalRequest(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout, bool variant);
    // Settles the pending request of `index`; runs on the outside library's thread.
    std::uint32_t replyCallback(std::uint64_t index, MessagePtr message, std::uint32_t status);

    std::uint32_t sessionId() const { return m_sessionId; }

private:
    struct NameSubscription {
        // 0 until the bus has assigned an id; it is what unsubscribe hands back to the shim.
        std::uint32_t id = 0;
        std::wstring name;
        std::shared_ptr<MessageFunction> function;  // its address is the bus context
    };
    struct PatternSubscription {
        std::uint32_t id = 0;
        std::wstring pattern;
        std::wregex compiled;
        // Held by pointer, so its address stays the same when the struct is moved into the list.
        std::shared_ptr<MessageFunction> function;
    };
    struct AliasEntry {
        std::list<NameSubscription> names;
        std::list<PatternSubscription> patterns;
    };
    // One request awaiting its reply. It can be moved but not copied, as a promise has a single
    // owner.
    struct PendingRequest {
        std::promise<MessagePtr> promise;
        // Empty for requests made with a ReplyPtr; otherwise it calls the handler with the settled
        // future.
        std::function<void()> completion;
    };

    SubscriberFunction sessionFiltered(SubscriberFunction function) const;
    // Reserves an index and a promise; sendRequest must follow, and it removes the entry again if
    // sending fails.
    ModuleStatus startRequest(std::uint64_t& index, std::shared_future<MessagePtr>& future,
                              std::function<void(std::shared_future<MessagePtr>)> completion);
    ModuleStatus sendRequest(const MessagePtr& message, std::uint64_t index, std::uint64_t timeout, bool variant);

    std::shared_ptr<MessageBusShim> m_shim;
    std::shared_ptr<ProcessAPI> m_process;
    // Held during the shim's subscribe and unsubscribe calls too, so the map and the bus change
    // together.
    std::mutex m_subscriptionLock;
    std::map<std::wstring, AliasEntry> m_subscriptions;
    // Guards the counter and the pending table; released before a promise is settled or a handler
    // runs.
    std::mutex m_replyLock;
    std::uint64_t m_requestCounter = 0;
    std::map<std::uint64_t, PendingRequest> m_pending;
    ReplyFunction m_replyFunction;  // its address is the context of every request
    // Set in the constructor and only read afterwards, so it needs no lock. 0 means no session
    // filtering.
    std::uint32_t m_sessionId = 0;
};

}  // namespace Kelto
