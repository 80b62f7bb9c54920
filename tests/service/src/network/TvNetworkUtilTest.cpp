// The default route, the interface address and the network identity: route choice among default
// routes, medium-to-connection-type mapping, Wi-Fi details, failures of each table, and the
// results on the tables Wine really returns.
#include "network/TvNetworkUtil.h"

#include "FakeNetworkPlatform.h"
#include "LogCapture.h"
#include "util/NetworkText.h"
#include "util/MACAddress.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Feeds TvNetworkUtil with prepared route, adapter, interface, ARP and Wi-Fi tables and checks how
// it identifies the active network. DefaultRoute carries the data between the steps:
// getDefaultRoute fills in the gateway, index and address, and getNetworkId reads the gateway and
// index, adds the interface's hashed hardware address and puts the rest into ActiveNetwork. The
// functions are given no platform, so a FakeNetworkPlatform works by being alive during the call,
// and most tests build a new one for each case. The last test builds none and compares with the
// tables the system itself returns.
DWORD Ip(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    DWORD value = 0;
    // The bytes are copied in the order they are written, which is the network order the IP Helper
    // tables use. On a little-endian machine Ip(192, 0, 2, 1) is therefore the number 0x010200C0.
    memcpy(&value, bytes, 4);
    return value;
}

MIB_IPFORWARDROW Route(DWORD dest, DWORD hop, DWORD ifIndex, DWORD metric, DWORD type = MIB_IPROUTE_TYPE_INDIRECT)
{
    // Fields not set below, such as the mask, stay zero, so a default route differs from other
    // rows by its destination alone.
    MIB_IPFORWARDROW row = {};
    row.dwForwardDest = dest;
    row.dwForwardNextHop = hop;
    row.dwForwardIfIndex = ifIndex;
    row.dwForwardMetric1 = metric;
    row.dwForwardType = type;
    return row;
}

MIB_IPNETROW Arp(DWORD ifIndex, DWORD ip, std::initializer_list<unsigned char> mac)
{
    MIB_IPNETROW row = {};
    row.dwIndex = ifIndex;
    row.dwAddr = ip;
    row.dwPhysAddrLen = static_cast<DWORD>(mac.size());
    // The copy has no bound of its own: the row has room for 8 bytes, so mac must not be longer.
    std::copy(mac.begin(), mac.end(), row.bPhysAddr);
    row.dwType = MIB_IPNET_TYPE_DYNAMIC;
    return row;
}

