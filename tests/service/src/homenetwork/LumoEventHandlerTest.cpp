// The home-network event handler: the records each kind of event writes through the cloud data
// SDK (and, once, into the real discovery store), the network cache behind the trust answer,
// malformed data, and the stop.
#include "HomeNetworkTestSupport.h"

#include "cdc/TvCDCObjectImpl.h"
#include "homenetwork/LumoEventHandler.h"
#include "service/src/cdc/CdcTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"
#include "support/LogCapture.h"
#include "util/MACAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

using namespace homenettest;

namespace {

// A fixed clock reading in seconds, so expected times can be computed exactly: kNow - 100 lies in
// the past and kNow + 500 in the future, whatever the real date is.
constexpr std::int64_t kNow = 1800000000;
// The raw form, as the product sends it. Records and the trust cache hold its hash, so
// expectations wrap it in Hash.
constexpr const wchar_t* kGateway = L"11-22-33-44-55-66";

// Uses the production hash instead of literal digests, so the tests check that the handler
// anonymises a MAC, not how the hash is computed.
std::wstring Hash(const std::wstring& mac) { return MACAddress::hashMac(mac); }

// The tests fill this by position, so the order of the fields matters: to give a host name, the
// gateway before it has to be spelled out although it has a default.
struct Node {
    std::wstring ip, mac;
    std::int32_t type = 0, os = 0;
    std::wstring second, third, gateway = kGateway, host, vendor, params;
    std::optional<std::uint32_t> lastSeen;
};

std::vector<VARIANT> NodeValues(const Node& n) {
    // An absent last-seen time shortens the array to 16 elements, so index 16 does not exist at
    // all, instead of existing as an empty value. Positions not set below stay VT_EMPTY.
    std::vector<VARIANT> v(n.lastSeen ? 17 : 16, Empty());
    v[0] = Text(n.ip.c_str());
    v[1] = Text(n.mac.c_str());
    v[2] = I4(n.type);
    v[3] = I4(n.os);
    v[4] = Text(n.second.c_str());
    v[5] = Text(n.third.c_str());
    // The gateway MAC at index 11 is what ties the device to its network: the tests expect its
    // hash as gatewayMac in every record written from a node.
    v[11] = Text(n.gateway.c_str());
    v[13] = Text(n.host.c_str());
    v[14] = Text(n.vendor.c_str());
    v[15] = Text(n.params.c_str());
    if (n.lastSeen) v[16] = UI4(*n.lastSeen);
    return v;
}

VARIANT NodeElement(const Node& n) {
    // The local Array gives up its SAFEARRAY to the returned VARIANT. The outer list then copies
    // that element and clears it, so nothing is left for the caller to free.
    Array item(NodeValues(n));
    return item.Element();
}

VARIANT NetworkElement(const wchar_t* ip, const wchar_t* gateway, bool trusted) {
    // The address is at index 0, the gateway MAC at 1 and the trust flag at 7. The flag at index 5
    // is fixed to true, so a handler that read it instead of index 7 would report an untrusted
    // network as trusted.
    Array item{Text(ip), Text(gateway), Empty(), Empty(), Empty(), Bool(true), Empty(), Bool(trusted), Bool(false)};
    return item.Element();
}

// The device class comes in as a ready VARIANT so that a test can pass a wrong type or an empty
// value; its ownership moves into the array. The time is placed at both 3 and 4, so these tests do
// not distinguish which of the two is read.
VARIANT BluetoothElement(const wchar_t* mac, VARIANT deviceClass, const wchar_t* name, std::uint32_t lastSeen,
                         bool local) {
    Array item{Text(mac), deviceClass, Text(name), UI4(lastSeen), UI4(lastSeen), Bool(local)};
    return item.Element();
}

class LumoEventHandlerTest : public ::testing::Test {
protected:
    LumoEventHandlerTest() {
        // Must happen before a test sends events, because the single-node events and the capping
        // of future times use this clock.
        handler.SetClockForTest([] { return kNow; });
    }
    std::vector<RecordingCdcSdk::Write> Writes() { return sdk.Writes(); }

    qeltest::LogCapture log;
    RecordingCdcSdk sdk;
    bool sdkAvailable = true;
    // Declared last, so it is destroyed before the SDK and the flag its lambda refers to. The
    // lambda reads sdkAvailable at each call, which lets a test take the SDK away between two
    // events.
    LumoEventHandler handler{[this] { return sdkAvailable ? TSafePtr<ITvCdcSdk>(&sdk) : TSafePtr<ITvCdcSdk>(); }};
};

}  // namespace

