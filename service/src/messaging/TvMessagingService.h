// The messaging thread ("MessagingThread"): while it runs, it pulls the pending commands once per
// pass, finds the streaming servers through the name service, holds one push session per server
// and, when they end, waits for the network and the reconnect delay. The command router runs beside
// it and is the configuration's messaging callback meanwhile.
#pragma once

#include "base/ITvQELNetworkingCallbackV2.h"
#include "base/TvBase.h"
#include "messaging/TvLightStreamerClient.h"
#include "messaging/TvQELEventRouter.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Torvan::TVQEL {

class CTvMessagingService {
public:
    CTvMessagingService() { m_lsClient.SetAbortFlag(&m_stop); }
    ~CTvMessagingService();
    CTvMessagingService(const CTvMessagingService&) = delete;
    CTvMessagingService& operator=(const CTvMessagingService&) = delete;

    void Start();
    void Stop();
    bool IsRunning();
    CTvQELEventRouter& Router() { return m_router; }

    std::vector<std::wstring> GetLightStreamerServers();

private:
    void ThreadProc();
    void OnMessagingProc();
    void RunLightStreamerSessions(const std::vector<std::wstring>& servers);
    // The reconnect wait: the networking callback's, or, without one, the stop flag's.
    void WaitBeforeReconnect();

    std::atomic<bool> m_stop{false};
    std::shared_ptr<std::thread> m_thread;
    std::mutex m_mutex;
    CTvLightStreamerClient m_lsClient;
    CTvQELEventRouter m_router;
    TSafePtr<ITvQELNetworkingCallbackV2> m_networking;
    std::mutex m_waitMutex;
    std::condition_variable m_waitStop;
};

}  // namespace Torvan::TVQEL
