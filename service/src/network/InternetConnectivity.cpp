/*
 * Creates a Network List Manager through the current platform and queries it; the apartment is
 * declared first so that the manager is released before COM is left.
 */
#include "network/InternetConnectivity.h"

#include "network/NetworkHandles.h"
#include "network/NetworkPlatform.h"

bool isConnectedToInternet(bool& connected)
{
    connected = false;
    network::ComApartment apartment;
    network::ComPtr<INetworkListManager> manager;
    if (FAILED(network::CurrentNetworkPlatform().CreateNetworkListManager(manager.Put())) || !manager)
        return false;
    VARIANT_BOOL answer = VARIANT_FALSE;
    connected = SUCCEEDED(manager->IsConnectedToInternet(&answer)) && answer == VARIANT_TRUE;
    return connected;
}
