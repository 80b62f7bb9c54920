// The identity of the network the machine is on, as the service enrolls and reports it: the
// gateway, anonymised hardware addresses and SSID, and the kind of connection.
#pragma once

#include <cstdint>
#include <string>

struct ActiveNetwork {
    std::wstring m_gateway;             // the default route's next hop
    std::wstring m_gatewayMac;          // anonymised, or "direct"
    std::wstring m_ssid;                // anonymised; Wi-Fi only
    std::wstring m_routerMac;           // the access point's anonymised address; Wi-Fi only
    std::wstring m_lastEnrollmentTime;  // seconds since 1970, decimal
    std::wstring m_lastSeenTime;        // seconds since 1970, decimal
    // 0 none, 1 wifi, 2 lan, 3 bluetooth, 4 direct, 5 virtuallan, 6 virtualwifi, 7 firewire.
    std::int32_t m_connectionType = 0;

    // "gateway MAC,router MAC,SSID", with "direct" in place of the gateway MAC for a direct
    // connection; empty when none of the three is known on another kind of connection.
    std::wstring GetNetworkId() const;
};