TEST_F(LumoEventHandlerTest, EveryNodeOfAListBecomesADeviceAndASighting) {
    const std::wstring localMac = L"AA-00-00-00-00-05";
    // The table of local adapters is keyed by hashed MAC. The last node below has this MAC, and
    // the match is what makes its device local.
    handler.SetLocalMacTypes({{Hash(localMac), L"wifi"}});
    // Five nodes, one for each path: complete, unknown codes with a future time, an all-zero MAC,
    // no last-seen time, and a local adapter. Because the third is skipped, writes[2] is the
    // fourth node and writes[3] the fifth.
    Array list{
        NodeElement({L"10.0.0.2", L"AA-00-00-00-00-01", 16, 1, L"", L"", kGateway, L"tv", L"vendor", L"1,3,6",
                     static_cast<std::uint32_t>(kNow - 100)}),
        NodeElement({L"10.0.0.3", L"AA-00-00-00-00-02", 14, 9, L"alias", L"", kGateway, L"", L"", L"",
                     static_cast<std::uint32_t>(kNow + 500)}),
        NodeElement({L"10.0.0.4", L"00-00-00-00-00-00", 2, 2, L"", L"", kGateway, L"", L"", L"", 5u}),
        NodeElement({L"10.0.0.5", L"AA-00-00-00-00-04", 3, 4, L"", L"", kGateway, L"phone", L"", L"", std::nullopt}),
        NodeElement({L"10.0.0.6", localMac, 1, 1, L"", L"", kGateway, L"me", L"", L"", static_cast<std::uint32_t>(kNow)}),
    };
    handler.OnEvent(142, list.Get());

    const auto writes = Writes();
    // Fatal on purpose: the checks below index writes 0 to 3 and would run off the end of a
    // shorter list.
    ASSERT_EQ(writes.size(), 4u) << "the all-zero MAC is skipped";
    const auto& first = writes[0];
    EXPECT_EQ(first.device.deviceType, L"MultiPurposeDevice");
    EXPECT_EQ(first.device.os, L"windows");
    EXPECT_EQ(first.device.hostName, L"tv");
    // Raw values are present only for texts the node really had. The second node has neither
    // vendor nor parameters, and its map is expected to be empty instead of holding empty strings.
    EXPECT_EQ(first.device.rawValues, (std::map<std::wstring, std::wstring>{{L"raw_dhcpparameteroptions", L"1,3,6"},
                                                                            {L"raw_dhcpvendorname", L"vendor"}}));
    ASSERT_EQ(first.device.macs.size(), 1u);
    EXPECT_EQ(first.device.macs[0].macAddress, Hash(L"AA-00-00-00-00-01"));
    EXPECT_EQ(first.device.macs[0].macType, L"wifi/lan");
    EXPECT_FALSE(first.device.isLocal);
    EXPECT_EQ(first.network.gatewayMac, Hash(kGateway));
    // The handler leaves the network id empty; the network is identified by the hashed gateway
    // MAC.
    EXPECT_TRUE(first.network.networkId.empty());
    ASSERT_EQ(first.network.entries.size(), 1u);
    EXPECT_EQ(first.network.entries[0].deviceMac, Hash(L"AA-00-00-00-00-01"));
    EXPECT_EQ(first.network.entries[0].macType, L"wifi/lan");
    EXPECT_EQ(first.network.entries[0].lastSeen, std::to_wstring(kNow - 100));
    EXPECT_EQ(first.network.entries[0].ipAddress, L"10.0.0.2");

    // Unknown codes give empty texts; a time in the future is now; the second name is not a host name.
    EXPECT_EQ(writes[1].device.deviceType, L"");
    EXPECT_EQ(writes[1].device.os, L"");
    EXPECT_EQ(writes[1].device.hostName, L"");
    EXPECT_TRUE(writes[1].device.rawValues.empty());
    // The node said kNow + 500, and the record is capped at kNow, so a device with a wrong clock
    // cannot appear to have been seen in the future.
    EXPECT_EQ(writes[1].network.entries[0].lastSeen, std::to_wstring(kNow));
    // No last-seen time: the store refuses the sighting, and the next node is still handled.
    EXPECT_EQ(writes[2].network.entries[0].lastSeen, L"");
    // The fifth node comes after the one whose sighting the SDK refused with an exception, so its
    // presence shows that the refusal is handled per node and does not end the list.
    EXPECT_TRUE(writes[3].device.isLocal);
    EXPECT_TRUE(log.Contains("lastseentime empty .so this machine might be missed."));
    EXPECT_TRUE(log.Contains("Looks like device_mac  is empty . so dont proceed further"));
    EXPECT_TRUE(log.Contains("name:alias"));

    // Event 146 carries the same list.
    handler.OnEvent(146, list.Get());
    // Four more attempts on top of the first four. The same array can be sent twice because the
    // handler does not take ownership of it.
    EXPECT_EQ(Writes().size(), 8u);
}

