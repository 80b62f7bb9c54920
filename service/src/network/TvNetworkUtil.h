// Finds the default IPv4 route, the address of its interface and the identity of the network
// behind it (gateway, anonymised hardware addresses, Wi-Fi SSID and access point).
#pragma once

#include "network/ActiveNetwork.h"

#include <cstdint>
#include <string>

// The default route as the network identity needs it.
struct DefaultRoute {
    std::wstring m_gateway;  // next hop, dotted decimal; empty when it cannot be written
    std::uint32_t m_interfaceIndex = 0;
    std::uint32_t m_routeType = 0;  // the routing table's forward type
    std::wstring m_interfaceMac;    // anonymised, or "direct"
    std::wstring m_interfaceAddress;
};

class TvNetworkUtil {
public:
    static bool getActiveNetworkPlusRoute(ActiveNetwork& network, DefaultRoute& route);
    // Among the routes to 0.0.0.0 the one with the lowest non-zero first metric; of equal
    // metrics the later row in table order.
    static bool getDefaultRoute(DefaultRoute& route);
    // The first IPv4 address of the adapter with the index; false when there is none.
    static bool getIpAddress(std::uint32_t interfaceIndex, std::wstring& address);
    // Fills the gateway, the gateway's anonymised address (or "direct"), the connection type
    // and, on Wi-Fi, the SSID and access point; also the route's interface address.
    static bool getNetworkId(DefaultRoute& route, ActiveNetwork& network);
    // The anonymised SSID and access-point address of the Wi-Fi interface's current connection;
    // true when the access-point address is known.
    static bool getWifiDetails(const std::wstring& interfaceGuid, std::wstring& ssid, std::wstring& routerMac);
};
