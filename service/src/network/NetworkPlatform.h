// The system services the network code reads: the IPv4 routing, adapter, interface and ARP
// tables, the WLAN client and the Network List Manager. Production always uses the system's
// own calls; tests may put a stand-in in front of them for what Wine does not provide (events,
// Wi-Fi, chosen table rows).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netlistmgr.h>
#include <wlanapi.h>

namespace network {

class ITvNetworkPlatform {
public:
    virtual DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL sort) = 0;
    virtual ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) = 0;
    virtual DWORD GetIfEntry2(PMIB_IF_ROW2 row) = 0;
    virtual DWORD GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL sort) = 0;

    virtual DWORD WlanOpenHandle(DWORD clientVersion, PDWORD negotiatedVersion, PHANDLE handle) = 0;
    virtual DWORD WlanQueryInterface(HANDLE handle, const GUID* interfaceGuid, WLAN_INTF_OPCODE opCode,
                                     PDWORD dataSize, PVOID* data) = 0;
    virtual void WlanFreeMemory(PVOID memory) = 0;
    virtual DWORD WlanCloseHandle(HANDLE handle) = 0;

    // A new Network List Manager object (all server contexts) into `manager`.
    virtual HRESULT CreateNetworkListManager(INetworkListManager** manager) = 0;

protected:
    ~ITvNetworkPlatform() = default;
};

// The system's calls, unchanged.
class SystemNetworkPlatform : public ITvNetworkPlatform {
public:
    DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL sort) override;
    ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) override;
    DWORD GetIfEntry2(PMIB_IF_ROW2 row) override;
    DWORD GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL sort) override;
    DWORD WlanOpenHandle(DWORD clientVersion, PDWORD negotiatedVersion, PHANDLE handle) override;
    DWORD WlanQueryInterface(HANDLE handle, const GUID* interfaceGuid, WLAN_INTF_OPCODE opCode, PDWORD dataSize,
                             PVOID* data) override;
    void WlanFreeMemory(PVOID memory) override;
    DWORD WlanCloseHandle(HANDLE handle) override;
    HRESULT CreateNetworkListManager(INetworkListManager** manager) override;

protected:
    ~SystemNetworkPlatform() = default;
};

// The platform in use: the system's unless a test replaced it.
ITvNetworkPlatform& CurrentNetworkPlatform();

// Test hook: makes `platform` (null: the system's) the one in use and returns the previous one.
// Call it only while no network operation runs; the replacement must outlive its use.
ITvNetworkPlatform* ReplaceNetworkPlatform(ITvNetworkPlatform* platform);

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
inline constexpr GUID kClsidNetworkListManager = {
    0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

}  // namespace network
