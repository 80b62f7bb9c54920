// The service object's side of the home-network integration and the cloud data store: when its
// worker runs, which events reach the handler, the first device upload, the cloud data object's
// discovery operations, and this machine and its network as the device data and the silent
// enrollment report them.
#include "core/TvQELServiceImpl.h"

#include "CoreTestSupport.h"
#include "base/RegUtils.h"
#include "service/src/homenetwork/HomeNetworkTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace coretest;
using homenettest::Array;
using homenettest::I4;
using homenettest::Text;
using homenettest::UI4;

namespace {

// The service owns the worker through a unique_ptr, so the counts live outside it, by reference,
// and stay readable whatever the service does with the worker. Both counters must outlive it.
class CountingWorker : public ITvBackgroundWorker {
public:
    CountingWorker(std::atomic<int>& starts, std::atomic<int>& stops) : m_starts(starts), m_stops(stops) {}
    bool Start() override {
        ++m_starts;
        return true;
    }
    void Stop() override { ++m_stops; }

private:
    std::atomic<int>& m_starts;
    std::atomic<int>& m_stops;
};

class HomeNetworkServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveProduct();
        module.cdcSdk = &sdk;
        // Installed before any test calls Start, so what the service starts and stops is the
        // counter.
        service.SetHomeNetworkWorker(std::make_unique<CountingWorker>(starts, stops));
        // The cloud data records come only from what each test hands over itself.
        service.SetDeviceDataWorker(nullptr);
        // Off by default, so events cause no RefreshDiscovery call in the tests that compare the
        // SDK's calls exactly.
        deviceUpload.SetDword(0);
    }
    void TearDown() override {
        // Stops the service while the SDK, the module and the registry values it uses still exist;
        // a test that already stopped it gets a second Stop here.
        service.Stop();
        RemoveProduct();
    }
    // Runs before and after each test, so an Install Dir written by one test cannot let
    // StartDiscovery succeed in another that expects the product to be absent.
    static void RemoveProduct() { regutils::DeleteKeyTree(HKEY_LOCAL_MACHINE, L"Software\\Torvan", L"Lumohub"); }
    // One node the handler writes through the cloud data SDK.
    void SendNode(const wchar_t* mac) { SendNode(service, mac); }
    // Goes through the service's own OnEvent, so its running and discovery checks apply before the
    // handler sees the node. Values are found by position: address at 0, MAC at 1, a number at 2
    // and a second MAC at 11; the other slots of the 16 stay empty variants.
    static void SendNode(CTvQELServiceImpl& target, const wchar_t* mac) {
        std::vector<VARIANT> values(16, VARIANT{});
        values[0] = Text(L"10.0.0.2");
        values[1] = Text(mac);
        values[2] = I4(1);
        values[11] = Text(L"11-22-33-44-55-66");
        Array item(values);
        target.OnEvent(137, item.Get());
    }

    // Declared first and so destroyed last: COM stays initialized until the service and the other
    // members are gone.
    ComApartment apartment;
    FakePower power{1, 100, 1};
    ProductValue batteryCheck{L"BatteryCheck"};
    ProductValue deviceUpload{L"enabledeviceupload"};
    ProductValue deviceUploadTtl{L"deviceuploadttl"};
    FakeModule module;
    homenettest::RecordingCdcSdk sdk;
    std::atomic<int> starts{0}, stops{0};
    // Declared last, so it is destroyed first, while the module, the SDK and the counters that its
    // worker refers to are still alive.
    CTvQELServiceImpl service{&module};
};

}  // namespace

