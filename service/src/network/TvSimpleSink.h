// Network List Manager sink that sets an event once the machine has IPv4 internet access; it
// lets a thread block until the internet is back.
#pragma once

#include "network/CCOMHelper.h"
#include "network/NetworkPlatform.h"

class TvSimpleSink : public INetworkListManagerEvents, public CCOMHelper {
public:
    // The event stays owned by the caller and must outlive the sink's subscription.
    explicit TvSimpleSink(HANDLE event) : m_event(event) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY newConnectivity) override;

private:
    ~TvSimpleSink() override = default;

    HANDLE m_event;
};
