/*
 * Waits for a reply in bounded slices and turns the outcome into a status. wait blocks up to the
 * object's own deadline and remembers the result; waitFor blocks up to the caller's limit and
 * leaves the status alone if that runs out. Both rely on fetch, which stores the message before
 * the status becomes kReceived and maps exceptions held by the future to a status.
 */
#include "msgbus/ReplyImpl.h"

#include "Logging/SaturatingMath.h"
#include "msgbus/message/KeltoLog.h"
#include "msgbus/performance/PerfTimer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace Kelto {

namespace {
constexpr const wchar_t* kSource = L"msgbus\\ReplyImpl";
constexpr std::int64_t kLongestWaitMs = 24ll * 60 * 60 * 1000;
}

// Time runs from construction, not from the first wait. Built at 5000 ms with a timeout of 3000,
// the deadline is 9000. A huge timeout stays at the signed maximum instead of wrapping into the
// past.
ReplyImpl::ReplyImpl(std::shared_future<MessagePtr> future, std::uint64_t timeout)
    : m_future(std::move(future)),
      m_deadline(Ostrel::SaturatingAdd(
          internal::PerfTimer::nowMilliseconds(),
          Ostrel::SaturatingAdd(Ostrel::SaturatingCast<std::int64_t>(timeout), std::int64_t{1000}))) {}

std::uint32_t ReplyImpl::fetch() {
    if (!m_future.valid()) {
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::ReplyImpl::fetch",
                  L"Reply future is in an invalid state. Returning.");
        return kNoReply;
    }
    // Readiness is tested before the deadline, so a reply that is already in is taken however late
    // fetch is called.
    while (m_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const std::int64_t remaining = Ostrel::SaturatingSub(m_deadline, internal::PerfTimer::nowMilliseconds());
        if (remaining < 0) {
            KELTO_LOG(internal::kLogError, kSource, L"Kelto::ReplyImpl::fetch",
                      L"Reply future did not get fulfilled on time. Returning.");
            return kTimedOut;
        }
        // One wait of at most a day: the clock's own sum of a longer one would overflow.
        m_future.wait_for(std::chrono::milliseconds(std::min<std::int64_t>(remaining, kLongestWaitMs)));
    }
    try {
        m_message = m_future.get();
        return m_message ? kReceived : kNoReply;
    } catch (const std::system_error& error) {
        // Compared as a condition, so codes of other categories that map to a cancelled operation
        // count as a timeout too.
        return error.code() == std::make_error_condition(std::errc::operation_canceled) ? kTimedOut : kNoReply;
    } catch (...) {
        // An abandoned request (its client went) ends in a future error: no reply.
        return kNoReply;
    }
}

std::uint32_t ReplyImpl::wait() {
    // A settled status is final here: after a timeout wait does not look at the future again,
    // though waitFor does.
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
    const std::int64_t deadline = Ostrel::SaturatingAdd(internal::PerfTimer::nowMilliseconds(),
                                                        Ostrel::SaturatingCast<std::int64_t>(milliseconds));
    for (;;) {
        // Held at zero once the limit has passed, so waitFor(0) makes one check without blocking.
        const std::int64_t remaining =
            std::max<std::int64_t>(Ostrel::SaturatingSub(deadline, internal::PerfTimer::nowMilliseconds()), 0);
        const std::int64_t slice = std::min(remaining, kLongestWaitMs);
        if (m_future.wait_for(std::chrono::milliseconds(slice)) == std::future_status::ready) break;
        // The last slice covered all that was left, so the limit is up. For 25 hours, 90,000,000
        // ms, the first slice is 86,400,000 and the loop goes on; the second, about 3,600,000,
        // ends it.
        if (remaining <= kLongestWaitMs) {
            KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::ReplyImpl::waitFor",
                      L"Reply waitFor timed out. Returning.");
            return m_status;
        }
    }
    m_status = fetch();
    return m_status;
}

}  // namespace Kelto
