// The cloud-data stores under a failure at every statement step: this machine's record replaced,
// a network's sightings and a service's cached data stored over earlier ones report success only
// when written, keep the earlier record whole otherwise, and are written by the next run.
#include "cdc/CdcStore.h"
#include "cdc/TvCDCDiscoveryStore.h"

#include "service/src/storage/StoreFaultSweep.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace storagetest;

namespace {

// Runs three store operations under a sweep that makes their statement steps fail in turn. Each
// test describes its operation as a SweepRoad: arrange puts the earlier record in place, run
// performs the write and returns its success, and stored reads the table back and classifies it.
// SweepSteps works through that description and RecordSweep takes the result under a name. The
// databases must exist before a sweep, which SetUp sees to.
class CdcStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CdcDeviceRecord remote;
        // The remote device also serves as a bystander: its row R1 must be there both before and
        // after this machine's record is replaced.
        remote.macs.push_back({L"R1", L"wifi"});
        ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(remote));  // core.db exists
        CdcStoreEntry entry;
        ASSERT_TRUE(CdcStore::Save(entry, L"app", L"svc"));    // pp.db exists
    }
    // Plain SQL on the file sets up rows without going through the store under test.
    void Execute(const wchar_t* file, const std::wstring& sql) {
        CTvDatabase db;
        ASSERT_TRUE(OpenPlain(db, folder.File(file)));
        ASSERT_TRUE(db.Execute(sql));
    }
    // The whole row set is compared, so a half-done write matches neither side. For example, L1
    // already changed to "lan" with L2 still present is Broken.
    static Stored Of(const RowSet& rows, const RowSet& before, const RowSet& after) {
        return rows == before ? Stored::Before : rows == after ? Stored::After : Stored::Broken;
    }

    TempFolder folder{L"cdcfault"};
    ActiveConfig config{folder.Path()};
};

}  // namespace

TEST_F(CdcStoreFaultsTest, EveryStepOfThisMachineReplacedFailingInTurn) {
    CdcDeviceRecord local;
    local.isLocal = true;
    local.hostName = L"pc";
    // Against the earlier rows this covers all three changes at once: L1 gets a new type, L2 goes
    // away and L3 is added.
    local.macs = {{L"L1", L"lan"}, {L"L3", L"wifi"}};
    const std::wstring select =
        L"SELECT mac_address, mac_type, islocal FROM tb_cdcdevices ORDER BY mac_address";
    const RowSet before = {{L"L1", L"wifi", L"true"}, {L"L2", L"bluetooth", L"true"}, {L"R1", L"wifi", L"false"}};
    const RowSet after = {{L"L1", L"lan", L"true"}, {L"L3", L"wifi", L"true"}, {L"R1", L"wifi", L"false"}};
    SweepRoad road;
    road.arrange = [&] {
        // Deleting every local row first also clears L3 from a run that succeeded, so each
        // arrangement starts from the same rows. R1 is not local and stays.
        Execute(L"core.db", L"DELETE FROM tb_cdcdevices WHERE islocal='true';"
                            L"INSERT INTO tb_cdcdevices(mac_address,mac_type,islocal) VALUES('L1','wifi','true');"
                            L"INSERT INTO tb_cdcdevices(mac_address,mac_type,islocal) VALUES('L2','bluetooth','true')");
    };
    road.run = [&] { return TvCDCDiscoveryStore::ReplaceLocalDevice(local); };
    road.stored = [&] { return Of(Rows(folder.File(L"core.db"), select), before, after); };
    RecordSweep("this machine replaced", SweepSteps(road));
}

TEST_F(CdcStoreFaultsTest, EveryStepOfANetworksSightingsFailingInTurn) {
    CdcNetworkRecord network;
    network.gatewayMac = L"GW";
    // D1 has been seen before and D2 has not, so one write must both update a row (time 100 to
    // 200, new address) and insert one.
    network.entries = {{L"D1", L"", L"200", L"10.0.0.1"}, {L"D2", L"", L"200", L"10.0.0.2"}};
    const std::wstring select =
        L"SELECT device_mac, ipaddress, lastseentime FROM tb_cdcnetworkmap WHERE gateway_mac='GW' ORDER BY device_mac";
    const RowSet before = {{L"D1", L"10.0.0.9", L"100"}};
    const RowSet after = {{L"D1", L"10.0.0.1", L"200"}, {L"D2", L"10.0.0.2", L"200"}};
    SweepRoad road;
    road.arrange = [&] {
        // The table is emptied first, so a D2 written by an earlier run cannot pass for a new
        // result.
        Execute(L"core.db", L"DELETE FROM tb_cdcnetworkmap;"
                            L"INSERT INTO tb_cdcnetworkmap(device_mac,gateway_mac,ipaddress,lastseentime,"
                            L"lastuploadedtime) VALUES('D1','GW','10.0.0.9','100','0')");
    };
    road.run = [&] { return TvCDCDiscoveryStore::StoreNetwork(network); };
    road.stored = [&] { return Of(Rows(folder.File(L"core.db"), select), before, after); };
    RecordSweep("network sightings", SweepSteps(road));
}

TEST_F(CdcStoreFaultsTest, EveryStepOfAServicesDataSavedFailingInTurn) {
    CdcStoreEntry entry;
    entry.svcData = L"new";
    entry.ttl = 200;
    SweepRoad road;
    road.arrange = [&] {
        // Saving under the same pair puts the old values back over whatever the previous run left.
        CdcStoreEntry old;
        old.svcData = L"old";
        old.ttl = 100;
        ASSERT_TRUE(CdcStore::Save(old, L"app", L"svc"));
    };
    road.run = [&] { return CdcStore::Save(entry, L"app", L"svc"); };
    road.stored = [&] {
        // No WHERE is needed: SetUp and this test use the same application and service, so the
        // table should hold one row. A second row would make the result Broken.
        const RowSet rows = Rows(folder.File(L"pp.db"), L"SELECT svc_data, ttl FROM tb_cdcstore");
        return Of(rows, {{L"old", L"100"}}, {{L"new", L"200"}});
    };
    RecordSweep("service data", SweepSteps(road));
}