TEST_F(LumoEventHandlerTest, SingleNodeEventsUseTheirOwnLayoutAndTheCurrentTime) {
    // Event 137 carries the 17 node values directly, not wrapped in a list. The time of 12 in it
    // must be ignored: the record is expected to hold kNow.
    std::vector<VARIANT> connected = NodeValues({L"10.0.0.9", L"AA-00-00-00-00-09", 4, 5, L"", L"", kGateway,
                                                 L"printer", L"", L"", 12u});
    Array connectedItem(connected);
    handler.OnEvent(137, connectedItem.Get());
    // Event 105 has its own order: gateway MAC, address, device MAC, two unused positions, and the
    // name at index 5. It has no type or system code, so those fields of the record come out
    // empty.
    Array updated{Text(kGateway), Text(L"10.0.0.8"), Text(L"AA-00-00-00-00-08"), Empty(), Empty(), Text(L"laptop")};
    handler.OnEvent(105, updated.Get());
    // Ends before index 2, where the device MAC would be. This must be treated as a missing MAC
    // and write nothing, without throwing, unlike data of the wrong type.
    Array shortUpdate{Text(kGateway), Text(L"10.0.0.7")};
    handler.OnEvent(105, shortUpdate.Get());

    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u) << "an update without a device MAC writes nothing";
    EXPECT_EQ(writes[0].device.deviceType, L"Printer");
    EXPECT_EQ(writes[0].device.os, L"ios");
    EXPECT_EQ(writes[0].device.hostName, L"printer");
    EXPECT_EQ(writes[0].network.entries[0].lastSeen, std::to_wstring(kNow));
    EXPECT_EQ(writes[1].device.hostName, L"laptop");
    EXPECT_EQ(writes[1].device.deviceType, L"");
    EXPECT_EQ(writes[1].device.macs[0].macAddress, Hash(L"AA-00-00-00-00-08"));
    EXPECT_EQ(writes[1].network.gatewayMac, Hash(kGateway));
    EXPECT_EQ(writes[1].network.entries[0].ipAddress, L"10.0.0.8");
    EXPECT_EQ(writes[1].network.entries[0].lastSeen, std::to_wstring(kNow));
}

TEST_F(LumoEventHandlerTest, TheNetworkCacheAnswersTrustByAnonymisedGateway) {
    const std::wstring gw2 = L"22-22-22-22-22-22";
    // A gateway the cache does not know counts as trusted. Later checks rely on this: a true
    // answer can mean that the entry is gone, so false is what proves an entry is present.
    EXPECT_TRUE(handler.IsNetworkTrusted(L"", Hash(kGateway))) << "never reported";
    // Event 116 describes one network directly, with the trust flag as its last value at index 7.
    // The elements of a 144 list have the same layout with one more value behind it.
    Array single{Text(L"192.168.1.1"), Text(kGateway), Empty(), Empty(), Empty(), Bool(true), Empty(), Bool(false)};
    handler.OnEvent(116, single.Get());
    EXPECT_FALSE(handler.IsNetworkTrusted(L"", Hash(kGateway)));
    // The same network was just reported as untrusted, so true here can only come from a failed
    // lookup: callers must pass the hash.
    EXPECT_TRUE(handler.IsNetworkTrusted(L"", kGateway)) << "the raw MAC is not a key";

    // A list in which no network is usable leaves the cache as it was.
    Array unusable{NetworkElement(L"", gw2.c_str(), false), NetworkElement(L"10.1.1.1", L"00-00-00-00-00-00", false)};
    handler.OnEvent(144, unusable.Get());
    EXPECT_FALSE(handler.IsNetworkTrusted(L"", Hash(kGateway)));
    EXPECT_TRUE(log.Contains("failed to parse eventdata for network info as ip/gateway mac is invalid"));

    // A usable list replaces the cache.
    Array all{NetworkElement(L"10.2.2.1", gw2.c_str(), false)};
    handler.OnEvent(144, all.Get());
    // True because the entry from event 116 is gone and the default applies, not because the
    // network was reported as trusted.
    EXPECT_TRUE(handler.IsNetworkTrusted(L"", Hash(kGateway)));
    EXPECT_FALSE(handler.IsNetworkTrusted(L"", Hash(gw2)));
    // Network events feed the cache alone; none of the three so far produced a record for the
    // cloud data SDK.
    EXPECT_TRUE(Writes().empty());

    // Without a cloud data SDK the cache still follows the product.
    sdkAvailable = false;
    Array again{NetworkElement(L"10.3.3.1", kGateway, false)};
    handler.OnEvent(144, again.Get());
    EXPECT_FALSE(handler.IsNetworkTrusted(L"", Hash(kGateway)));
    EXPECT_TRUE(handler.IsNetworkTrusted(L"", Hash(gw2)));
}