MIB_IF_ROW2 Interface(NET_IFINDEX index, NDIS_PHYSICAL_MEDIUM physical, NDIS_MEDIUM media,
                      std::initializer_list<unsigned char> mac = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60})
{
    MIB_IF_ROW2 row = {};
    row.InterfaceIndex = index;
    row.PhysicalMediumType = physical;
    row.MediaType = media;
    // An empty list gives length 0, an interface without a hardware address, which is a different
    // case from six zero bytes.
    row.PhysicalAddressLength = static_cast<ULONG>(mac.size());
    std::copy(mac.begin(), mac.end(), row.PhysicalAddress);
    // The Wi-Fi test names the same GUID as text, so the two have to be changed together.
    CLSIDFromString(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", &row.InterfaceGuid);
    return row;
}

// These repeat the bytes of the ARP rows and the default of Interface, so that the expected hashes
// are computed from the same input.
const unsigned char kGatewayMac[6] = {0x02, 0xfc, 0x00, 0x00, 0x00, 0x05};
const unsigned char kInterfaceMac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

TEST(TvNetworkUtil, DefaultRouteIsTheLowestNonZeroMetricAndTheLaterOfEqualOnes) {
    const DWORD any = Ip(0, 0, 0, 0);
    struct Case {
        const char* name;
        std::vector<MIB_IPFORWARDROW> rows;
        const wchar_t* gateway;  // null: no route
    };
    // With metrics 25 and 10 the second row wins, and with 10 and 25 the first stays. With 10 and
    // 10 the second replaces the first, so an equal metric is enough to take over. The row with
    // metric 0 gives way to 50 although 0 is smaller.
    const Case cases[] = {
        {"metric 10 beats 25", {Route(any, Ip(10, 0, 0, 1), 4, 25), Route(any, Ip(10, 0, 0, 2), 4, 10)}, L"10.0.0.2"},
        {"metric 10 kept over later 25", {Route(any, Ip(10, 0, 0, 1), 4, 10), Route(any, Ip(10, 0, 0, 2), 4, 25)}, L"10.0.0.1"},
        {"equal metrics: later row", {Route(any, Ip(10, 0, 0, 1), 4, 10), Route(any, Ip(10, 0, 0, 2), 4, 10)}, L"10.0.0.2"},
        {"metric 0 never holds", {Route(any, Ip(10, 0, 0, 1), 4, 0), Route(any, Ip(10, 0, 0, 2), 4, 50)}, L"10.0.0.2"},
        {"other destinations ignored",
         {Route(Ip(192, 0, 2, 0), Ip(10, 0, 0, 9), 4, 1), Route(any, Ip(10, 0, 0, 3), 4, 30),
          Route(Ip(10, 0, 0, 0), Ip(10, 0, 0, 8), 4, 1)},
         L"10.0.0.3"},
        {"no default route", {Route(Ip(192, 0, 2, 0), Ip(10, 0, 0, 9), 4, 1)}, nullptr},
        {"empty table", {}, nullptr},
    };
    for (const Case& c : cases) {
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        platform.routes = c.rows;
        // With no adapters the interface address cannot be found, yet the route still counts as
        // found: the address is not a condition for success.
        platform.adapters = std::vector<fakes::AdapterEntry>{};
        DefaultRoute route;
        const bool found = TvNetworkUtil::getDefaultRoute(route);
        EXPECT_EQ(found, c.gateway != nullptr) << c.name;
        if (c.gateway) {
            EXPECT_EQ(route.m_gateway, c.gateway) << c.name;
        } else {
            EXPECT_TRUE(log.Contains("TvNetworkUtil::getDefaultRoute:No route found")) << c.name;
        }
    }
}

TEST(TvNetworkUtil, DefaultRouteRecordCarriesIndexTypeAndInterfaceAddress) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    platform.routes = std::vector<MIB_IPFORWARDROW>{Route(Ip(0, 0, 0, 0), Ip(192, 0, 2, 1), 7, 5, MIB_IPROUTE_TYPE_DIRECT)};
    // The matching adapter is the second one, so the address has to be looked up by the route's
    // index 7 and not taken from the head of the list.
    platform.adapters = std::vector<fakes::AdapterEntry>{{3, "10.1.1.1"}, {7, "192.0.2.2"}};
    DefaultRoute route;
    ASSERT_TRUE(TvNetworkUtil::getDefaultRoute(route));
    EXPECT_EQ(route.m_gateway, L"192.0.2.1");
    EXPECT_EQ(route.m_interfaceIndex, 7u);
    EXPECT_EQ(route.m_routeType, static_cast<std::uint32_t>(MIB_IPROUTE_TYPE_DIRECT));
    EXPECT_EQ(route.m_interfaceAddress, L"192.0.2.2");
    // The 3 in this line is the number behind MIB_IPROUTE_TYPE_DIRECT.
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getDefaultRoute:192.0.2.1 ifindex=7 route=3 ip=192.0.2.2"));
}

TEST(TvNetworkUtil, DefaultRouteTableFailures) {
    // The table is read with two calls, one for the size and one for the rows. An answer left
    // empty lets that call behave normally.
    struct Case { std::optional<DWORD> sizeAnswer, readAnswer; const char* line; };
    // The size call is expected to fail with ERROR_INSUFFICIENT_BUFFER, so even NO_ERROR counts as
    // a failure here. The logged 232 and 87 are the values of ERROR_NO_DATA and
    // ERROR_INVALID_PARAMETER.
    const Case cases[] = {
        {ERROR_NO_DATA, std::nullopt, "GetIpForwardTable not returning insufficent buffer error=232 "},
        {NO_ERROR, std::nullopt, "GetIpForwardTable not returning insufficent buffer error=0 "},
        {std::nullopt, ERROR_INVALID_PARAMETER, "GetIpForwardTable with memory returned error =87"},
    };
    for (const Case& c : cases) {
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        platform.routes = std::vector<MIB_IPFORWARDROW>{Route(0, Ip(10, 0, 0, 1), 4, 1)};
        platform.sizeAnswer = c.sizeAnswer;
        platform.readAnswer = c.readAnswer;
        DefaultRoute route;
        EXPECT_FALSE(TvNetworkUtil::getDefaultRoute(route)) << c.line;
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        ActiveNetwork network;
        // The combined call stops when the route is missing and adds a log line of its own.
        EXPECT_FALSE(TvNetworkUtil::getActiveNetworkPlusRoute(network, route));
        EXPECT_TRUE(log.Contains("TvNetworkUtil::getActiveNetwork:getDefaultRoute failed"));
    }
}

