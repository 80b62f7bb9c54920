/*
 * Runs the messaging thread and the objects that live with it. Start creates the networking
 * callback and the thread; the thread registers the pull task and the router, then repeats pull,
 * server lookup, sessions and wait until m_stop is set. Stop sets that flag, ends the push session
 * and the network wait, and joins. m_mutex serialises Start, Stop and IsRunning, while m_waitMutex
 * guards only the reconnect wait.
 */
#include "messaging/TvMessagingService.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvOSFactory.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvLightStreamerLocator.h"
#include "messaging/TvQELPendingCommandTask.h"
#include "scheduler/TvTaskScheduler.h"
#include "telemetrysession/SessionWrap.h"

#include <chrono>

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kProc[] = L"Torvan::TVQEL::CTvMessagingService::OnMessagingProc";
constexpr int kPendingCommandTaskType = 7;
}  // namespace

CTvMessagingService::~CTvMessagingService() { Stop(); }

// Stop holds the same mutex while it joins, so a call made during a stop waits until the thread
// has ended.
bool CTvMessagingService::IsRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread != nullptr;
}

void CTvMessagingService::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread) return;
    ITvOSFactory* factory = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // Held only to copy the pointer, so the callback is created and started without the
        // configuration locked.
        std::lock_guard<std::mutex> configLock(config.m_recordLock);
        factory = config.m_pFactory;
    }
    m_networking.Reset();
    if (factory && factory->CreateNetworkingCallback(m_networking) && m_networking) m_networking->start();
    // A previous Stop left the flag true; it has to be cleared before the thread exists, or the
    // new loop would end at once.
    m_stop = false;
    m_thread = std::make_shared<std::thread>([this] { ThreadProc(); });
}

void CTvMessagingService::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread) return;
    {
        // The flag changes under the wait's mutex. Otherwise the notify could fall between the
        // waiter's test and its sleep and be lost, and the join would last the whole retry
        // interval.
        std::lock_guard<std::mutex> waitLock(m_waitMutex);
        m_stop = true;
    }
    m_waitStop.notify_all();
    // The thread may be inside a push session or the network wait, so both are ended before the
    // join. The flag is already set by then, so the loop sees it when either returns.
    m_lsClient.StopSession();
    if (m_networking) m_networking->stop();
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
    // Released only after the join, because WaitBeforeReconnect uses the pointer without a lock.
    m_networking.Reset();
    QELLOG_INFO(L"Torvan::TVQEL::CTvMessagingService::Stop", L"messaging thread stopped.");
}

void CTvMessagingService::ThreadProc() {
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        if (config.m_pTaskScheduler)
            config.m_pTaskScheduler->AddTask(kPendingCommandTaskType, &CTvQELPendingCommandTask::Instance());
        // Set before the router starts: OnMessage only queues, so a command that arrives this
        // early waits for the router thread.
        config.m_pEventRouter = &m_router;
    }
    m_router.Start();
    CTvTaskScheduler::SetThreadName(GetCurrentThreadId(), "MessagingThread");

    OnMessagingProc();

    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        if (config.m_pTaskScheduler)
            config.m_pTaskScheduler->RemoveTask(kPendingCommandTaskType,
                                                CTvQELPendingCommandTask::Instance().GetFullyQualifiedName());
        // Nothing may hand commands to a router that is going away.
        if (config.m_pEventRouter == &m_router) config.m_pEventRouter = nullptr;
    }
    m_router.Stop();
}

void CTvMessagingService::OnMessagingProc() {
    while (!m_stop) {
        Telemetry::SessionWrap session;
        session.SetOrigin(Constants::CoreAppId, L"messaging", L"msgservice", kProc);
        // Runs at the start of each pass, so commands that became pending while no session was
        // open are asked for before the next one. Only a network error skips the server lookup;
        // other failures still go on to it.
        if (CTvQELPendingCommandTask::Instance().Execute() == kTaskNetworkError) {
            QELLOG_WARN(kProc, L"Failed in retrieving pending commands due to network issues");
        } else {
            const std::vector<std::wstring> servers = GetLightStreamerServers();
            if (servers.empty()) QELLOG_WARN(kProc, L"Failed in retrieving the light streamer server names");
            else RunLightStreamerSessions(servers);
        }
        if (m_stop) {
            QELLOG_WARN(kProc, L"Stopping light streamer client thread");
            break;
        }
        session.AddEvent(L"error", L"Lightstreamer connection failed.", {});
        WaitBeforeReconnect();
    }
}

void CTvMessagingService::WaitBeforeReconnect() {
    // A retry interval above the 32-bit range waits the longest, not a negative (no) time.
    const std::int32_t seconds =
        Ostrel::SaturatingCast<std::int32_t>(ModuleConfigHolder::Instance().Get().m_retryInterval);
    if (m_networking) {
        // Stop ends this wait through the callback's stop(), not through m_waitStop.
        m_networking->waitForNetwork(seconds);
        return;
    }
    std::unique_lock<std::mutex> lock(m_waitMutex);
    // The predicate is tested before sleeping, so a stop requested just before this returns at
    // once.
    m_waitStop.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stop.load(); });
}

void CTvMessagingService::RunLightStreamerSessions(const std::vector<std::wstring>& servers) {
    // One server at a time: the next is tried only after Execute has returned and the session is
    // closed.
    for (const std::wstring& server : servers) {
        if (m_stop) return;
        m_lsClient.Execute(server);
        m_lsClient.StopSession();
    }
}

// Asks the name service URLs in turn and returns the servers of the first that names any. Empty
// means that none did, that the URLs could not be had, or that a stop came in between.
std::vector<std::wstring> CTvMessagingService::GetLightStreamerServers() {
    std::vector<std::wstring> urls;
    if (!Messaging::GetServiceUrls(Messaging::kNameService, nullptr, urls)) return {};
    for (const std::wstring& url : urls) {
        if (m_stop) return {};
        CTvLightStreamerLocator locator;
        std::vector<std::wstring> servers = locator.Execute(url);
        if (!servers.empty()) return servers;
    }
    return {};
}

}  // namespace Torvan::TVQEL
