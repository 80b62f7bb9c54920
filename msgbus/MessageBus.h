// The general client interface of the module-core bus: publish, request with a reply, and
// subscribe by name or pattern under an alias, optionally only to the caller's own session.
#pragma once

#include "msgbus/message/Message.h"
#include "msgbus/message/ModuleStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kelto {

// The answer to a request. Statuses: 0 received, 1 pending, 2 timed out, 3 no reply message.
class Reply {
public:
    static constexpr std::uint32_t kReceived = 0;
    static constexpr std::uint32_t kPending = 1;
    static constexpr std::uint32_t kTimedOut = 2;
    static constexpr std::uint32_t kNoReply = 3;

    virtual ~Reply() = default;
    virtual std::uint32_t getStatus() const = 0;
    // The message when the status is 0, else empty.
    virtual MessagePtr getMessage() const = 0;
    // Waits until the reply arrives or its deadline passes.
    virtual std::uint32_t wait() = 0;
    // Waits at most `milliseconds`; still pending afterwards gives 1.
    virtual std::uint32_t waitFor(std::uint64_t milliseconds) = 0;
};

using ReplyPtr = std::shared_ptr<Reply>;
using ReplyHandler = std::function<void(ReplyPtr)>;
using SubscriberFunction = std::function<std::uint32_t(MessagePtr)>;

class MessageBus {
public:
    virtual ~MessageBus() = default;
    virtual ModuleStatus publish(MessagePtr message) = 0;
    virtual ModuleStatus publishVariant(MessagePtr message) = 0;
    virtual ModuleStatus request(MessagePtr message, ReplyHandler handler, std::uint64_t timeout) = 0;
    virtual ModuleStatus request(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout) = 0;
    virtual ModuleStatus requestVariant(MessagePtr message, ReplyHandler handler, std::uint64_t timeout) = 0;
    virtual ModuleStatus requestVariant(MessagePtr message, ReplyPtr& reply, std::uint64_t timeout) = 0;
    virtual ModuleStatus subscribe(const std::wstring& name, const std::wstring& alias, SubscriberFunction function) = 0;
    virtual ModuleStatus subscribe(const std::wstring& text, SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeSameSession(const std::wstring& name, const std::wstring& alias,
                                              SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeSameSession(const std::wstring& text, SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                         SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeFilter(const std::wstring& text, SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeFilterSameSession(const std::wstring& pattern, const std::wstring& alias,
                                                    SubscriberFunction function) = 0;
    virtual ModuleStatus subscribeFilterSameSession(const std::wstring& text, SubscriberFunction function) = 0;
    virtual ModuleStatus unsubscribe(const std::wstring& alias) = 0;
};

}  // namespace Kelto
