// The network-list monitor: a worker thread subscribed to the Network List Manager's network
// events that reports every connectivity change to its listener (the service object). Told to
// pause, it drops its subscription for the pause period, then reports internet connectivity
// once and subscribes again.
#pragma once

#include "network/ITvNetworkEvents.h"
#include "runtime/TvThread.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct INetworkListManager;
class TvNetworkSink;

class TvNetworkManager : public TvThread, public ITvNetworkEvents {
public:
    // How the loop waits for its two events (count, handles, time-out in ms) -> the wait's
    // result; the system's WaitForMultipleObjects unless a test lets time pass its own way.
    using WaitFunction = std::function<DWORD(DWORD, const HANDLE*, DWORD)>;

    TvNetworkManager();
    ~TvNetworkManager();

    bool SetListener(ITvNetworkEvents* listener);
    // Passes the flags to the listener, when one is set.
    void onRefresh(std::uint32_t flags) override;

    // Call before Start.
    void SetWaitFunction(WaitFunction wait);
    // Test seam, before Start: the bound of one call into the Network List Manager.
    void SetCallBoundForTest(DWORD boundMs) { m_callBoundMs = boundMs; }

    // Seconds; the owner writes it before it raises the signal event. 0: pause until the next
    // signal or stop.
    std::atomic<std::int32_t> m_pausePeriod{180};

protected:
    void Run() override;

private:
    static void buildActiveNetworks(INetworkListManager* manager, TvNetworkSink& sink);
    // Runs one step against the Network List Manager, a service in a process of its own, within
    // boundMs and the stop (may be null); false when it did not end in time.
    bool CallNetworkList(const wchar_t* step, std::function<void()> work, HANDLE stop, DWORD boundMs);

    std::mutex m_listenerLock;
    ITvNetworkEvents* m_listener = nullptr;
    WaitFunction m_wait;
    DWORD m_callBoundMs = 30000;
};
