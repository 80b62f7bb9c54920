// The network data provider: the IPv4 address and the anonymised MAC address of each adapter, the
// connection type of each physical or virtual interface, and the carrier items the service does
// not collect.
#pragma once

#include "FT/DataProvider.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <map>

namespace DAClient {

// The IP Helper calls the provider makes. Production uses the system's; tests hand in adapter
// lists and interface tables of their own to show which rows count.
struct NetworkTableSource {
    std::function<ULONG(PIP_ADAPTER_INFO, PULONG)> getAdaptersInfo;
    std::function<DWORD(PMIB_IF_TABLE2*)> getIfTable2;
    std::function<void(PVOID)> freeMibTable;

    static NetworkTableSource System();
};

class CNetworkDataProvider final : public CDataProvider {
public:
    // MAC key -> IPv4 address text, and MAC key -> connection-type text; both ordered by key.
    using AddressMap = std::map<std::wstring, std::wstring>;
    using TypeMap = std::map<std::wstring, std::wstring>;

    CNetworkDataProvider();
    explicit CNetworkDataProvider(NetworkTableSource source);

    std::uint32_t GetSerializedData(ItemList& out) override;

    // "ip_address", "mac_address_v2" and "mac_types"; always 0, with or without an item.
    std::uint32_t CollectAdaptersInfo(TSafePtr<IDataItem>& item);
    // "mcc_mnc" and "os_telco", both "NA"; 1 only when the item cannot be created.
    std::uint32_t CollectCarrierInfo(TSafePtr<IDataItem>& item);

    // The IPv4 address of every adapter with a valid address: 0 or a Win32 error code.
    DWORD PerformGetAdaptersInfo(AddressMap& addresses);
    // The connection type of every physical or virtual interface; interfaces without an address
    // get "0.0.0.0". Always 0.
    DWORD PerformGetIfTable2(AddressMap& addresses, TypeMap& types);

private:
    NetworkTableSource m_source;
};

// Warn "<text>. hr = <code in hex>. OSErr = <last error>", the text formatted printf-style.
void _Log(HRESULT code, const wchar_t* format, ...);
// Warn "<message>. __daRes = <code>. OSErr = <last error>".
void _CatchException(std::int32_t code, const wchar_t* message);

}  // namespace DAClient
