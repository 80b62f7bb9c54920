/*
 * Builds the network's identity text; a LAN whose gateway digest is "ab" gives "ab,,", keeping
 * both commas.
 */
#include "network/ActiveNetwork.h"

std::wstring ActiveNetwork::GetNetworkId() const {
    constexpr std::int32_t kDirect = 4;
    std::wstring first;
    if (m_connectionType == kDirect)
        first = L"direct";
    else if (!m_gatewayMac.empty() || !m_ssid.empty() || !m_routerMac.empty())
        first = m_gatewayMac;
    else
        return {};
    return first + L"," + m_routerMac + L"," + m_ssid;
}
