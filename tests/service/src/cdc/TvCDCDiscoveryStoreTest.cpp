// The discovery store: the device merge rule, sightings per network, the upload preparation with
// its heuristics and limits, upload marks, pruning and the per-network device-list cache.
#include "cdc/TvCDCDiscoveryStore.h"

#include "contextenroll/NetworkInfoStore.h"

#include "policydata/TvPolicyDefault.h"
#include "policydata/TvPolicySerializer.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

// Writes devices, sightings and enrolled networks to databases in a temporary folder, then checks
// them by SQL or through PrepareRequest(). A device has one row per MAC, a sighting links such a
// MAC to a gateway, and PrepareRequest() joins both with the enrolled networks into the lists to
// upload. UpdateLastUploadTime() takes sightings out of later requests. The device-list cache
// stands apart from these tables. Ages are counted in seconds back from this fixed time, which
// PrepareRequest() is given as the present, so its results do not depend on the real clock.
constexpr std::int64_t kNow = 1800000000;

class DiscoveryStoreTest : public ::testing::Test {
protected:
    // Tests begin with the default policy and change just the field they are about, as the
    // heuristics test does.
    void SetUp() override {
        CTvPolicySerializer defaults;
        TvPolicyDefault::FillDefaultPolicy(L"app", defaults);
        policy = defaults.generalSettings;
    }

    // Returns the first row, or an empty list when the open or the query fails, so a failure
    // cannot match an expected row. The table name picks the database file; the SQL has to name
    // the table again.
    static std::vector<std::wstring> Row(const std::wstring& table, const std::wstring& sql,
                                         const std::vector<std::wstring>& parameters = {}) {
        CTvQELDatabase db;
        std::vector<std::wstring> row;
        if (!db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true) || !db.QueryRow(sql, parameters, row))
            row.clear();
        return row;
    }
    static bool Exec(const std::wstring& table, const std::wstring& sql, const std::vector<std::wstring>& p = {}) {
        CTvQELDatabase db;
        return db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true) && db.ExecuteBound(sql, p);
    }

    // One MAC, remote and "wifi/lan" unless told otherwise. Tests for devices with several MACs
    // add the others themselves.
    static CdcDeviceRecord Device(const std::wstring& mac, const std::wstring& host = L"", bool local = false,
                                  const std::wstring& type = L"wifi/lan") {
        CdcDeviceRecord d;
        d.hostName = host;
        d.isLocal = local;
        d.macs.push_back({mac, type});
        return d;
    }
    // Stores the sighting alone, without a device row. A test that expects the device in a request
    // has to call StoreDevice() too.
    static void See(const std::wstring& mac, const std::wstring& gateway, std::int64_t at,
                    const std::wstring& ip = L"10.0.0.1") {
        CdcNetworkRecord n;
        n.gatewayMac = gateway;
        n.entries.push_back({mac, L"wifi/lan", std::to_wstring(at), ip});
        ASSERT_TRUE(TvCDCDiscoveryStore::StoreNetwork(n));
    }
    // A network as context enrollment records it.
    static void AddNetworkInfo(const std::wstring& gateway, int type, std::int64_t lastSeen,
                               const std::wstring& router = L"R", const std::wstring& ssid = L"S") {
        ActiveNetwork network;
        network.m_gatewayMac = gateway;
        network.m_routerMac = router;
        network.m_ssid = ssid;
        // In a request, type 1 comes out as "wifi" and type 2 as "lan".
        network.m_connectionType = type;
        network.m_lastEnrollmentTime = L"1";
        network.m_lastSeenTime = std::to_wstring(lastSeen);
        ASSERT_TRUE(NetworkInfoStore::Store(network));
    }

    // Declared before config, which needs its path: members are built in this order and destroyed
    // in reverse, so the folder outlives the configuration that uses it.
    storagetest::TempFolder folder{L"cdcdisc"};
    storagetest::ActiveConfig config{folder.Path()};
    PolicyGeneralSettings policy;
};

}  // namespace