TEST_F(HomeNetworkServiceTest, TheWorkerRunsWhenDiscoveryIsInUseAndItsEventsStopWithTheService) {
    {
        CTvQELServiceImpl quiet(&module);
        quiet.SetHomeNetworkWorker(std::make_unique<CountingWorker>(starts, stops));
        quiet.SetDeviceDataWorker(nullptr);
        ASSERT_TRUE(quiet.Start());
        EXPECT_EQ(starts, 0) << "no application uses discovery";
        // Created after Start, because starting sets the service's own log configuration.
        qeltest::LogCapture log;
        SendNode(quiet, L"AA-00-00-00-00-01");
        EXPECT_TRUE(log.Contains("service discovery is disabled."));
        EXPECT_TRUE(sdk.Writes().empty());
        quiet.Stop();
    }

    // The flag is set before Start, which decides there whether to run the worker. The count of 1
    // below belongs to this service alone, as the quiet one added none.
    module.discoveryEnabled = true;
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(starts, 1);
    qeltest::LogCapture running;
    SendNode(L"AA-00-00-00-00-01");
    ASSERT_EQ(sdk.Writes().size(), 1u);
    EXPECT_EQ(sdk.Writes()[0].device.deviceType, L"Computer");

    // The quiet service shares this counter and may already have raised it, so only the increase
    // counts. More than one Stop call on the worker is accepted.
    const int stopsBefore = stops;
    service.Stop();
    EXPECT_GT(stops, stopsBefore);
    SendNode(L"AA-00-00-00-00-02");
    EXPECT_TRUE(running.Contains("service is not running right now"));
    // An event already past the service's own check finds the handler silenced.
    Array item{Text(L"10.0.0.3")};
    service.HomeNetworkEvents().OnEvent(116, item.Get());
    EXPECT_TRUE(running.Contains("Ignore the event as stop has been triggeerd"));
    EXPECT_EQ(sdk.Writes().size(), 1u);
}

TEST_F(HomeNetworkServiceTest, TheFirstEventAfterTheSettingIsOnStartsOneDeviceUpload) {
    module.discoveryEnabled = true;
    ASSERT_TRUE(service.Start());
    // Both values are written after Start, so the test passes only if they are read when an event
    // arrives.
    deviceUpload.SetDword(1);
    deviceUploadTtl.SetDword(45);
    SendNode(L"AA-00-00-00-00-01");
    SendNode(L"AA-00-00-00-00-02");
    // The first node finds the setting at 1, asks for a refresh with the 45 and resets the setting
    // to 0; the second finds 0 and asks for nothing. Both nodes are still written, as the last
    // check shows.
    EXPECT_EQ(sdk.calls, (std::vector<std::wstring>{L"RefreshDiscovery 45"}));
    int value = -1;
    ASSERT_TRUE(regutils::ReadDword(Constants::kProductRegPath, L"enabledeviceupload", value));
    EXPECT_EQ(value, 0) << "switched off again";
    EXPECT_EQ(sdk.Writes().size(), 2u);
}

TEST_F(HomeNetworkServiceTest, DiscoveryNeedsTheProductAndDecidesWhetherEventsCount) {
    ASSERT_TRUE(service.Start());
    // Caught by hand instead of with EXPECT_THROW, since the message is checked too.
    try {
        service.StartDiscovery(L"app1");
        ADD_FAILURE() << "started without the product";
    } catch (const CTvCDCException& e) {
        EXPECT_EQ(e.WhatWide(), L"could not locate Lumo");
    }
    EXPECT_TRUE(sdk.calls.empty());

    // This one value is enough for the service to find the product, and the call that has just
    // failed now succeeds on the same running service.
    ASSERT_TRUE(regutils::WriteString(L"Software\\Torvan\\Lumohub", L"Install Dir", L"C:\\Lumo"));
    service.StartDiscovery(L"app1");
    EXPECT_EQ(sdk.calls, (std::vector<std::wstring>{L"StartDiscovery app1"}));
    // Start ran with discovery off and left the worker alone, so this single start comes from
    // StartDiscovery.
    EXPECT_EQ(starts, 1);
    SendNode(L"AA-00-00-00-00-01");
    EXPECT_EQ(sdk.Writes().size(), 1u);
    // A refusal of the cloud data object reaches the caller, and nothing is started.
    EXPECT_THROW(service.StartDiscovery(L""), CTvCDCException);
    EXPECT_EQ(starts, 1);

    std::wstring devices;
    // The blanks around n1 are trimmed before the id reaches the SDK.
    service.GetDiscoveredDevices(L"app1", L"  n1 ", devices);
    EXPECT_EQ(sdk.calls.back(), L"GetDiscoveredDevices app1|n1|");
    EXPECT_EQ(devices, L"devices");

    // Stopping discovery for the only application closes the service's check to events again, so
    // the next node is logged and dropped without a write.
    service.StopDiscovery(L"app1");
    EXPECT_EQ(sdk.calls.back(), L"StopDiscovery app1");
    qeltest::LogCapture log;
    SendNode(L"AA-00-00-00-00-02");
    EXPECT_TRUE(log.Contains("service discovery is disabled."));
    EXPECT_EQ(sdk.Writes().size(), 1u);
    EXPECT_EQ(stops, 0) << "the worker keeps running";
}

