// The network data provider: which adapters and interfaces count, the address, MAC and
// connection-type items built from them (as the silent enrollment reads them), and the carrier items.
#include "FT/BasicPolicy.h"
#include "FT/NetworkDataProvider.h"
#include "base/JsonUtils.h"
#include "support/LogCapture.h"
#include "util/MACAddress.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace DAClient {
namespace {

using Mac = std::array<unsigned char, 6>;

// One scripted adapter row. The six bytes of mac are copied whatever length says, so a row with
// length 0 still carries a non-zero address and only AddressLength marks it as unusable. ip goes
// into a 16-character field, so it has to be a dotted IPv4 text of at most 15 characters.
struct Adapter {
    Mac mac;
    const char* ip;
    UINT length = 6;
};

// One scripted interface row. The tests fill it by position, as in {kTunnel, 14, 0, 6,
// TUNNEL_TYPE_TEREDO}, so reordering the fields would silently change what the rows mean. The
// defaults describe a plain interface with a six-byte address.
struct Interface {
    Mac mac;
    int physicalMedium;
    int media = 0;
    ULONG length = 6;
    int tunnel = TUNNEL_TYPE_NONE;
    bool filter = false;
};

// An adapter list and an interface table as the IP Helper would hand them out; either call can be
// made to fail.
struct ScriptedTables {
    std::vector<Adapter> adapters;
    std::vector<Interface> interfaces;
    // Returned only once the caller brings a large enough buffer. The size probe before it still
    // succeeds, and an empty adapter list never gets this far.
    ULONG adaptersResult = NO_ERROR;
    DWORD tableResult = NO_ERROR;
    // Counts calls of the free callback, so a test can tell a table released once from one that
    // was never handed out.
    int tablesFreed = 0;

    // Builds the three callbacks a provider reads its tables through. They capture this, so the
    // object must stay in place and outlive the provider that holds them.
    NetworkTableSource Source() {
        return {[this](PIP_ADAPTER_INFO info, PULONG size) -> ULONG {
                    const ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
                    // An empty list fails at once and leaves the size untouched, so the caller
                    // never learns a buffer size to allocate.
                    if (adapters.empty()) return ERROR_NO_DATA;
                    // The two-call protocol of GetAdaptersInfo: a missing or short buffer gets the
                    // needed size and ERROR_BUFFER_OVERFLOW, and the caller comes back with a
                    // buffer of that size.
                    if (!info || *size < needed) {
                        *size = needed;
                        return ERROR_BUFFER_OVERFLOW;
                    }
                    if (adaptersResult != NO_ERROR) return adaptersResult;
                    // Fields the script does not set must read as zero or empty, since the
                    // caller's buffer may hold anything.
                    std::memset(info, 0, needed);
                    for (std::size_t i = 0; i < adapters.size(); ++i) {
                        info[i].AddressLength = adapters[i].length;
                        std::memcpy(info[i].Address, adapters[i].mac.data(), 6);
                        std::strcpy(info[i].IpAddressList.IpAddress.String, adapters[i].ip);
                        // The links point into the caller's own buffer, and the last row ends the
                        // list with null.
                        info[i].Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
                    }
                    return NO_ERROR;
                },
                [this](PMIB_IF_TABLE2* table) -> DWORD {
                    // A scripted failure returns before anything is allocated, so there is no
                    // table for the caller to free.
                    if (tableResult != NO_ERROR) return tableResult;
                    // MIB_IF_TABLE2 already contains one row, so this leaves room for one more
                    // than NumEntries and also covers an empty list.
                    const std::size_t bytes = sizeof(MIB_IF_TABLE2) + interfaces.size() * sizeof(MIB_IF_ROW2);
                    // Zeroed memory keeps the unset row fields and flags at 0. The block belongs
                    // to the caller until it comes back through the third callback, which releases
                    // it with the matching free.
                    auto* t = static_cast<PMIB_IF_TABLE2>(std::calloc(1, bytes));
                    t->NumEntries = static_cast<ULONG>(interfaces.size());
                    for (std::size_t i = 0; i < interfaces.size(); ++i) {
                        MIB_IF_ROW2& row = t->Table[i];
                        row.PhysicalAddressLength = interfaces[i].length;
                        std::memcpy(row.PhysicalAddress, interfaces[i].mac.data(), 6);
                        row.PhysicalMediumType = static_cast<NDIS_PHYSICAL_MEDIUM>(interfaces[i].physicalMedium);
                        row.MediaType = static_cast<NDIS_MEDIUM>(interfaces[i].media);
                        row.TunnelType = static_cast<TUNNEL_TYPE>(interfaces[i].tunnel);
                        row.InterfaceAndOperStatusFlags.FilterInterface = interfaces[i].filter;
                    }
                    *table = t;
                    return NO_ERROR;
                },
                [this](PVOID table) {
                    ++tablesFreed;
                    std::free(table);
                }};
    }
};

// Runs a provider under a policy made of the given names and returns its items by name. The status
// is written only when the caller passes a place for it.
std::map<std::wstring, std::wstring> Collect(TSafePtr<IDataProvider> provider, NameList names,
                                             std::uint32_t* status = nullptr) {
    provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(std::move(names))));
    ItemList out;
    const std::uint32_t result = provider->GetSerializedData(out);
    if (status) *status = result;
    std::map<std::wstring, std::wstring> items;
    for (const auto& [name, value] : out) {
        // A map would hide a name delivered twice, so the check comes before the value is stored.
        // Copying wide characters into a narrow string is enough here because the item names are
        // ASCII.
        EXPECT_EQ(items.count(name), 0u) << "twice: " << std::string(name.begin(), name.end());
        items[name] = value;
    }
    return items;
}

