/*
 * Answers COM's interface queries and turns connectivity notifications into a signal on the
 * caller's event; losing access never resets that event.
 */
#include "network/TvSimpleSink.h"

#include "etwlogging/TvQELLogger.h"

HRESULT STDMETHODCALLTYPE TvSimpleSink::QueryInterface(REFIID riid, void** object)
{
    if (!object)
        return E_INVALIDARG;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(INetworkListManagerEvents))) {
        *object = static_cast<INetworkListManagerEvents*>(this);
        // The pointer handed out carries its own reference, which the receiver releases.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE TvSimpleSink::ConnectivityChanged(NLM_CONNECTIVITY newConnectivity)
{
    QELLOG_INFO(L"TvSimpleSink::ConnectivityChanged", L"connectivity changed(hex) : %X",
                static_cast<unsigned>(newConnectivity));
    // The value is a set of flags, so 0x440 (IPv4 and IPv6 internet) sets the event, while 0x400
    // (IPv6 alone) does not.
    if (newConnectivity & NLM_CONNECTIVITY_IPV4_INTERNET)
        SetEvent(m_event);
    return S_OK;
}