TEST_F(DiscoveryStoreTest, StoringADeviceAgainKeepsWhatTheNewRecordLeavesEmpty) {
    CdcDeviceRecord first = Device(L"M1", L"printer");
    first.manufacturer = L"Acme";
    first.rawValues[L"raw_dhcpvendorname"] = L"acme-dhcp";
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(first));
    // Same MAC, no host name, another type. The merge keeps "printer" and "Acme" from the first
    // record, takes "X1" and "bluetooth" from the second, and the count of 1 shows that no second
    // row was added.
    CdcDeviceRecord second = Device(L"M1", L"", false, L"bluetooth");
    second.model = L"X1";
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(second));
    EXPECT_EQ(Row(L"tb_cdcdevices",
                  L"SELECT host_name,manufacturer,model,mac_type,islocal,raw_dhcpvendorname,count(*) FROM "
                  L"tb_cdcdevices"),
              (std::vector<std::wstring>{L"printer", L"Acme", L"X1", L"bluetooth", L"false", L"acme-dhcp", L"1"}));

    // A remote record must have exactly one MAC: two are refused here and none below. A local
    // record may have several, and each gets its own row with the same host name.
    CdcDeviceRecord remoteTwice = Device(L"M2");
    remoteTwice.macs.push_back({L"M3", L"wifi/lan"});
    EXPECT_FALSE(TvCDCDiscoveryStore::StoreDevice(remoteTwice));
    CdcDeviceRecord noMac;
    EXPECT_FALSE(TvCDCDiscoveryStore::StoreDevice(noMac));

    CdcDeviceRecord local = Device(L"L1", L"mypc", true);
    local.macs.push_back({L"L2", L"wifi"});
    local.macs.push_back({L"L3", L"bluetooth"});
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(local));
    EXPECT_EQ(Row(L"tb_cdcdevices", L"SELECT count(*) FROM tb_cdcdevices WHERE islocal='true' AND host_name='mypc'"),
              (std::vector<std::wstring>{L"3"}));

    // A stored local row turns remote when stored again as remote; RemoveDevice takes only local rows.
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"L1")));
    // The MAC passed in does not matter; the local rows go together. Of M1, L1, L2 and L3, L1 has
    // just turned remote, so L2 and L3 are removed and two rows are left.
    ASSERT_TRUE(TvCDCDiscoveryStore::RemoveDevice(Device(L"anything", L"", true)));
    EXPECT_EQ(Row(L"tb_cdcdevices", L"SELECT count(*) FROM tb_cdcdevices"), (std::vector<std::wstring>{L"2"}));
}

TEST_F(DiscoveryStoreTest, PrepareRequestCapsCrowdedNetworksAndPutsTheSourceLast) {
    AddNetworkInfo(L"GW1", 1, kNow);
    // 150 devices seen on GW1 in the last 30 days: crowded, so only the 5 newest pending go.
    for (int i = 0; i < 150; ++i) {
        const std::wstring mac = L"D" + std::to_wstring(i);
        ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(mac)));
        // Each sighting is one second older than the one before, from kNow - 1000 for D0 to kNow -
        // 1149 for D149. D0 is therefore the newest, and all 150 fall within a single day.
        See(mac, L"GW1", kNow - 1000 - i);
    }
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"LOCAL", L"mypc", true, L"wifi")));
    CdcUploadContext context;
    std::vector<CdcNetworkRecord> networks;
    std::vector<CdcDeviceRecord> devices;
    ASSERT_TRUE(TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, policy, kNow));
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].networkId, L"GW1,R,S");
    EXPECT_EQ(networks[0].networkType, L"wifi");
    ASSERT_EQ(networks[0].entries.size(), 5u);
    EXPECT_EQ(networks[0].entries[0].deviceMac, L"D0");  // newest first
    // Each key is a period in days and each value the devices seen in it. All three say 150
    // because the count covers all sightings, not just the five that are sent. The keys are
    // ordered as text, so "30" comes before "5".
    EXPECT_EQ(networks[0].count,
              L"{\n    \"1\": \"150\",\n    \"30\": \"150\",\n    \"5\": \"150\"\n}");
    // The five devices kept for GW1 plus the source, which comes last and carries the local MACs.
    ASSERT_EQ(devices.size(), 6u);
    EXPECT_TRUE(devices.back().isLocal);
    ASSERT_EQ(devices.back().macs.size(), 1u);
    EXPECT_EQ(devices.back().macs[0].macAddress, L"LOCAL");
}