TEST(TvNetworkUtil, InterfaceAddressFromTheAdapterList) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    // Two entries share index 4 to show which of them wins. The trailing 0 on the last two gives
    // them a hardware address of length zero.
    platform.adapters = std::vector<fakes::AdapterEntry>{{2, "0.0.0.0"}, {4, "192.0.2.2"}, {4, "10.9.9.9"}, {5, "", 0}, {6, "172.16.0.1", 0}};
    // Filled beforehand so that an address left over from an earlier call would be noticed.
    std::wstring address = L"stale";
    EXPECT_TRUE(TvNetworkUtil::getIpAddress(4, address));
    EXPECT_EQ(address, L"192.0.2.2");  // the first adapter of the index
    // A missing hardware address is logged but does not keep the IP address from being returned.
    EXPECT_TRUE(TvNetworkUtil::getIpAddress(6, address));
    EXPECT_EQ(address, L"172.16.0.1");
    EXPECT_TRUE(log.Contains("mac address length zero for 6"));
    EXPECT_FALSE(TvNetworkUtil::getIpAddress(5, address));  // an adapter without an address
    EXPECT_EQ(address, L"");
    EXPECT_FALSE(TvNetworkUtil::getIpAddress(99, address));
    EXPECT_EQ(address, L"");

    // The same answer that fails the size call for routes fails it for the adapter list.
    platform.sizeAnswer = ERROR_NO_DATA;
    EXPECT_FALSE(TvNetworkUtil::getIpAddress(4, address));
    EXPECT_TRUE(log.Contains("Failed to create Adapter data item"));
    // Without this the call would stop at the size again and the read failure would not be
    // reached.
    platform.sizeAnswer.reset();
    platform.readAnswer = ERROR_INVALID_DATA;
    EXPECT_FALSE(TvNetworkUtil::getIpAddress(4, address));
    EXPECT_TRUE(log.Contains("Failed to get adapters info 13"));
}

TEST(TvNetworkUtil, ConnectionTypeFollowsThePhysicalMediumAndMediaType) {
    struct Case {
        NDIS_PHYSICAL_MEDIUM physical;
        NDIS_MEDIUM media;
        int type;
    };
    // The physical medium decides if it is given: native 802.11 is 1 and 802.3 is 2, whatever the
    // media type. The media type is used when the medium is unspecified, where 802.3 gives 5 and
    // native 802.11 gives 6. The rest become 4, including Bluetooth, even though its media type is
    // 802.3.
    const Case cases[] = {
        {NdisPhysicalMediumNative802_11, NdisMediumNative802_11, 1},
        {NdisPhysicalMediumNative802_11, NdisMedium802_3, 1},
        {NdisPhysicalMedium802_3, NdisMedium802_3, 2},
        {NdisPhysicalMediumUnspecified, NdisMedium802_3, 5},
        {NdisPhysicalMediumUnspecified, NdisMediumNative802_11, 6},
        {NdisPhysicalMediumUnspecified, NdisMediumWan, 4},
        {NdisPhysicalMediumBluetooth, NdisMedium802_3, 4},
        {NdisPhysicalMediumWirelessWan, NdisMediumWirelessWan, 4},
    };
    for (const Case& c : cases) {
        fakes::FakeNetworkPlatform platform;
        fakes::LogCapture log;
        platform.interfaces = std::vector<MIB_IF_ROW2>{Interface(4, c.physical, c.media)};
        // The row matches both the interface index and the gateway. Types other than 4 need it, as
        // getNetworkId fails when the gateway's hardware address is not found.
        platform.arpRows = std::vector<MIB_IPNETROW>{Arp(4, Ip(192, 0, 2, 1), {0x02, 0xfc, 0x00, 0x00, 0x00, 0x05})};
        // Makes the WLAN client fail as soon as it is opened, which leaves a line in the log
        // whenever it is asked. Type 1 must still succeed, so the Wi-Fi details are not a
        // condition for identifying the network.
        platform.wlanOpenAnswer = ERROR_SERVICE_NOT_ACTIVE;
        DefaultRoute route;
        route.m_gateway = L"192.0.2.1";
        route.m_interfaceIndex = 4;
        ActiveNetwork network;
        EXPECT_TRUE(TvNetworkUtil::getNetworkId(route, network)) << c.physical << "/" << c.media;
        EXPECT_EQ(network.m_connectionType, c.type) << c.physical << "/" << c.media;
        EXPECT_EQ(network.m_gateway, L"192.0.2.1");
        EXPECT_EQ(route.m_interfaceMac, MACAddress::hashMacBytes(kInterfaceMac));
        const std::string typeLine = "TvNetworkUtil::getNetworkId:route type=" + std::string(c.type == 1 ? "wifi" : c.type == 2 ? "lan" : c.type == 5 ? "virtuallan" : c.type == 6 ? "virtualwifi" : "direct");
        EXPECT_TRUE(log.Contains(typeLine)) << typeLine;
        if (c.type == 4) {
            // A direct connection gets this fixed word in place of a hash, although the ARP table
            // does hold a row for the gateway.
            EXPECT_EQ(network.m_gatewayMac, L"direct");
            EXPECT_TRUE(log.Contains("For DIRECT network connections , gateway is DIRECT"));
            EXPECT_TRUE(log.Contains("TvNetworkUtil::getNetworkId:direct route .so no gateway check"));
        } else {
            EXPECT_EQ(network.m_gatewayMac, MACAddress::hashMacBytes(kGatewayMac));
        }
        // Only Wi-Fi asks the WLAN client.
        EXPECT_EQ(log.Contains("WlanOpenHandle failed 1062"), c.type == 1);
    }
}

