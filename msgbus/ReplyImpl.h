// A request's reply over the future of its pending promise, with a deadline of the request's
// timeout plus one second. May outlive the client: it owns its future and only reads it.
#pragma once

#include "msgbus/MessageBus.h"

#include <future>

namespace Kelto {

class ReplyImpl : public Reply {
public:
    ReplyImpl(std::shared_future<MessagePtr> future, std::uint64_t timeout);

    std::uint32_t getStatus() const override { return m_status; }
    MessagePtr getMessage() const override { return m_status == kReceived ? m_message : MessagePtr(); }
    std::uint32_t wait() override;
    std::uint32_t waitFor(std::uint64_t milliseconds) override;

private:
    // Takes the reply once it is ready or the deadline has passed.
    std::uint32_t fetch();

    std::uint32_t m_status = kPending;
    MessagePtr m_message;
    std::shared_future<MessagePtr> m_future;
    std::int64_t m_deadline;
};

}  // namespace Kelto
