/*
 * Works out which network the machine uses. The default IPv4 route gives a gateway and an
 * interface index, the index leads to the interface's address and kind, and the kind decides what
 * else is looked up. Wi-Fi adds the SSID and access point from the WLAN client, and each kind but
 * direct needs the gateway's ARP entry. The route has to be found first, because getNetworkId
 * reads its index and gateway.
 */
#include "network/TvNetworkUtil.h"

#include "network/ARPTable.h"
#include "network/MacHashGuard.h"
#include "network/NetworkPlatform.h"
#include "util/NetworkText.h"

#include <algorithm>
#include <memory>

namespace {

// These values must match the numbering of ActiveNetwork::m_connectionType, where GetNetworkId
// tests for 4.
constexpr int kWifi = 1;
constexpr int kLan = 2;
constexpr int kDirect = 4;
constexpr int kVirtualLan = 5;
constexpr int kVirtualWifi = 6;

// Gives the braced text form, which getWifiDetails later turns back into a GUID with
// CLSIDFromString.
std::wstring GuidText(const GUID& guid)
{
    wchar_t text[40] = {};
    return StringFromGUID2(guid, text, 40) ? text : L"";
}

// The physical medium decides first. When it is unspecified, the media type tells the virtual
// kinds apart: unspecified with 802.3 gives 5, with native 802.11 gives 6. Anything left over
// counts as direct and so needs no ARP entry.
int ConnectionType(const MIB_IF_ROW2& row)
{
    if (row.PhysicalMediumType == NdisPhysicalMediumNative802_11)
        return kWifi;
    if (row.PhysicalMediumType == NdisPhysicalMedium802_3)
        return kLan;
    if (row.PhysicalMediumType == NdisPhysicalMediumUnspecified && row.MediaType == NdisMedium802_3)
        return kVirtualLan;
    if (row.PhysicalMediumType == NdisPhysicalMediumUnspecified && row.MediaType == NdisMediumNative802_11)
        return kVirtualWifi;
    return kDirect;
}

// Closes a WLAN client handle through the platform that opened it.
class WlanClient {
public:
    explicit WlanClient(network::ITvNetworkPlatform& platform) : m_platform(platform) {}
    WlanClient(const WlanClient&) = delete;
    WlanClient& operator=(const WlanClient&) = delete;
    ~WlanClient()
    {
        // A failed open leaves the handle null, so nothing is closed; otherwise the thread's last
        // error survives the close.
        if (m_handle) {
            const DWORD error = GetLastError();
            m_platform.WlanCloseHandle(m_handle);
            SetLastError(error);
        }
    }
    HANDLE* Put() { return &m_handle; }
    HANDLE Get() const { return m_handle; }

private:
    network::ITvNetworkPlatform& m_platform;
    HANDLE m_handle = nullptr;
};

// Memory the WLAN client handed out, freed through the same platform.
class WlanMemory {
public:
    explicit WlanMemory(network::ITvNetworkPlatform& platform) : m_platform(platform) {}
    WlanMemory(const WlanMemory&) = delete;
    WlanMemory& operator=(const WlanMemory&) = delete;
    ~WlanMemory()
    {
        if (m_memory)
            m_platform.WlanFreeMemory(m_memory);
    }
    PVOID* Put() { return &m_memory; }
    PVOID Get() const { return m_memory; }

private:
    network::ITvNetworkPlatform& m_platform;
    PVOID m_memory = nullptr;
};

}  // namespace

bool TvNetworkUtil::getActiveNetworkPlusRoute(ActiveNetwork& network, DefaultRoute& route)
{
    if (!getDefaultRoute(route)) {
        QELLOG_ERROR(L"TvNetworkUtil::getActiveNetworkPlusRoute", L"TvNetworkUtil::getActiveNetwork:getDefaultRoute failed");
        return false;
    }
    // The route is passed on to be completed: getNetworkId also fills in its interface hardware
    // address.
    return getNetworkId(route, network);
}

