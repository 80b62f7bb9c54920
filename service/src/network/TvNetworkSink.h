// The network-list monitor's COM sink: keeps the last connectivity of every connected network
// and reports each change, so that one network losing internet access does not hide another
// that still has it.
#pragma once

#include "network/CCOMHelper.h"
#include "network/ITvNetworkEvents.h"
#include "network/NetworkPlatform.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class TvNetworkSink : public INetworkEvents, public CCOMHelper {
public:
    // Network id text (braced, upper-case GUID) -> last connectivity flags.
    using NetworkMap = std::map<std::wstring, std::uint32_t>;

    // `listener` must outlive the sink's subscriptions; null forwards nothing.
    explicit TvNetworkSink(ITvNetworkEvents* listener) : m_listener(listener) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE NetworkAdded(GUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID networkId, NLM_CONNECTIVITY newConnectivity) override;
    HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID, NLM_NETWORK_PROPERTY_CHANGE) override { return S_OK; }

    // Forwards nothing from now on: the listener may go while the Network List Manager, or a call
    // into it that was given up, still holds the sink.
    void DetachListener() { m_listener = nullptr; }

    // Records a network's flags (insert or overwrite) without reporting; an empty id is skipped.
    void SetNetworkConnectivity(const std::wstring& networkId, std::uint32_t flags);
    NetworkMap ActiveNetworks() const;

    static std::wstring NetworkIdText(const GUID& networkId);

private:
    ~TvNetworkSink() override = default;

    std::atomic<ITvNetworkEvents*> m_listener;
    // Notifications arrive on several COM threads at once.
    mutable std::mutex m_mutex;
    NetworkMap m_activeNetworks;
};