TEST_F(LumoEventHandlerTest, BluetoothDevicesAreSeenFromTheFirstLocalAdapter) {
    // Bluetooth devices have no gateway of their own, so the handler uses the MAC of a local
    // adapter in its place. With no local entry in the list there is nothing to attach the devices
    // to, and the whole event is dropped.
    Array noLocal{BluetoothElement(L"BB-00-00-00-00-01", UI4(7936), L"headset", 100, false)};
    handler.OnEvent(140, noLocal.Get());
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(log.Contains("Bluetooth Event:unable to locate gateway mac"));

    // The first device stands before the adapter that serves as its gateway, so the adapter must
    // be found before any record is written. Four entries give three writes, since the one without
    // a MAC is left out.
    Array list{
        BluetoothElement(L"BB-00-00-00-00-01", UI4(7936), L"headset", 100, false),
        BluetoothElement(L"", UI4(1), L"nameless", 100, false),
        BluetoothElement(L"BB-00-00-00-00-02", Text(L"x"), L"pc", 200, true),
        BluetoothElement(L"BB-00-00-00-00-03", Empty(), L"second adapter", 300, true),
    };
    handler.OnEvent(140, list.Get());
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    const std::wstring gateway = Hash(L"BB-00-00-00-00-02");
    const std::vector<std::wstring> macs = {Hash(L"BB-00-00-00-00-01"), gateway, Hash(L"BB-00-00-00-00-03")};
    // The class 7936 becomes text. A class of the wrong type or an empty one gives an empty text,
    // yet the raw value must still be present, or at() below would throw.
    const std::vector<std::wstring> classes = {L"7936", L"", L""};
    const std::vector<std::wstring> seen = {L"100", L"200", L"300"};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].network.gatewayMac, gateway) << i;
        ASSERT_EQ(writes[i].network.entries.size(), 1u);
        EXPECT_EQ(writes[i].network.entries[0].deviceMac, macs[i]) << i;
        EXPECT_EQ(writes[i].network.entries[0].macType, L"bluetooth") << i;
        EXPECT_EQ(writes[i].network.entries[0].lastSeen, seen[i]) << i;
        EXPECT_EQ(writes[i].network.entries[0].ipAddress, L"") << i;
        EXPECT_EQ(writes[i].device.macs[0].macType, L"bluetooth") << i;
        EXPECT_EQ(writes[i].device.rawValues.at(L"raw_bluetoothcod"), classes[i]) << i;
        // Writes 1 and 2 are the two local adapters. Both are local, but the first one in the list
        // remains the gateway for all three, including itself and the second adapter.
        EXPECT_EQ(writes[i].device.isLocal, i > 0) << i;
    }
    EXPECT_EQ(writes[0].device.bluetoothName, L"headset");
}