TEST(TvNetworkUtil, NetworkIdOfInterfacesWithoutOrWithInvalidAddress) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    platform.interfaces = std::vector<MIB_IF_ROW2>{
        Interface(1, NdisPhysicalMediumUnspecified, NdisMediumWan, {}),
        Interface(2, NdisPhysicalMedium802_3, NdisMedium802_3, {0, 0, 0, 0, 0, 0}),
        Interface(3, NdisPhysicalMedium802_3, NdisMedium802_3, {}),
    };
    platform.arpRows = std::vector<MIB_IPNETROW>{};

    DefaultRoute direct;
    direct.m_interfaceIndex = 1;
    ActiveNetwork network;
    EXPECT_TRUE(TvNetworkUtil::getNetworkId(direct, network));
    // The same word stands in for the interface's own address when it has none.
    EXPECT_EQ(direct.m_interfaceMac, L"direct");  // no hardware address on a direct link
    EXPECT_EQ(network.m_gatewayMac, L"direct");

    DefaultRoute zero;
    zero.m_interfaceIndex = 2;
    // Six zero bytes are a present but unusable address, and the call gives up on the interface
    // itself.
    EXPECT_FALSE(TvNetworkUtil::getNetworkId(zero, network));
    EXPECT_TRUE(log.Contains("mac address empty for if index 2 . so exiting"));

    DefaultRoute noGatewayEntry;
    noGatewayEntry.m_interfaceIndex = 3;
    noGatewayEntry.m_gateway = L"192.0.2.1";
    EXPECT_FALSE(TvNetworkUtil::getNetworkId(noGatewayEntry, network));  // the gateway is not in the ARP cache
    EXPECT_EQ(noGatewayEntry.m_interfaceMac, L"");

    DefaultRoute missing;
    missing.m_interfaceIndex = 77;
    // The interface is not in the table at all; the logged 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(TvNetworkUtil::getNetworkId(missing, network));
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getNetworkId:GetIfEntry failed with error=2 "));
}

WLAN_CONNECTION_ATTRIBUTES WifiConnection(std::initializer_list<unsigned char> ssid, std::initializer_list<unsigned char> bssid)
{
    WLAN_CONNECTION_ATTRIBUTES attributes = {};
    attributes.isState = wlan_interface_state_connected;
    // The length decides where the SSID ends, as there is no terminator and the bytes need not be
    // text. The arrays hold 32 bytes for the SSID and 6 for the access point, which the lists must
    // not exceed.
    attributes.wlanAssociationAttributes.dot11Ssid.uSSIDLength = static_cast<ULONG>(ssid.size());
    std::copy(ssid.begin(), ssid.end(), attributes.wlanAssociationAttributes.dot11Ssid.ucSSID);
    std::copy(bssid.begin(), bssid.end(), attributes.wlanAssociationAttributes.dot11Bssid);
    return attributes;
}

