// The network id a network is enrolled and reported under.
#include "network/ActiveNetwork.h"

#include <gtest/gtest.h>

namespace {

// Sets the gateway, router, SSID and type of an ActiveNetwork and checks the id that GetNetworkId
// joins from them with commas. Type 4 puts "direct" in the gateway's place even when a gateway is
// set; type 2 with no parts gives an empty id, not ",,".
TEST(ActiveNetwork, NetworkIdForEachKindOfConnection) {
    struct Case {
        const wchar_t* gatewayMac;
        const wchar_t* routerMac;
        const wchar_t* ssid;
        int type;
        const wchar_t* id;
    };
    const Case cases[] = {
        {L"gw", L"rt", L"net", 1, L"gw,rt,net"},
        {L"gw", L"", L"", 2, L"gw,,"},
        {L"", L"", L"net", 1, L",,net"},
        {L"", L"", L"", 4, L"direct,,"},
        {L"gw", L"rt", L"net", 4, L"direct,rt,net"},
        {L"", L"", L"", 2, L""},
    };
    for (const Case& c : cases) {
        ActiveNetwork network;
        network.m_gatewayMac = c.gatewayMac;
        network.m_routerMac = c.routerMac;
        network.m_ssid = c.ssid;
        network.m_connectionType = c.type;
        EXPECT_EQ(network.GetNetworkId(), c.id) << c.gatewayMac << "/" << c.type;
    }
}

}  // namespace
