/*
 * Runs the monitor's worker loop: it creates the Network List Manager, records the networks
 * connected now in a sink, then alternates between being subscribed and being paused. While it is
 * subscribed, notifications travel from the sink to onRefresh and on to the listener, and the
 * thread itself only waits. The signal event starts a pause and the pause's time-out ends it. A
 * failure to set up the subscription ends the thread.
 */
#include "network/TvNetworkManager.h"

#include "Logging/SaturatingMath.h"
#include "network/NetworkHandles.h"
#include "network/NetworkPlatform.h"
#include "network/TvNetworkSink.h"
#include "etwlogging/TvQELLogger.h"

namespace {

constexpr wchar_t kRun[] = L"TvNetworkManager::Run";
constexpr wchar_t kBuild[] = L"TvNetworkManager::buildActiveNetworks";

// Turns the pause period into a wait time: 180 gives 180000 ms, while 0 or a negative period gives
// a wait without time-out.
DWORD PauseMilliseconds(std::int32_t seconds)
{
    if (seconds <= 0)
        return INFINITE;
    const DWORD ms = Ostrel::SaturatingCast<DWORD>(Ostrel::SaturatingMul<std::int64_t>(seconds, 1000));
    // INFINITE is the largest DWORD and would mean no time-out, so a very long pause is held one
    // below it and still ends.
    return ms >= INFINITE ? INFINITE - 1 : ms;
}

}  // namespace

TvNetworkManager::TvNetworkManager()
    : m_wait([](DWORD count, const HANDLE* handles, DWORD timeoutMs) {
          return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
      })
{
}

// Stopping here, not in the base class, comes while the members that Run uses still exist.
TvNetworkManager::~TvNetworkManager() { Stop(); }

bool TvNetworkManager::SetListener(ITvNetworkEvents* listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = listener;
    return true;
}

void TvNetworkManager::onRefresh(std::uint32_t flags)
{
    // The pointer is copied under the lock and called outside it, so a listener may call
    // SetListener from its callback without deadlock. SetListener does not wait for a callback
    // already under way.
    ITvNetworkEvents* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_listenerLock);
        listener = m_listener;
    }
    if (listener)
        listener->onRefresh(flags);
}

void TvNetworkManager::SetWaitFunction(WaitFunction wait) { m_wait = std::move(wait); }

void TvNetworkManager::Run()
{
    QELLOG_INFO(kRun, L"TvNetworkManager::Run:started");
    // Declared before the COM pointers, so the apartment is left only after they have been
    // released.
    network::ComApartment apartment;
    // A new sink already counts one reference for its creator, which Adopt takes over without
    // adding another.
    auto sink = network::ComPtr<TvNetworkSink>::Adopt(new TvNetworkSink(this));

    network::ComPtr<INetworkListManager> manager;
    if (FAILED(network::CurrentNetworkPlatform().CreateNetworkListManager(manager.Put())) || !manager) {
        QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to create CLSID_NetworkListManager object");
        return;
    }
    // Filling the sink before the first Advise lets the first loss it hears of be weighed against
    // the other connected networks.
    buildActiveNetworks(manager.Get(), *sink.Get());

    bool paused = false;
    bool stopSeen = false;
    // Each pass sets up its own subscription or pause, waits once, and undoes the subscription
    // before the next pass.
    while (!stopSeen) {
        network::ComPtr<IConnectionPointContainer> container;
        network::ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        bool advised = false;
        DWORD waitMs = INFINITE;
        if (!paused) {
            if (FAILED(manager->QueryInterface(__uuidof(IConnectionPointContainer), container.PutVoid())) ||
                !container) {
                QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to query IID_IConnectionPointContainer object");
                break;
            }
            if (FAILED(container->FindConnectionPoint(__uuidof(INetworkEvents), point.Put())) || !point) {
                QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to find IID_IConnectionPointContainer object");
                break;
            }
            if (FAILED(point->Advise(static_cast<INetworkEvents*>(sink.Get()), &cookie))) {
                QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Advise TvNetworkSink failed");
                break;
            }
            advised = true;
        } else {
            waitMs = PauseMilliseconds(m_pausePeriod);
        }

        QELLOG_INFO(kRun, L"Going to wait for %d milliseocnds pause:%d", waitMs == INFINITE ? 0 : waitMs,
                    paused ? 1 : 0);
        const DWORD result = m_wait(2, Events(), waitMs);
        // Relies on Events() giving the signal event first and the stop event second. If both are
        // set, the lower index wins, and the stop is seen on the next pass.
        if (result == WAIT_OBJECT_0) {
            ResetEvent(SignalEvent());
            QELLOG_INFO(kRun, L"Network thread is signalled to pause");
            // A signal that arrives during a pause comes here too and starts the pause period
            // afresh.
            paused = true;
        } else if (result == WAIT_OBJECT_0 + 1) {
            QELLOG_INFO(kRun, L"stop triggered . so ending");
            stopSeen = true;
        } else if (result == WAIT_TIMEOUT) {
            QELLOG_INFO(kRun, L"timeout is signalled.so reactivating the thread ");
            // The flag is a fixed value, not a state that was queried, and the sink's map is left
            // as it is.
            onRefresh(NLM_CONNECTIVITY_IPV4_INTERNET);
            paused = false;
        } else {
            // Waiting again would only spin on the same failure.
            QELLOG_ERROR(kRun, L"TvNetworkManager::Run:wait failed %d", GetLastError());
            stopSeen = true;
        }

        // The cookie is valid only after a successful Advise. This runs whatever ended the wait,
        // so no event arrives through this subscription during a pause.
        if (advised)
            point->Unadvise(cookie);
    }
}

void TvNetworkManager::buildActiveNetworks(INetworkListManager* manager, TvNetworkSink& sink)
{
    network::ComPtr<IEnumNetworks> networks;
    if (FAILED(manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.Put())) || !networks) {
        QELLOG_ERROR(kBuild, L"buildActiveNetworks::failed to get connected networks");
        return;
    }
    for (;;) {
        network::ComPtr<INetwork> network;
        ULONG fetched = 0;
        // At the end of the list Next returns S_FALSE, which ends the loop just as an error does.
        if (networks->Next(1, network.Put(), &fetched) != S_OK || fetched != 1 || !network)
            break;
        GUID id = {};
        if (FAILED(network->GetNetworkId(&id))) {
            QELLOG_ERROR(kBuild, L"buildActiveNetworks::GetNetworkId failed");
            // One unreadable network is left out without giving up the rest.
            continue;
        }
        NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
        if (FAILED(network->GetConnectivity(&connectivity))) {
            QELLOG_ERROR(kBuild, L"buildActiveNetworks::GetConnectivity failed");
            continue;
        }
        // The same id text is the key for later events, so an event overwrites this entry instead
        // of adding a second one.
        sink.SetNetworkConnectivity(TvNetworkSink::NetworkIdText(id), static_cast<std::uint32_t>(connectivity));
    }
    QELLOG_INFO(kBuild, L"buildActiveNetworks::enum failed");
}