TEST_F(LumoEventHandlerTest, MalformedDataEndsTheEventAndTheStopEndsThemAll) {
    // The middle element is a number where an array is expected. The nodes are handled in order,
    // so the first is written, the second throws, and the third is not reached: one write.
    Array list{NodeElement({L"10.0.0.2", L"AA-00-00-00-00-01", 1, 1, L"", L"", kGateway, L"a", L"", L"", 1u}),
               I4(5),
               NodeElement({L"10.0.0.3", L"AA-00-00-00-00-02", 1, 1, L"", L"", kGateway, L"b", L"", L"", 1u})};
    EXPECT_THROW(handler.OnEvent(142, list.Get()), std::exception);
    EXPECT_EQ(Writes().size(), 1u) << "what was written before the fault stays";

    // Built by hand because Array makes VARIANT elements only. An array of plain integers must be
    // refused before its elements are read as VARIANTs.
    SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 2);
    EXPECT_THROW(handler.OnEvent(137, ints), std::exception);
    EXPECT_THROW(handler.OnEvent(116, nullptr), std::exception);
    SafeArrayDestroy(ints);
    // Null data is no fault here, since an unknown type is logged without looking at the data; the
    // same null threw for event 116.
    handler.OnEvent(999, nullptr);
    EXPECT_TRUE(log.Contains("Handling Unknown event"));

    sdkAvailable = false;
    Array node(NodeValues({L"10.0.0.3", L"AA-00-00-00-00-03", 1, 1, L"", L"", kGateway, L"c", L"", L"", 1u}));
    handler.OnEvent(137, node.Get());
    EXPECT_EQ(Writes().size(), 1u) << "no cloud data SDK, nothing written";

    sdkAvailable = true;
    // From here on events must be dropped before their data is touched: the null data sent with
    // event 144 would otherwise be a fault.
    handler.SetRunning(0);
    // Needed for the last check: the earlier "Handling Unknown event" would still be in the log
    // and match "Handling".
    log.Clear();
    handler.OnEvent(137, node.Get());
    handler.OnEvent(144, nullptr);
    EXPECT_EQ(Writes().size(), 1u);
    EXPECT_TRUE(log.Contains("Ignore the event as stop has been triggeerd"));
    EXPECT_FALSE(log.Contains("Handling"));
}

// The records land in the discovery store as the cloud data object writes them.
TEST(LumoEventHandlerStoreTest, NodesReachTheDiscoveryTables) {
    storagetest::TempFolder folder{L"lumostore"};
    storagetest::ActiveConfig config{folder.Path()};
    // The fakes are passed as raw pointers, so they are declared before the object and the handler
    // and outlive both.
    cdctest::FakeDiscovery discovery;
    cdctest::FakePolicy policy;
    cdctest::FakeProperties properties;
    CdcServices services;
    services.discovery = &discovery;
    services.policy = &policy;
    services.properties = &properties;
    TSafePtr<ITvCdcSdk> object(new CTvCDCObjectImpl(services));
    LumoEventHandler handler{[&] { return object; }};
    handler.SetClockForTest([] { return kNow; });

    // Two nodes that differ in what matters here: the first has a last-seen time and the second
    // has none. The real store is expected to keep both devices but only the first sighting.
    Array list{
        NodeElement({L"10.0.0.2", L"AA-00-00-00-00-01", 2, 2, L"", L"", kGateway, L"router", L"", L"", 1700000000u}),
        NodeElement({L"10.0.0.3", L"AA-00-00-00-00-02", 3, 4, L"", L"", kGateway, L"phone", L"", L"", std::nullopt}),
    };
    handler.OnEvent(142, list.Get());

    CTvQELDatabase db;
    ASSERT_TRUE(db.OpenV2(GetDatabaseForTable(L"tb_cdcdevices"), false, true, L"", false, true));
    std::vector<std::wstring> row;
    // Two rows, because the device is stored before its sighting is judged; refusing the sighting
    // does not take the device back.
    ASSERT_TRUE(db.QueryRow(L"SELECT count(*) FROM tb_cdcdevices", {}, row));
    EXPECT_EQ(row, (std::vector<std::wstring>{L"2"}));
    row.clear();
    // Looks up the node without a time by its hashed MAC, which also shows that the hash is what
    // the table holds.
    ASSERT_TRUE(db.QueryRow(L"SELECT host_name,mac_type FROM tb_cdcdevices WHERE mac_address=?",
                            {Hash(L"AA-00-00-00-00-02")}, row));
    EXPECT_EQ(row, (std::vector<std::wstring>{L"phone", L"wifi/lan"}));

    CTvQELDatabase map;
    ASSERT_TRUE(map.OpenV2(GetDatabaseForTable(L"tb_cdcnetworkmap"), false, true, L"", false, true));
    row.clear();
    // The columns next to count(*) have a definite value only while the table holds one row, which
    // the leading "1" checks in the same comparison.
    ASSERT_TRUE(map.QueryRow(L"SELECT count(*),device_mac,gateway_mac,ipaddress,lastseentime FROM tb_cdcnetworkmap",
                             {}, row));
    EXPECT_EQ(row, (std::vector<std::wstring>{L"1", Hash(L"AA-00-00-00-00-01"), Hash(kGateway), L"10.0.0.2",
                                              L"1700000000"}))
        << "the sighting without a time is refused";
}