// The expected keys come from the hashing function itself, so the tests check which addresses are
// kept and how they are paired, not the hash.
std::wstring Key(const Mac& mac) { return MACAddress::hashMacBytes(mac.data()); }

// TheMachinesAdapters compares the item count with the size of this list, so a name the provider
// does not serve would fail there.
const NameList kAllNames = {L"ip_address", L"mac_address_v2", L"mac_types", L"mcc_mnc", L"os_telco"};

// Each address has its own first and last byte, so a mix-up between two rows shows in the keys.
const Mac kWifi = {0x10, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kBluetooth = {0x20, 0x00, 0x00, 0x00, 0x00, 0x02};
const Mac kLan = {0x30, 0x00, 0x00, 0x00, 0x00, 0x03};
const Mac kVirtualLan = {0x40, 0x00, 0x00, 0x00, 0x00, 0x04};
const Mac kVirtualWifi = {0x50, 0x00, 0x00, 0x00, 0x00, 0x05};
const Mac kUnknownMedia = {0x60, 0x00, 0x00, 0x00, 0x00, 0x06};
const Mac kTunnel = {0x70, 0x00, 0x00, 0x00, 0x00, 0x07};
const Mac kFilter = {0x80, 0x00, 0x00, 0x00, 0x00, 0x08};
const Mac kOtherMedium = {0x90, 0x00, 0x00, 0x00, 0x00, 0x09};
const Mac kNoLength = {0xA0, 0x00, 0x00, 0x00, 0x00, 0x0A};
// This address and kBroadcast have the full six-byte length, so they can be turned down only for
// their value, while kNoLength is turned down for its length.
const Mac kZero = {0, 0, 0, 0, 0, 0};
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(NetworkDataProvider, AdaptersAndInterfacesMakeTheThreeItems) {
    ScriptedTables tables;
    // The last three rows must leave no trace. Each has an IP of its own (.99, .98, .97), so a row
    // let through by mistake would show up in ip_address.
    tables.adapters = {{kWifi, "10.0.0.5"},
                       {kLan, "10.0.0.9"},
                       {kLan, "10.0.0.7"},  // the later adapter with the same key wins
                       {kNoLength, "10.0.0.99", 0},
                       {kZero, "10.0.0.98"},
                       {kBroadcast, "10.0.0.97"}};
    // A physical medium of 9, 10 or 14 settles the type. With 0 the media type decides: 0 gives
    // virtuallan, 16 gives virtualwifi and 5 gives none. kTunnel and kFilter use 14 just as kLan
    // does, so only the tunnel type or the filter flag can be what keeps them out.
    tables.interfaces = {{kWifi, 9},
                         {kBluetooth, 10},
                         {kLan, 14},
                         {kVirtualLan, 0, 0},
                         {kVirtualWifi, 0, 16},
                         {kUnknownMedia, 0, 5},
                         {kOtherMedium, 12},
                         {kTunnel, 14, 0, 6, TUNNEL_TYPE_TEREDO},
                         {kFilter, 14, 0, 6, TUNNEL_TYPE_NONE, true},
                         {kNoLength, 14, 0, 0},
                         {kZero, 14},
                         {kBroadcast, 9}};
    qeltest::LogCapture log;
    TSafePtr<IDataProvider> provider(new CNetworkDataProvider(tables.Source()));
    EXPECT_STREQ(provider->GetName(), L"_eDataCollectionItem::Network");
    const auto items = Collect(provider, kAllNames);
    // The provider has to give the interface table back exactly once.
    EXPECT_EQ(tables.tablesFreed, 1);

    // Addresses of every counted adapter or interface, in key order; interfaces without one
    // stand as 0.0.0.0.
    const std::map<std::wstring, std::wstring> addresses = {
        {Key(kWifi), L"10.0.0.5"},          {Key(kBluetooth), L"0.0.0.0"},    {Key(kLan), L"10.0.0.7"},
        {Key(kVirtualLan), L"0.0.0.0"},     {Key(kVirtualWifi), L"0.0.0.0"},  {Key(kUnknownMedia), L"0.0.0.0"},
        {Key(kOtherMedium), L"0.0.0.0"}};
    // The map iterates in key order, the order the item must have. Every entry is followed by a
    // comma, the last one too, and equal addresses are not merged: the five interfaces without an
    // adapter give five times 0.0.0.0.
    std::wstring ipText;
    for (const auto& entry : addresses) ipText += entry.second + L",";
    EXPECT_EQ(items.at(L"ip_address"), ipText);

    // Only interfaces with a known connection type carry one.
    const std::map<std::wstring, std::wstring> types = {{Key(kWifi), L"wifi"},
                                                        {Key(kBluetooth), L"bluetooth"},
                                                        {Key(kLan), L"lan"},
                                                        {Key(kVirtualLan), L"virtuallan"},
                                                        {Key(kVirtualWifi), L"virtualwifi"}};
    // kUnknownMedia and kOtherMedium count for the address list above but are missing here, so the
    // two items can differ in length.
    std::wstring macText;
    for (const auto& [key, type] : types) macText += key + L"|" + type + L",";
    EXPECT_EQ(items.at(L"mac_address_v2"), macText);

    // What the silent enrollment reads: a JSON object of anonymised MAC to connection type.
    stringutils::StringMap parsed;
    ASSERT_TRUE(jsonutils::ParseToMap(items.at(L"mac_types"), parsed));
    EXPECT_EQ(parsed, types);
    EXPECT_EQ(parsed.at(Key(kBluetooth)), L"bluetooth");
    // The Bluetooth address in clear must not appear in any item, whatever its format.
    for (const auto& [name, value] : items) EXPECT_EQ(value.find(L"20-00-00-00-00-02"), std::wstring::npos);

    EXPECT_EQ(items.at(L"mcc_mnc"), L"NA");
    EXPECT_EQ(items.at(L"os_telco"), L"NA");

    EXPECT_TRUE(log.Contains("Started collecting Network Data"));
    EXPECT_TRUE(log.Contains("mac address is invalid.so not pushing the detail"));
    EXPECT_TRUE(log.Contains("Looks like invalid mac address 00-00-00-00-00-00"));
    EXPECT_TRUE(log.Contains("Looks like invalid mac address FF-FF-FF-FF-FF-FF"));
    EXPECT_TRUE(log.Contains("type is lan-virtual"));
    EXPECT_TRUE(log.Contains("type is wifi-virtual"));
    EXPECT_TRUE(log.Contains("type is unknown"));
}

// The tables are the same in every case, so only the policy can change the outcome. A policy that
// names nothing of this provider gives status 1 and no items.
TEST(NetworkDataProvider, PolicyChoosesTheItems) {
    struct Case {
        const char* name;
        NameList names;
        std::vector<std::wstring> items;
        std::uint32_t status;
        const char* logged;
    };
    const Case cases[] = {
        {"only mac_types", {L"mac_types"}, {L"mac_types"}, 0, "mcc_mnc,os_telco should not be collected "},
        {"only mcc_mnc", {L"mcc_mnc"}, {L"mcc_mnc"}, 0, "ip_address,mac_address_v2 should not be collected "},
        {"nothing of the provider", {L"oem_model"}, {}, 1, "ip_address,mac_address_v2 should not be collected "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTables tables;
        tables.adapters = {{kWifi, "10.0.0.5"}};
        tables.interfaces = {{kWifi, 9}};
        qeltest::LogCapture log;
        // 9 is neither of the expected results, so a status that was never written would be
        // noticed.
        std::uint32_t status = 9;
        const auto items =
            Collect(TSafePtr<IDataProvider>(new CNetworkDataProvider(tables.Source())), c.names, &status);
        EXPECT_EQ(status, c.status);
        // Equal counts together with each expected name being present prove that nothing extra was
        // delivered.
        ASSERT_EQ(items.size(), c.items.size());
        for (const auto& name : c.items) EXPECT_EQ(items.count(name), 1u);
        EXPECT_TRUE(log.Contains(c.logged));
    }
}

TEST(NetworkDataProvider, FailedTablesLeaveWhatTheOtherFound) {
    {
        SCOPED_TRACE("the adapter list cannot be read");
        ScriptedTables tables;
        tables.adapters = {{kWifi, "10.0.0.5"}};
        tables.interfaces = {{kWifi, 9}};
        // The provider gets the buffer size first and meets this error on the second call; it is
        // the 87 in the expected log line.
        tables.adaptersResult = ERROR_INVALID_PARAMETER;
        qeltest::LogCapture log;
        const auto items = Collect(TSafePtr<IDataProvider>(new CNetworkDataProvider(tables.Source())), kAllNames);
        EXPECT_EQ(items.at(L"ip_address"), L"0.0.0.0,");
        EXPECT_EQ(items.at(L"mac_address_v2"), Key(kWifi) + L"|wifi,");
        EXPECT_TRUE(log.Contains("GetAdaptersInfo failed. __daRes = 87"));
    }
    {
        SCOPED_TRACE("neither table can be read");
        ScriptedTables tables;  // no adapters: the size probe does not ask for a buffer
        tables.tableResult = ERROR_NOT_SUPPORTED;
        qeltest::LogCapture log;
        std::uint32_t status = 9;
        const auto items =
            Collect(TSafePtr<IDataProvider>(new CNetworkDataProvider(tables.Source())), kAllNames, &status);
        // Losing both tables is not a failure of the provider. The lists come out as empty texts,
        // and mac_types is still a JSON object that parses, with no members.
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(items.at(L"ip_address"), L"");
        EXPECT_EQ(items.at(L"mac_address_v2"), L"");
        stringutils::StringMap parsed;
        EXPECT_TRUE(jsonutils::ParseToMap(items.at(L"mac_types"), parsed));
        EXPECT_TRUE(parsed.empty());
        EXPECT_EQ(tables.tablesFreed, 0);
        EXPECT_TRUE(log.Contains("Failed to create Adapter data item"));
        EXPECT_TRUE(log.Contains("Failed to get iftable2 entries"));
    }
}

TEST(NetworkDataProvider, ThreadInAnotherApartmentStillCollects) {
    ScriptedTables tables;
    tables.interfaces = {{kBluetooth, 10}};
    qeltest::LogCapture log;
    std::map<std::wstring, std::wstring> items;
    // The apartment is chosen per thread, so a separate thread keeps this choice away from the
    // other tests. Once it is single-threaded, the provider's own CoInitializeEx is refused with
    // 80010106 (RPC_E_CHANGED_MODE), and collecting has to go on regardless.
    std::thread worker([&] {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        items = Collect(TSafePtr<IDataProvider>(new CNetworkDataProvider(tables.Source())), {L"mac_types"});
        // Only a successful CoInitializeEx may be balanced by CoUninitialize.
        if (SUCCEEDED(hr)) CoUninitialize();
    });
    // The worker writes items by reference, so they may be read only after the join.
    worker.join();
    EXPECT_TRUE(log.Contains("CoInitializeEx failed. hr = 80010106"));
    stringutils::StringMap parsed;
    ASSERT_TRUE(jsonutils::ParseToMap(items[L"mac_types"], parsed));
    EXPECT_EQ(parsed, (stringutils::StringMap{{Key(kBluetooth), L"bluetooth"}}));
}

// The machine's own adapters, as Wine's IP Helper reports them.
TEST(NetworkDataProvider, TheMachinesAdapters) {
    std::uint32_t status = 9;
    // Without a source the provider reads the real tables. Their content is unknown here, so the
    // checks below cover the form of the items and their agreement with each other.
    const auto items = Collect(TSafePtr<IDataProvider>(new CNetworkDataProvider()), kAllNames, &status);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(items.size(), kAllNames.size());
    const std::wstring& ips = items.at(L"ip_address");
    // The assertion has to stop the test on an empty text, because back() needs at least one
    // character.
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips.back(), L',');

    stringutils::StringMap parsed;
    ASSERT_TRUE(jsonutils::ParseToMap(items.at(L"mac_types"), parsed));
    ASSERT_FALSE(parsed.empty());
    std::wstring macText;
    // Rebuilds mac_address_v2 from the JSON pairs. This works because the parsed map iterates in
    // key order, the order in which the item lists its pairs.
    for (const auto& [key, type] : parsed) {
        EXPECT_EQ(key.size(), 9u + 64u);  // the maker prefix and a SHA-256, never the whole address
        EXPECT_FALSE(type.empty());
        macText += key + L"|" + type + L",";
    }
    EXPECT_EQ(items.at(L"mac_address_v2"), macText);
}

}  // namespace
}  // namespace DAClient
