/*
 * Receives connectivity events from COM, stores each network's latest flags under a mutex, and
 * passes one value to the listener. That value may come from another network in the map when the
 * changed one has no IPv4 internet access.
 */
#include "network/TvNetworkSink.h"

#include "etwlogging/TvQELLogger.h"

HRESULT STDMETHODCALLTYPE TvNetworkSink::QueryInterface(REFIID riid, void** object)
{
    if (!object)
        return E_INVALIDARG;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(INetworkEvents))) {
        *object = static_cast<INetworkEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE TvNetworkSink::NetworkConnectivityChanged(GUID networkId, NLM_CONNECTIVITY newConnectivity)
{
    const auto flags = static_cast<std::uint32_t>(newConnectivity);
    QELLOG_INFO(L"TvNetworkSink::NetworkConnectivityChanged", L"connectivity changed(hex) : %X", flags);
    std::uint32_t reported = flags;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_activeNetworks[NetworkIdText(networkId)] = flags;
        // If A and B both hold 0x40 and A drops to 0, the map has A=0 and B=0x40, so 0x40 is
        // reported. With no such network left, A's own flags go out.
        if (!(flags & NLM_CONNECTIVITY_IPV4_INTERNET)) {
            for (const auto& [id, stored] : m_activeNetworks) {
                if (stored & NLM_CONNECTIVITY_IPV4_INTERNET) {
                    reported = stored;
                    break;
                }
            }
        }
    }
    // A single atomic read keeps DetachListener from clearing the pointer between test and call;
    // the mutex is already released.
    if (ITvNetworkEvents* listener = m_listener)
        listener->onRefresh(reported);
    return S_OK;
}

void TvNetworkSink::SetNetworkConnectivity(const std::wstring& networkId, std::uint32_t flags)
{
    if (networkId.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activeNetworks[networkId] = flags;
}

TvNetworkSink::NetworkMap TvNetworkSink::ActiveNetworks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_activeNetworks;
}

std::wstring TvNetworkSink::NetworkIdText(const GUID& networkId)
{
    wchar_t text[40] = {};
    return StringFromGUID2(networkId, text, 40) ? text : L"";
}
