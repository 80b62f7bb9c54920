/*
 * Parks a thread until internet access returns, a delay passes or the owner stops. One
 * manual-reset event carries both the stop signal and the connection signal from TvPing's sink, so
 * a woken thread tells them apart by reading m_running. start has to come first, as waitForNetwork
 * returns false at once while m_running is false.
 */
#include "network/TvNetworkingCallback.h"

#include "Logging/SaturatingMath.h"
#include "network/InternetConnectivity.h"
#include "network/TvPing.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>

TvNetworkingCallback::TvNetworkingCallback() : m_cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void TvNetworkingCallback::start()
{
    if (m_running)
        return;
    QELLOG_INFO(L"TvNetworkingCallback::start", L"starting TvNetworkingCallback");
    m_running = true;
    // The event stays signalled after a stop; left set, it would end the first wait of the new run
    // at once.
    ResetEvent(m_cancelEvent.Get());
}

void TvNetworkingCallback::stop()
{
    if (m_running) {
        // Cleared before the event is set, so that a waiter woken by this stop reads false and
        // leaves the event signalled.
        m_running = false;
        SetEvent(m_cancelEvent.Get());
        QELLOG_INFO(L"TvNetworkingCallback::stop", L"stopped now ");
    } else {
        QELLOG_INFO(L"TvNetworkingCallback::stop", L"not running right now");
    }
}

bool TvNetworkingCallback::waitForNetwork(std::int32_t seconds)
{
    constexpr wchar_t kMethod[] = L"TvNetworkingCallback::waitForNetwork";
    if (!m_running) {
        QELLOG_INFO(kMethod, L"already stop triggered");
        return false;
    }
    bool connectedAtCall = false;
    isConnectedToInternet(connectedAtCall);
    bool connectedNow = connectedAtCall;
    bool blocked = false;
    if (!connectedAtCall) {
        QELLOG_INFO(kMethod, L"No internet.So blocking till connection");
        // Ends when the internet comes back or when stop sets the cancel event.
        blocked = TvPing::blockTillInternet(m_cancelEvent.Get(), INFINITE);
        if (blocked) {
            isConnectedToInternet(connectedNow);
        } else {
            // Nothing will say when the internet is back. Reporting a wait that never happened
            // would make the caller retry at once, for ever; so wait as with the internet up and
            // let the caller's own delay apply.
            QELLOG_WARN(kMethod, L"connectivity cannot be watched, waiting %d seconds instead", seconds);
            WaitOnCancelEvent(seconds);
        }
    } else {
        QELLOG_INFO(kMethod, L"internet is up . but have to wait for %d seconds", seconds);
        WaitOnCancelEvent(seconds);
    }
    // While running, the event is cleared because the sink may have set it, which would cut the
    // next wait short. After a stop it stays set, so other waiters wake too.
    const bool running = m_running;
    if (running)
        ResetEvent(m_cancelEvent.Get());
    QELLOG_INFO(kMethod, L"status of internet = %d", connectedNow ? 1 : 0);
    if (blocked)
        return false;
    // False after a real block, whatever ended it. Otherwise true if the internet was up at the
    // call, or if the plain delay ran without a stop.
    return connectedAtCall || running;
}

void TvNetworkingCallback::WaitOnCancelEvent(std::int32_t seconds)
{
    constexpr wchar_t kMethod[] = L"TvNetworkingCallback::waitForNetwork";
    const std::int64_t ms = seconds > 0 ? Ostrel::SaturatingMul<std::int64_t>(seconds, 1000) : 0;
    // 5 seconds give 5000 ms; 5,000,000 seconds exceed a DWORD and are held to INFINITE - 1, since
    // INFINITE itself would mean a wait without end. Zero or negative seconds only poll the event.
    const DWORD timeout = std::min<DWORD>(Ostrel::SaturatingCast<DWORD>(ms), INFINITE - 1);
    if (WaitForSingleObject(m_cancelEvent.Get(), timeout) == WAIT_OBJECT_0)
        QELLOG_INFO(kMethod, L"cancelevent is signalled");
    else
        QELLOG_INFO(kMethod, L"cancelevent is timedout");
}
