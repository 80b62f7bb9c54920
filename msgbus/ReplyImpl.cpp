#include "msgbus/ReplyImpl.h"

#include "msgbus/message/KeltoLog.h"
#include "msgbus/performance/PerfTimer.h"

#include <chrono>
#include <system_error>

namespace Kelto {

namespace {
constexpr const wchar_t* kSource = L"msgbus\\ReplyImpl";
}

ReplyImpl::ReplyImpl(std::shared_future<MessagePtr> future, std::uint64_t timeout)
    : m_future(std::move(future)),
      m_deadline(internal::PerfTimer::nowMilliseconds() + static_cast<std::int64_t>(timeout) + 1000) {}

std::uint32_t ReplyImpl::fetch() {
    if (!m_future.valid()) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::ReplyImpl::fetch",
                  L"Reply future is in an invalid state. Returning.");
        return kNoReply;
    }
    while (m_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const std::int64_t remaining = m_deadline - internal::PerfTimer::nowMilliseconds();
        if (remaining < 0) {
            KELTO_LOG(internal::kLogError, kSource, L"Kelto::ReplyImpl::fetch",
                      L"Reply future did not get fulfilled on time. Returning.");
            return kTimedOut;
        }
        m_future.wait_for(std::chrono::milliseconds(remaining));
    }
    try {
        m_message = m_future.get();
        return m_message ? kReceived : kNoReply;
    } catch (const std::system_error& error) {
        return error.code() == std::make_error_condition(std::errc::operation_canceled) ? kTimedOut : kNoReply;
    } catch (...) {
        // An abandoned request (its client went) ends in a future error: no reply.
        return kNoReply;
    }
}

std::uint32_t ReplyImpl::wait() {
    if (m_status != kPending) return m_status;
    m_status = fetch();
    return m_status;
}

std::uint32_t ReplyImpl::waitFor(std::uint64_t milliseconds) {
    if (!m_future.valid()) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::ReplyImpl::waitFor",
                  L"Reply future is in an invalid state. Returning.");
        m_status = kNoReply;
        return m_status;
    }
    if (m_future.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) {
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::ReplyImpl::waitFor", L"Reply waitFor timed out. Returning.");
        return m_status;
    }
    m_status = fetch();
    return m_status;
}

}  // namespace Kelto