// Picks one row of the IPv4 forwarding table as the default route and fills in the gateway,
// interface, type and interface address. Until a row is chosen, the caller's route is left
// untouched.
bool TvNetworkUtil::getDefaultRoute(DefaultRoute& route)
{
    constexpr wchar_t kMethod[] = L"TvNetworkUtil::getDefaultRoute";
    network::ITvNetworkPlatform& platform = network::CurrentNetworkPlatform();
    ULONG size = 0;
    DWORD result = platform.GetIpForwardTable(nullptr, &size, FALSE);
    if (result != ERROR_INSUFFICIENT_BUFFER) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getDefaultRoute:GetIpForwardTable not returning insufficent buffer error=%d ",
                     result);
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.get());
    // If the table outgrew the buffer since the size was read, this call fails and the method
    // returns false without a retry.
    result = platform.GetIpForwardTable(table, &size, FALSE);
    if (result != NO_ERROR) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getDefaultRoute:GetIpForwardTable with memory returned error =%d", result);
        return false;
    }

    // Points into the buffer, so it must not be used after the buffer is gone.
    const MIB_IPFORWARDROW* chosen = nullptr;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        if (InetAddressToString(row.dwForwardDest) != L"0.0.0.0")
            continue;
        // The lowest metric wins: for 25, 10 and 50 the choice moves from 25 to 10 and stays
        // there. On equal metrics the later row wins, and a chosen row of metric 0 gives way to a
        // later default route.
        const bool keepChosen =
            chosen && chosen->dwForwardMetric1 != 0 && chosen->dwForwardMetric1 < row.dwForwardMetric1;
        if (!keepChosen)
            chosen = &row;
    }
    if (!chosen) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getDefaultRoute:No route found");
        return false;
    }

    route.m_gateway = InetAddressToString(chosen->dwForwardNextHop);
    route.m_interfaceIndex = chosen->dwForwardIfIndex;
    route.m_routeType = chosen->dwForwardType;
    // The result is ignored on purpose of the return value: a route without a known interface
    // address still counts as found, with that address empty.
    getIpAddress(route.m_interfaceIndex, route.m_interfaceAddress);
    QELLOG_INFO(kMethod, L"TvNetworkUtil::getDefaultRoute:%s ifindex=%d route=%d ip=%s", route.m_gateway.c_str(),
                route.m_interfaceIndex, route.m_routeType, route.m_interfaceAddress.c_str());
    return true;
}

bool TvNetworkUtil::getIpAddress(std::uint32_t interfaceIndex, std::wstring& address)
{
    constexpr wchar_t kMethod[] = L"TvNetworkUtil::getIpAddress";
    network::ITvNetworkPlatform& platform = network::CurrentNetworkPlatform();
    address.clear();
    ULONG size = 0;
    // This function reports a missing buffer with ERROR_BUFFER_OVERFLOW, unlike the table calls,
    // which use ERROR_INSUFFICIENT_BUFFER.
    if (platform.GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) {
        QELLOG_WARN(kMethod, L"Failed to create Adapter data item");
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    auto* adapters = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get());
    const ULONG result = platform.GetAdaptersInfo(adapters, &size);
    if (result != NO_ERROR) {
        QELLOG_WARN(kMethod, L"Failed to get adapters info %d", result);
        return false;
    }
    for (const IP_ADAPTER_INFO* adapter = adapters; adapter; adapter = adapter->Next) {
        if (adapter->Index != interfaceIndex)
            continue;
        const char* ip = adapter->IpAddressList.IpAddress.String;
        // The length is bounded by the fixed array, so the read stays inside it even without a
        // terminator. Only the adapter's first address is used.
        const std::size_t length = strnlen(ip, sizeof(adapter->IpAddressList.IpAddress.String));
        address = stringutils::BytesToWide(reinterpret_cast<const unsigned char*>(ip), length);
        if (adapter->AddressLength == 0)
            QELLOG_WARN(kMethod, L"mac address length zero for %d", interfaceIndex);
        break;
    }
    return !address.empty();
}