TEST_F(HomeNetworkServiceTest, DeviceDataReplacesThisMachineAndTheEnrolledNetworkIsReportedOnce) {
    qeltest::LogCapture log;
    const std::map<std::wstring, std::wstring> items = {
        {L"oem_manufacturer", L"Maker"},
        {L"oem_model", L"Model 7"},
        {L"pc_system_type", L"Mobile"},
        {L"mac_types", L"{\"AA-HASH\":\"wifi\",\"BB-HASH\":\"bluetooth\"}"},
    };
    // A replacement refused (the file locked) is reported, so the worker hands the items over again.
    sdk.refuseReplace = 1;
    // The service has not been started in this test: handing over device data works without it.
    // The one refusal set above is used up here, so the second hand-over succeeds.
    EXPECT_FALSE(service.OnDeviceDataCollected(items));
    EXPECT_TRUE(sdk.devices.empty());
    // May be 0 or 1, depending on whether this machine has a network to enroll on, so the check
    // below compares with it and not with a fixed number.
    const std::size_t writesAfterFirst = sdk.Writes().size();
    EXPECT_TRUE(service.OnDeviceDataCollected(items));

    ASSERT_GE(sdk.calls.size(), 2u);
    EXPECT_EQ(sdk.calls[0], L"ReplaceLocalDevice") << "this machine's old record goes only with the new one stored";
    EXPECT_EQ(sdk.calls[1], L"ReplaceLocalDevice");
    EXPECT_EQ(sdk.Writes().size(), writesAfterFirst) << "the silent enrollment ran once, at the first hand-over";
    ASSERT_EQ(sdk.devices.size(), 1u);
    const CdcDeviceRecord& local = sdk.devices[0];
    EXPECT_TRUE(local.isLocal);
    EXPECT_EQ(local.category, L"computer");
    EXPECT_EQ(local.os, L"windows");
    EXPECT_EQ(local.manufacturer, L"Maker");
    EXPECT_EQ(local.model, L"Model 7");
    EXPECT_EQ(local.deviceType, L"Mobile");
    EXPECT_FALSE(local.hostName.empty());
    // One record for each pair in the mac_types text, with the key as the address and the value as
    // the type.
    ASSERT_EQ(local.macs.size(), 2u);
    EXPECT_EQ(local.macs[1].macAddress, L"BB-HASH");
    EXPECT_EQ(local.macs[1].macType, L"bluetooth");

    // The silent enrollment reports the network only where this machine has one to enroll on.
    if (log.Text().find("doing self enroll now") == std::string::npos)
        GTEST_SKIP() << "no connected network with a default route here";
    // The device record went through ReplaceLocalDevice, so the single write here is the network
    // report from the first hand-over.
    const auto writes = sdk.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_FALSE(writes[0].network.networkId.empty());
    ASSERT_EQ(writes[0].network.entries.size(), 1u);
    EXPECT_FALSE(writes[0].network.entries[0].lastSeen.empty());
    ASSERT_EQ(writes[0].device.macs.size(), 1u);
    // The address reported for the device must be the one its network entry names, so that the two
    // can be matched.
    EXPECT_EQ(writes[0].device.macs[0].macAddress, writes[0].network.entries[0].deviceMac);
    // Within the hour the same network is not enrolled or reported again.
    service.PerformSilentEnrollment();
    EXPECT_TRUE(log.Contains("No network change . So dont do enrollment  again"));
    EXPECT_EQ(sdk.Writes().size(), 1u);
}