TEST(TvNetworkUtil, WifiNetworkCarriesTheAnonymisedSsidAndAccessPoint) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    const wchar_t guid[] = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    // The interface row supplies the GUID under which getNetworkId asks for the Wi-Fi connection,
    // so it has to equal the one given to the platform below.
    platform.interfaces = std::vector<MIB_IF_ROW2>{Interface(4, NdisPhysicalMediumNative802_11, NdisMediumNative802_11)};
    platform.arpRows = std::vector<MIB_IPNETROW>{Arp(4, Ip(192, 0, 2, 1), {0x02, 0xfc, 0x00, 0x00, 0x00, 0x05})};
    // "Caf" and 0xE9: each byte becomes one character, so the digest is that of "Café" in UTF-8.
    platform.wifi = WifiConnection({0x43, 0x61, 0x66, 0xe9}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    platform.wifiInterfaceGuid = guid;

    DefaultRoute route;
    route.m_gateway = L"192.0.2.1";
    route.m_interfaceIndex = 4;
    ActiveNetwork network;
    ASSERT_TRUE(TvNetworkUtil::getNetworkId(route, network));
    EXPECT_EQ(network.m_connectionType, 1);
    EXPECT_EQ(network.m_ssid, L"73473DCC12B763085904A5279D048C4D5B3B008C46F1F32443B99DE04AA83A14");
    // The first three bytes of the access point's address stay readable, and a digest takes the
    // place of the last three.
    EXPECT_EQ(network.m_routerMac, L"AA-BB-CC-4EDE89A251930543E704B69F048DB754F41E528296CF963D8BA66238781E429B");
    EXPECT_EQ(network.m_gatewayMac, MACAddress::hashMacBytes(kGatewayMac));
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getNetworkId:interfaceGuid={6B29FC40-CA47-1067-B31D-00DD010662DA}"));
    // Both counters must be back at 0: the WLAN handle is closed and the memory the client handed
    // out is freed.
    EXPECT_EQ(platform.wlanHandlesOpen, 0);
    EXPECT_EQ(platform.wlanMemoryOut, 0);

    // An empty SSID stays empty while the access point is known.
    std::wstring ssid, router;
    platform.wifi = WifiConnection({}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    EXPECT_TRUE(TvNetworkUtil::getWifiDetails(guid, ssid, router));
    EXPECT_EQ(ssid, L"");
    // The same access point gives the same text again, whatever the SSID is, so the value can be
    // compared between calls.
    EXPECT_EQ(router, network.m_routerMac);
    platform.wifi = WifiConnection({'M', 'Y', 'H', 'O', 'M', 'E'}, {0, 0, 0, 0, 0, 0});
    // The result depends on the access point and not on the SSID, which is filled in even though
    // the call returns false.
    EXPECT_FALSE(TvNetworkUtil::getWifiDetails(guid, ssid, router));  // no usable access-point address
    EXPECT_EQ(ssid, L"95CAB4C9A6237A6891C4313873E2891BA128A48CE085D9FD06DDDA2C7C6C5C22");
    EXPECT_EQ(router, L"");
    // Checked again after the failing call, which has to release the handle and memory too.
    EXPECT_EQ(platform.wlanHandlesOpen, 0);
    EXPECT_EQ(platform.wlanMemoryOut, 0);
}

TEST(TvNetworkUtil, WifiDetailsFailures) {
    fakes::FakeNetworkPlatform platform;
    fakes::LogCapture log;
    // The old text must be gone after a failure, so a caller cannot mistake it for the current
    // network.
    std::wstring ssid = L"stale", router;

    platform.wlanOpenAnswer = ERROR_SERVICE_NOT_ACTIVE;
    EXPECT_FALSE(TvNetworkUtil::getWifiDetails(L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", ssid, router));
    EXPECT_EQ(ssid, L"");
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getWifiDetails:WlanOpenHandle failed 1062"));

    // Opening works from here on, so the next two calls get past it and fail at a later point.
    platform.wlanOpenAnswer = ERROR_SUCCESS;
    EXPECT_FALSE(TvNetworkUtil::getWifiDetails(L"not a guid", ssid, router));
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getWifiDetails:CLSIDFromString failed for not a guid"));
    // Well formed, but its last digit differs from the GUID used elsewhere, and the platform has
    // no such interface. The logged 1168 is ERROR_NOT_FOUND.
    EXPECT_FALSE(TvNetworkUtil::getWifiDetails(L"{6B29FC40-CA47-1067-B31D-00DD010662DB}", ssid, router));
    EXPECT_TRUE(log.Contains("TvNetworkUtil::getWifiDetails:WlanQueryInterface failed 1168"));
    // The early exits above must not leave a WLAN handle open.
    EXPECT_EQ(platform.wlanHandlesOpen, 0);
}

// The tables Wine builds from the host's interfaces: whatever they hold, the route and the
// identity must agree with what the tables themselves say.
TEST(TvNetworkUtil, RealTablesGiveAConsistentRouteAndIdentity) {
    ULONG size = 0;
    // The first call has no buffer and only asks for the size, so the insufficient buffer error is
    // the expected answer.
    ASSERT_EQ(GetIpForwardTable(nullptr, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.get());
    ASSERT_EQ(GetIpForwardTable(table, &size, FALSE), static_cast<DWORD>(NO_ERROR));
    std::vector<MIB_IPFORWARDROW> defaults;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwForwardDest == 0)
            defaults.push_back(table->table[i]);
    // Without a default route there is nothing to identify, so the test is skipped and not failed.
    if (defaults.empty())
        GTEST_SKIP() << "this machine has no default IPv4 route";

    DefaultRoute route;
    ActiveNetwork network;
    const bool identified = TvNetworkUtil::getActiveNetworkPlusRoute(network, route);
    bool matched = false;
    // Gateway, index and type must agree within one row. The metric rule is not repeated here,
    // since the prepared tables test it.
    for (const MIB_IPFORWARDROW& row : defaults)
        matched = matched || (InetAddressToString(row.dwForwardNextHop) == route.m_gateway &&
                              row.dwForwardIfIndex == route.m_interfaceIndex && row.dwForwardType == route.m_routeType);
    EXPECT_TRUE(matched) << "the chosen route is one of the table's default routes";

    std::wstring address;
    // The result is not checked because an interface may have no IPv4 address; in that case both
    // texts must be the same.
    TvNetworkUtil::getIpAddress(route.m_interfaceIndex, address);
    EXPECT_EQ(route.m_interfaceAddress, address);

    MIB_IF_ROW2 row = {};
    // The LUID stays zero, so GetIfEntry2 finds the interface by its index.
    row.InterfaceIndex = route.m_interfaceIndex;
    ASSERT_EQ(GetIfEntry2(&row), static_cast<DWORD>(NO_ERROR));
    // Without a hardware address there is nothing to hash, and the stored text depends on the
    // connection type.
    if (row.PhysicalAddressLength != 0) {
        EXPECT_EQ(route.m_interfaceMac, MACAddress::hashMacBytes(row.PhysicalAddress));
    }
    EXPECT_EQ(network.m_gateway, route.m_gateway);
    // Holds even if identification failed, as the type is known before the gateway is looked up.
    EXPECT_NE(network.m_connectionType, 0);
    if (network.m_connectionType == 4) {
        EXPECT_TRUE(identified);
        EXPECT_EQ(network.m_gatewayMac, L"direct");
        return;
    }
    // Not direct: the gateway's entry in the ARP cache decides.
    ULONG arpSize = 0;
    // Stays empty if the ARP table cannot be read or has no fitting entry, and then identification
    // must have failed.
    std::wstring expectedGatewayMac;
    if (GetIpNetTable(nullptr, &arpSize, FALSE) == ERROR_INSUFFICIENT_BUFFER) {
        std::unique_ptr<unsigned char[]> arpBuffer(new unsigned char[arpSize]);
        auto* arp = reinterpret_cast<PMIB_IPNETTABLE>(arpBuffer.get());
        // The first entry with the interface's index, a 6-byte address and the gateway's IP is
        // taken, and the loop ends once the text is filled.
        if (GetIpNetTable(arp, &arpSize, FALSE) == NO_ERROR)
            for (DWORD i = 0; i < arp->dwNumEntries && expectedGatewayMac.empty(); ++i)
                if (arp->table[i].dwIndex == route.m_interfaceIndex && arp->table[i].dwPhysAddrLen == 6 &&
                    InetAddressToString(arp->table[i].dwAddr) == route.m_gateway)
                    expectedGatewayMac = MACAddress::hashMacBytes(arp->table[i].bPhysAddr);
    }
    EXPECT_EQ(identified, !expectedGatewayMac.empty());
    if (identified) {
        EXPECT_EQ(network.m_gatewayMac, expectedGatewayMac);
    }
}

}  // namespace
