#include "network/TvNetworkManager.h"

#include "Logging/SaturatingMath.h"
#include "network/NetworkHandles.h"
#include "network/NetworkPlatform.h"
#include "network/TvNetworkSink.h"
#include "etwlogging/TvQELLogger.h"
#include "util/BoundedCall.h"

#include <memory>

namespace {

constexpr wchar_t kRun[] = L"TvNetworkManager::Run";
constexpr wchar_t kBuild[] = L"TvNetworkManager::buildActiveNetworks";

DWORD PauseMilliseconds(std::int32_t seconds)
{
    if (seconds <= 0)
        return INFINITE;
    const DWORD ms = Ostrel::SaturatingCast<DWORD>(Ostrel::SaturatingMul<std::int64_t>(seconds, 1000));
    return ms >= INFINITE ? INFINITE - 1 : ms;
}

// What the monitor's calls into the Network List Manager share: a call that was given up keeps
// it, and everything in it, until it ends.
struct NetworkListState {
    network::ComPtr<INetworkListManager> manager;
    network::ComPtr<TvNetworkSink> sink;
    network::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT hr = E_FAIL;
};

HRESULT Subscribe(NetworkListState& state)
{
    network::ComPtr<IConnectionPointContainer> container;
    if (FAILED(state.manager->QueryInterface(__uuidof(IConnectionPointContainer), container.PutVoid())) ||
        !container) {
        QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to query IID_IConnectionPointContainer object");
        return E_FAIL;
    }
    if (FAILED(container->FindConnectionPoint(__uuidof(INetworkEvents), state.point.Put())) || !state.point) {
        QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to find IID_IConnectionPointContainer object");
        return E_FAIL;
    }
    if (FAILED(state.point->Advise(static_cast<INetworkEvents*>(state.sink.Get()), &state.cookie))) {
        QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Advise TvNetworkSink failed");
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

TvNetworkManager::TvNetworkManager()
    : m_wait([](DWORD count, const HANDLE* handles, DWORD timeoutMs) {
          return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
      })
{
}

TvNetworkManager::~TvNetworkManager() { Stop(); }

bool TvNetworkManager::SetListener(ITvNetworkEvents* listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = listener;
    return true;
}

void TvNetworkManager::onRefresh(std::uint32_t flags)
{
    ITvNetworkEvents* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_listenerLock);
        listener = m_listener;
    }
    if (listener)
        listener->onRefresh(flags);
}

void TvNetworkManager::SetWaitFunction(WaitFunction wait) { m_wait = std::move(wait); }

bool TvNetworkManager::CallNetworkList(const wchar_t* step, std::function<void()> work, HANDLE stop, DWORD boundMs)
{
    using Torvan::TVQEL::BoundedEnd;
    const BoundedEnd end =
        Torvan::TVQEL::RunBounded(std::move(work), boundMs, stop, Torvan::TVQEL::BoundedApartment::Multithreaded);
    if (end == BoundedEnd::Done)
        return true;
    QELLOG_ERROR(kRun, L"TvNetworkManager::Run:the Network List Manager did not answer %ls (%ls)", step,
                 end == BoundedEnd::Stopped ? L"stopped" : L"timed out");
    return false;
}

void TvNetworkManager::Run()
{
    QELLOG_INFO(kRun, L"TvNetworkManager::Run:started");
    network::ComApartment apartment;
    auto state = std::make_shared<NetworkListState>();
    state->sink = network::ComPtr<TvNetworkSink>::Adopt(new TvNetworkSink(this));
    // However the monitor ends, its sink reports to it no more: the Network List Manager, or a
    // call into it that was given up, may still hold the sink.
    struct Detach {
        TvNetworkSink* sink;
        ~Detach() { sink->DetachListener(); }
    } detach{state->sink.Get()};

    const DWORD bound = m_callBoundMs;
    const bool created = CallNetworkList(
        L"to its creation",
        [state] { state->hr = network::CurrentNetworkPlatform().CreateNetworkListManager(state->manager.Put()); },
        StopEvent(), bound);
    if (!created)
        return;
    if (FAILED(state->hr) || !state->manager) {
        QELLOG_ERROR(kRun, L"TvNetworkManager::Run:Uanble to create CLSID_NetworkListManager object");
        return;
    }
    if (!CallNetworkList(
            L"with the connected networks", [state] { buildActiveNetworks(state->manager.Get(), *state->sink.Get()); },
            StopEvent(), bound))
        return;

    bool paused = false;
    bool stopSeen = false;
    while (!stopSeen) {
        bool advised = false;
        DWORD waitMs = INFINITE;
        if (!paused) {
            const bool answered =
                CallNetworkList(L"to the subscription", [state] { state->hr = Subscribe(*state); }, StopEvent(), bound);
            if (!answered || FAILED(state->hr))
                break;
            advised = true;
        } else {
            waitMs = PauseMilliseconds(m_pausePeriod);
        }

        QELLOG_INFO(kRun, L"Going to wait for %d milliseocnds pause:%d", waitMs == INFINITE ? 0 : waitMs,
                    paused ? 1 : 0);
        const DWORD result = m_wait(2, Events(), waitMs);
        if (result == WAIT_OBJECT_0) {
            ResetEvent(SignalEvent());
            QELLOG_INFO(kRun, L"Network thread is signalled to pause");
            paused = true;
        } else if (result == WAIT_OBJECT_0 + 1) {
            QELLOG_INFO(kRun, L"stop triggered . so ending");
            stopSeen = true;
        } else if (result == WAIT_TIMEOUT) {
            QELLOG_INFO(kRun, L"timeout is signalled.so reactivating the thread ");
            onRefresh(NLM_CONNECTIVITY_IPV4_INTERNET);
            paused = false;
        } else {
            // Waiting again would only spin on the same failure.
            QELLOG_ERROR(kRun, L"TvNetworkManager::Run:wait failed %d", GetLastError());
            stopSeen = true;
        }

        // Asked of the Network List Manager even when stopping: the stop waits for it a short
        // bound of its own, not for the stop event that is set by then.
        if (advised &&
            !CallNetworkList(L"to the unsubscription", [state] { state->point->Unadvise(state->cookie); },
                             stopSeen ? nullptr : StopEvent(), stopSeen ? (bound < 5000 ? bound : 5000) : bound))
            break;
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
        if (networks->Next(1, network.Put(), &fetched) != S_OK || fetched != 1 || !network)
            break;
        GUID id = {};
        if (FAILED(network->GetNetworkId(&id))) {
            QELLOG_ERROR(kBuild, L"buildActiveNetworks::GetNetworkId failed");
            continue;
        }
        NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
        if (FAILED(network->GetConnectivity(&connectivity))) {
            QELLOG_ERROR(kBuild, L"buildActiveNetworks::GetConnectivity failed");
            continue;
        }
        sink.SetNetworkConnectivity(TvNetworkSink::NetworkIdText(id), static_cast<std::uint32_t>(connectivity));
    }
    QELLOG_INFO(kBuild, L"buildActiveNetworks::enum failed");
}
