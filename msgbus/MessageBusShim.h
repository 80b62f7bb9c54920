// How the bus client reaches the bus: one operation per bus call.
#pragma once

#include "msgbus/message/Message.h"
#include "msgbus/message/ModuleStatus.h"

#include <cstdint>
#include <functional>

namespace Kelto {

// (request index, reply message or empty, status) -> status
using ReplyFunction = std::function<std::uint32_t(std::uint64_t, MessagePtr, std::uint32_t)>;
// (delivered message) -> status
using MessageFunction = std::function<std::uint32_t(MessagePtr)>;

class MessageBusShim {
public:
    virtual ~MessageBusShim() = default;
    virtual ModuleStatus publish(const MessagePtr& message, bool variant) = 0;
    // The reply function's address is the context the bus hands back with the reply; its
    // owner keeps it alive.
    virtual ModuleStatus request(const MessagePtr& message, std::uint64_t index, ReplyFunction* reply,
                                 std::uint64_t timeout, bool variant) = 0;
    virtual void releaseReplyCallback() = 0;
    // Subscription id, 0 on failure. The function's address is the context of each delivery.
    virtual std::uint32_t subscribe(const std::wstring& name, MessageFunction* function) = 0;
    virtual std::uint32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) = 0;
    virtual void unsubscribe(std::uint32_t id) = 0;
};

}  // namespace Kelto
