// A stand-in for the system's network tables, WLAN client and Network List Manager: each part
// answers from the system until a test gives it rows or a result of its own. Constructing one
// puts it in use; destroying it restores the system's.
#pragma once

#include "FakeNetworkList.h"
#include "network/NetworkPlatform.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

struct AdapterEntry {
    DWORD index;
    std::string ip;
    UINT macLength = 6;
};

class FakeNetworkPlatform : public network::SystemNetworkPlatform {
public:
    FakeNetworkPlatform() : m_previous(network::ReplaceNetworkPlatform(this)) {}
    ~FakeNetworkPlatform() { network::ReplaceNetworkPlatform(m_previous); }
    FakeNetworkPlatform(const FakeNetworkPlatform&) = delete;
    FakeNetworkPlatform& operator=(const FakeNetworkPlatform&) = delete;

    // Table rows; unset: the system's table.
    std::optional<std::vector<MIB_IPFORWARDROW>> routes;
    std::optional<std::vector<MIB_IPNETROW>> arpRows;
    std::optional<std::vector<AdapterEntry>> adapters;
    std::optional<std::vector<MIB_IF_ROW2>> interfaces;
    // Answers of the size query and of the read; unset: what the rows give.
    std::optional<DWORD> sizeAnswer, readAnswer;
    // The WLAN client: unset answers as the system does. `wifi` is the current connection.
    std::optional<DWORD> wlanOpenAnswer;
    std::optional<WLAN_CONNECTION_ATTRIBUTES> wifi;
    std::wstring wifiInterfaceGuid;  // the interface the connection belongs to
    int wlanHandlesOpen = 0, wlanMemoryOut = 0;
    // The Network List Manager; null: the system's.
    network::ComPtr<FakeNetworkList> networkList;
    HRESULT createAnswer = S_OK;

    DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL sort) override
    {
        if (!routes)
            return SystemNetworkPlatform::GetIpForwardTable(table, size, sort);
        return Serve<MIB_IPFORWARDTABLE>(*routes, table, size);
    }
    DWORD GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL sort) override
    {
        if (!arpRows)
            return SystemNetworkPlatform::GetIpNetTable(table, size, sort);
        return Serve<MIB_IPNETTABLE>(*arpRows, table, size);
    }
    ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) override
    {
        if (!adapters)
            return SystemNetworkPlatform::GetAdaptersInfo(info, size);
        const ULONG needed = static_cast<ULONG>(sizeof(IP_ADAPTER_INFO) * std::max<std::size_t>(adapters->size(), 1));
        if (!info || *size < needed) {
            *size = needed;
            return sizeAnswer.value_or(ERROR_BUFFER_OVERFLOW);
        }
        if (readAnswer)
            return *readAnswer;
        std::memset(info, 0, needed);
        for (std::size_t i = 0; i < adapters->size(); ++i) {
            IP_ADAPTER_INFO& a = info[i];
            a.Index = (*adapters)[i].index;
            a.AddressLength = (*adapters)[i].macLength;
            strncpy(a.IpAddressList.IpAddress.String, (*adapters)[i].ip.c_str(), 15);
            a.Next = i + 1 < adapters->size() ? &info[i + 1] : nullptr;
        }
        return NO_ERROR;
    }
    DWORD GetIfEntry2(PMIB_IF_ROW2 row) override
    {
        if (!interfaces)
            return SystemNetworkPlatform::GetIfEntry2(row);
        for (const MIB_IF_ROW2& r : *interfaces) {
            if (r.InterfaceIndex == row->InterfaceIndex) {
                *row = r;
                return NO_ERROR;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    }
    DWORD WlanOpenHandle(DWORD version, PDWORD negotiated, PHANDLE handle) override
    {
        if (!wlanOpenAnswer && !wifi)
            return SystemNetworkPlatform::WlanOpenHandle(version, negotiated, handle);
        if (wlanOpenAnswer && *wlanOpenAnswer != ERROR_SUCCESS)
            return *wlanOpenAnswer;
        *negotiated = 2;
        *handle = reinterpret_cast<HANDLE>(0x5151);
        ++wlanHandlesOpen;
        return ERROR_SUCCESS;
    }
    DWORD WlanQueryInterface(HANDLE handle, const GUID* guid, WLAN_INTF_OPCODE op, PDWORD size, PVOID* data) override
    {
        if (handle != reinterpret_cast<HANDLE>(0x5151))
            return SystemNetworkPlatform::WlanQueryInterface(handle, guid, op, size, data);
        GUID wanted = {};
        if (!wifi || op != wlan_intf_opcode_current_connection ||
            FAILED(CLSIDFromString(wifiInterfaceGuid.c_str(), &wanted)) || !IsEqualGUID(wanted, *guid))
            return ERROR_NOT_FOUND;
        auto* copy = new WLAN_CONNECTION_ATTRIBUTES(*wifi);
        *size = sizeof(*copy);
        *data = copy;
        ++wlanMemoryOut;
        return ERROR_SUCCESS;
    }
    void WlanFreeMemory(PVOID memory) override
    {
        if (wifi && memory) {
            delete static_cast<WLAN_CONNECTION_ATTRIBUTES*>(memory);
            --wlanMemoryOut;
            return;
        }
        SystemNetworkPlatform::WlanFreeMemory(memory);
    }
    DWORD WlanCloseHandle(HANDLE handle) override
    {
        if (handle != reinterpret_cast<HANDLE>(0x5151))
            return SystemNetworkPlatform::WlanCloseHandle(handle);
        --wlanHandlesOpen;
        return ERROR_SUCCESS;
    }
    HRESULT CreateNetworkListManager(INetworkListManager** manager) override
    {
        if (FAILED(createAnswer)) {
            *manager = nullptr;
            return createAnswer;
        }
        if (!networkList)
            return SystemNetworkPlatform::CreateNetworkListManager(manager);
        networkList->AddRef();
        *manager = networkList.Get();
        return S_OK;
    }

    // A fresh fake list in use from now on.
    FakeNetworkList& UseFakeNetworkList()
    {
        networkList = network::ComPtr<FakeNetworkList>::Adopt(new FakeNetworkList());
        return *networkList.Get();
    }

private:
    // The two-call protocol of the IP Helper tables over fixed rows.
    template <class Table, class Row>
    DWORD Serve(const std::vector<Row>& rows, Table* table, PULONG size)
    {
        const ULONG needed = static_cast<ULONG>(offsetof(Table, table) + sizeof(Row) * std::max<std::size_t>(rows.size(), 1));
        if (!table || *size < needed) {
            *size = needed;
            return sizeAnswer.value_or(ERROR_INSUFFICIENT_BUFFER);
        }
        if (readAnswer)
            return *readAnswer;
        table->dwNumEntries = static_cast<DWORD>(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            table->table[i] = rows[i];
        return NO_ERROR;
    }

    network::ITvNetworkPlatform* m_previous;
};

// Every way the platform can refuse a wait for connectivity: no Network List Manager, no
// connection points, no connectivity events, the subscription refused.
struct BrokenWait {
    const char* what;
    void (*apply)(FakeNetworkPlatform& platform, FakeNetworkList& list);
};
inline constexpr BrokenWait kBrokenWaits[] = {
    {"no Network List Manager", [](FakeNetworkPlatform& platform, FakeNetworkList&) { platform.createAnswer = REGDB_E_CLASSNOTREG; }},
    {"no connection points", [](FakeNetworkPlatform&, FakeNetworkList& list) { list.RemoveContainer(); }},
    {"no connectivity events", [](FakeNetworkPlatform&, FakeNetworkList& list) { list.RemoveConnectionPoints(); }},
    {"Advise refused",
     [](FakeNetworkPlatform&, FakeNetworkList& list) { list.ListEventsPoint().SetAdviseResult(E_ACCESSDENIED); }},
};

}  // namespace fakes
