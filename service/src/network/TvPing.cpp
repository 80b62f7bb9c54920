/*
 * Subscribes a TvSimpleSink to the Network List Manager and waits on the caller's event, which
 * that sink or the caller's side can set. The result says whether the subscription was made, not
 * why the wait ended: connection, stop and timeout all return true, so the caller has to check
 * again.
 */
#include "network/TvPing.h"

#include "network/NetworkHandles.h"
#include "network/NetworkPlatform.h"
#include "etwlogging/TvQELLogger.h"
#include "network/TvSimpleSink.h"

namespace {
constexpr wchar_t kMethod[] = L"TvPing::blockTillInternet";
}

bool TvPing::blockTillInternet(HANDLE event, DWORD timeoutMs)
{
    if (!event)
        return false;
    // Declared first so that it is destroyed last, after the COM pointers below have been
    // released.
    network::ComApartment apartment;
    auto sink = network::ComPtr<INetworkListManagerEvents>::Adopt(new TvSimpleSink(event));

    network::ComPtr<INetworkListManager> manager;
    if (FAILED(network::CurrentNetworkPlatform().CreateNetworkListManager(manager.Put())) || !manager) {
        QELLOG_ERROR(kMethod, L"Uanble to create CLSID_NetworkListManager object");
        return false;
    }
    network::ComPtr<IConnectionPointContainer> container;
    if (FAILED(manager->QueryInterface(__uuidof(IConnectionPointContainer), container.PutVoid())) || !container) {
        QELLOG_ERROR(kMethod, L"Uanble to query IID_IConnectionPointContainer object");
        return false;
    }
    network::ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(__uuidof(INetworkListManagerEvents), point.Put())) || !point) {
        QELLOG_ERROR(kMethod, L"Uanble to find IID_IConnectionPointContainer object");
        return false;
    }
    DWORD cookie = 0;
    if (FAILED(point->Advise(sink.Get(), &cookie))) {
        QELLOG_ERROR(kMethod, L"Advise TvNetworkSink failed");
        return false;
    }

    // Asked only after Advise: a connection that comes up between the two steps then still reaches
    // the sink, whereas the reverse order could miss it and wait on.
    VARIANT_BOOL connected = VARIANT_FALSE;
    if (SUCCEEDED(manager->IsConnectedToInternet(&connected)) && connected == VARIANT_TRUE) {
        QELLOG_INFO(kMethod, L"already connected to internet");
    } else {
        WaitForSingleObject(event, timeoutMs);
        QELLOG_INFO(kMethod, L"stop is triggerd . so ending here");
    }

    // Ends the subscription before returning, because the sink holds the caller's event handle
    // without owning it.
    point->Unadvise(cookie);
    return true;
}