TEST_F(DiscoveryStoreTest, DevicesOnTwoNetworksAreListedOnceAndUploadedSightingsStayOut) {
    AddNetworkInfo(L"GW1", 1, kNow);
    // An empty router and SSID keep their places in the network ID, which becomes "GW2,,".
    AddNetworkInfo(L"GW2", 2, kNow - 10, L"", L"");
    AddNetworkInfo(L"GW3", 4, kNow - 20);
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"SHARED")));
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"OLD")));
    See(L"SHARED", L"GW1", kNow - 100);
    See(L"SHARED", L"GW2", kNow - 200);
    See(L"OLD", L"GW3", kNow - 300);
    CdcNetworkRecord gw3;
    gw3.gatewayMac = L"GW3";
    // The MAC is enough here: the mark finds the sighting by gateway and MAC, and the other fields
    // stay empty.
    gw3.entries.push_back({L"OLD", L"", L"", L""});
    // An upload time equal to the last-seen time already counts as uploaded. GW3 then has nothing
    // pending and drops out, leaving two networks.
    ASSERT_TRUE(TvCDCDiscoveryStore::UpdateLastUploadTime(gw3, std::to_wstring(kNow - 300)));

    CdcUploadContext context;
    std::vector<CdcNetworkRecord> networks;
    std::vector<CdcDeviceRecord> devices;
    ASSERT_TRUE(TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, policy, kNow));
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[1].networkId, L"GW2,,");
    EXPECT_EQ(networks[1].networkType, L"lan");
    ASSERT_EQ(devices.size(), 2u);  // SHARED once, then the source (no local rows: no MACs)
    EXPECT_EQ(devices[0].macs[0].macAddress, L"SHARED");
    EXPECT_TRUE(devices[1].isLocal);
    EXPECT_TRUE(devices[1].macs.empty());
}

TEST_F(DiscoveryStoreTest, HeuristicsCountOnlyPositivePeriodsAndBluetoothNetworksFollow) {
    // "word" is no number and 0 is no period, so both are skipped and counts are made for 30 and 5
    // days.
    policy.dd_networkheuristics = L"30,word,0,5";
    // An enrolled network must exist for PrepareRequest() to succeed at all, even though this one
    // adds nothing to the result.
    AddNetworkInfo(L"GW1", 1, kNow);
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"BTLOCAL", L"", true, L"bluetooth")));
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"PHONE", L"", false, L"bluetooth")));
    // The gateway is the MAC of the local Bluetooth device, which stands for a network of its own.
    // Ten days back lies inside the 30-day period but outside the 5-day one, hence the counts "1"
    // and "0".
    See(L"PHONE", L"BTLOCAL", kNow - 86400 * 10);
    CdcUploadContext context;
    std::vector<CdcNetworkRecord> networks;
    std::vector<CdcDeviceRecord> devices;
    ASSERT_TRUE(TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, policy, kNow));
    ASSERT_EQ(networks.size(), 1u);  // GW1 has no sightings
    EXPECT_EQ(networks[0].networkId, L"BTLOCAL,,");
    EXPECT_EQ(networks[0].networkType, L"bluetooth");
    EXPECT_EQ(networks[0].count, L"{\n    \"30\": \"1\",\n    \"5\": \"0\"\n}");
}

// A local Bluetooth device alone is not enough: with no enrolled network PrepareRequest() returns
// false.
TEST_F(DiscoveryStoreTest, NoRecordedNetworkMeansNoUpload) {
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"BTLOCAL", L"", true, L"bluetooth")));
    CdcUploadContext context;
    std::vector<CdcNetworkRecord> networks;
    std::vector<CdcDeviceRecord> devices;
    EXPECT_FALSE(TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, policy, kNow));
}

TEST_F(DiscoveryStoreTest, SightingsOlderThanEveryLookBackArePruned) {
    AddNetworkInfo(L"GW1", 1, kNow);
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"NEW")));
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"ANCIENT")));
    See(L"NEW", L"GW1", kNow - 60);
    // One day beyond the longest default period of 30 days, so no count could include this
    // sighting any more.
    See(L"ANCIENT", L"GW1", kNow - 31 * 86400);
    CdcUploadContext context;
    std::vector<CdcNetworkRecord> networks;
    std::vector<CdcDeviceRecord> devices;
    ASSERT_TRUE(TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, policy, kNow));
    // Reads the table itself, because PrepareRequest() deletes old sightings as a side effect and
    // its lists would not show whether the row is gone.
    EXPECT_EQ(Row(L"tb_cdcnetworkmap", L"SELECT group_concat(device_mac) FROM tb_cdcnetworkmap"),
              (std::vector<std::wstring>{L"NEW"}));
}