// Describes the route's interface and its network. The kind, gateway and any Wi-Fi details are
// already stored when the closing ARP lookup fails, so false can come with a partly filled
// network.
bool TvNetworkUtil::getNetworkId(DefaultRoute& route, ActiveNetwork& network)
{
    constexpr wchar_t kMethod[] = L"TvNetworkUtil::getNetworkId";
    // Zeroing leaves the interface LUID unset, so GetIfEntry2 finds the row by the index alone.
    MIB_IF_ROW2 row = {};
    row.InterfaceIndex = route.m_interfaceIndex;
    const DWORD result = network::CurrentNetworkPlatform().GetIfEntry2(&row);
    if (result != NO_ERROR) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getNetworkId:GetIfEntry failed with error=%d ", result);
        return false;
    }
    const std::wstring interfaceGuid = GuidText(row.InterfaceGuid);
    QELLOG_INFO(kMethod, L"TvNetworkUtil::getNetworkId:interfaceGuid=%s", interfaceGuid.c_str());

    // An interface without a hardware address is accepted, but one whose address cannot be turned
    // into a digest ends the lookup.
    if (row.PhysicalAddressLength != 0) {
        route.m_interfaceMac = network::HashMacBytesOrEmpty(row.PhysicalAddress, kMethod);
        if (route.m_interfaceMac.empty()) {
            QELLOG_ERROR(kMethod, L"mac address empty for if index %d . so exiting", route.m_interfaceIndex);
            return false;
        }
    }

    const int type = ConnectionType(row);
    if (type == kDirect) {
        network.m_gatewayMac = L"direct";
        if (route.m_interfaceMac.empty())
            route.m_interfaceMac = L"direct";
        QELLOG_INFO(kMethod, L"For DIRECT network connections , gateway is DIRECT");
    }
    QELLOG_INFO(kMethod, L"TvNetworkUtil::getNetworkId:route type=%s", NetworkTypeToString(type).c_str());
    network.m_connectionType = type;
    network.m_gateway = route.m_gateway;

    // The result is not checked, so missing Wi-Fi details do not fail the call; the ARP lookup
    // below decides. Virtual Wi-Fi is not queried.
    if (type == kWifi)
        getWifiDetails(interfaceGuid, network.m_ssid, network.m_routerMac);

    if (type != kDirect)
        return ARPTable::getMACAddress(route.m_gateway, route.m_interfaceIndex, network.m_gatewayMac);
    QELLOG_INFO(kMethod, L"TvNetworkUtil::getNetworkId:direct route .so no gateway check");
    return true;
}

// Reads the current connection of one WLAN interface and stores digests of its SSID and access
// point address.
bool TvNetworkUtil::getWifiDetails(const std::wstring& interfaceGuid, std::wstring& ssid, std::wstring& routerMac)
{
    constexpr wchar_t kMethod[] = L"TvNetworkUtil::getWifiDetails";
    network::ITvNetworkPlatform& platform = network::CurrentNetworkPlatform();
    ssid.clear();
    WlanClient client(platform);
    DWORD negotiated = 0;
    DWORD result = platform.WlanOpenHandle(2, &negotiated, client.Put());
    if (result != ERROR_SUCCESS) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getWifiDetails:WlanOpenHandle failed %d", result);
        return false;
    }
    GUID guid = {};
    if (FAILED(CLSIDFromString(interfaceGuid.c_str(), &guid))) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getWifiDetails:CLSIDFromString failed for %s", interfaceGuid.c_str());
        return false;
    }
    // Declared after the client, so the memory is freed before the handle is closed.
    WlanMemory memory(platform);
    DWORD size = 0;
    result = platform.WlanQueryInterface(client.Get(), &guid, wlan_intf_opcode_current_connection, &size, memory.Put());
    if (result != ERROR_SUCCESS || !memory.Get()) {
        QELLOG_ERROR(kMethod, L"TvNetworkUtil::getWifiDetails:WlanQueryInterface failed %d", result);
        return false;
    }

    const auto* attributes = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(memory.Get());
    const DOT11_SSID& dot11Ssid = attributes->wlanAssociationAttributes.dot11Ssid;
    // An SSID is counted bytes without a terminator. The cap keeps the read inside the 32-byte
    // array: a reported length of 40 would be read as 32.
    const ULONG ssidLength = std::min<ULONG>(dot11Ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
    ssid = network::Sha256HexOrEmpty(stringutils::BytesToWide(dot11Ssid.ucSSID, ssidLength), kMethod);
    routerMac = network::HashMacBytesOrEmpty(attributes->wlanAssociationAttributes.dot11Bssid, kMethod);
    QELLOG_INFO(kMethod, L"TvNetworkUtil::getWifiDetails:got ssid  %s and router mac %s", ssid.c_str(),
                routerMac.c_str());
    // Only the access point's digest decides success; the SSID may be empty even when this returns
    // true.
    return !routerMac.empty();
}