TEST_F(DiscoveryStoreTest, FillDevicesChecksItsTimestamp) {
    CdcUploadContext context;
    CdcNetworkRecord network;
    network.gatewayMac = L"GW1";
    std::vector<CdcDeviceRecord> devices;
    // An empty minimum time and "0" are both refused, so a missing time cannot turn into a request
    // for everything.
    EXPECT_FALSE(TvCDCDiscoveryStore::FillDevicesForNetwork(context, network, devices, L"", 5));
    EXPECT_FALSE(TvCDCDiscoveryStore::FillDevicesForNetwork(context, network, devices, L"0", 5));
    ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(Device(L"D1")));
    See(L"D1", L"GW1", kNow);
    // A minimum time beyond 32 bits is read whole.
    EXPECT_TRUE(TvCDCDiscoveryStore::FillDevicesForNetwork(context, network, devices, std::to_wstring(kNow - 5), 5));
    // Cut to 32 bits, 5000000000 would become 705032704, which is earlier than the sighting, and
    // D1 would be found. Read whole it lies in the future, so nothing matches and the call returns
    // false.
    EXPECT_FALSE(TvCDCDiscoveryStore::FillDevicesForNetwork(context, network, devices, L"5000000000", 5));
}

// Entries are marked one by one and not undone: A keeps its "123" although the call returns false
// at GONE. A caller must not take false to mean that nothing was marked.
TEST_F(DiscoveryStoreTest, UploadMarksStopAtTheFirstMissingSighting) {
    See(L"A", L"GW", kNow);
    CdcNetworkRecord network;
    network.gatewayMac = L"GW";
    network.entries.push_back({L"A", L"", L"", L""});
    network.entries.push_back({L"GONE", L"", L"", L""});
    EXPECT_FALSE(TvCDCDiscoveryStore::UpdateLastUploadTime(network, L"123"));
    EXPECT_EQ(Row(L"tb_cdcnetworkmap", L"SELECT lastuploadedtime FROM tb_cdcnetworkmap WHERE device_mac='A'"),
              (std::vector<std::wstring>{L"123"}));
    // Without a gateway no sighting can be identified, so the call is refused.
    network.gatewayMac.clear();
    EXPECT_FALSE(TvCDCDiscoveryStore::UpdateLastUploadTime(network, L"1"));
}

TEST_F(DiscoveryStoreTest, TheDeviceListCacheIsOneRowPerNetwork) {
    std::wstring json = L"keep", ttl = L"keep", time = L"keep";
    // A refused read leaves the output arguments as they were.
    EXPECT_FALSE(TvCDCDiscoveryStore::ReadDiscoveryCache(L"", L"", json, ttl, time));
    EXPECT_EQ(json, L"keep");
    // An empty list is not written; a network without devices needs at least "{}".
    EXPECT_FALSE(TvCDCDiscoveryStore::WriteDiscoveryCache(L"n1", L"", L"", L"30", L"1"));
    ASSERT_TRUE(TvCDCDiscoveryStore::WriteDiscoveryCache(L"n1", L"", L"{}", L"30", L"100"));
    ASSERT_TRUE(TvCDCDiscoveryStore::ReadDiscoveryCache(L"n1", L"", json, ttl, time));
    EXPECT_EQ(json, L"{}");
    // Writing for device "dev" replaces the row that n1 had for the empty device ID. A read
    // therefore has to name the device of the last write, and the old pair is no longer found.
    ASSERT_TRUE(TvCDCDiscoveryStore::WriteDiscoveryCache(L"n1", L"dev", L"{\"a\":1}", L"60", L"200"));
    EXPECT_FALSE(TvCDCDiscoveryStore::ReadDiscoveryCache(L"n1", L"", json, ttl, time));
    ASSERT_TRUE(TvCDCDiscoveryStore::ReadDiscoveryCache(L"n1", L"dev", json, ttl, time));
    EXPECT_EQ(ttl, L"60");
    EXPECT_EQ(time, L"200");
}
