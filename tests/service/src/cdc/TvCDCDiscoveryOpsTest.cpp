// The network-device discovery operations of the cloud-data object: registration, the cached
// device list per network and its background refresh, RefreshDiscovery and the device writes.
#include "CdcObjectFixture.h"

#include "cdc/CdcAppsStore.h"
#include "cdc/TvCDCDeviceUploadTask.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "support/LogCapture.h"

using namespace Torvan::TVQEL;
using namespace cdctest;
using cloudsim::Answer;

namespace {

// Drives the discovery operations of the cloud-data object. An application registers with
// StartDiscovery() and asks for the devices of a network; it gets the cached text at once, and a
// missing or expired list queues a job that posts to /cdc/discovereddevice. The tests call
// WaitForJobs() before they read requests or what a subscriber received. RefreshDiscovery() works
// on the upload task instead, through a property and a scheduler reset, and the device writes go
// to the discovery store. Refused calls throw, and Thrown() gives the message to compare.
constexpr const wchar_t* kDevicesList = L"{\"ttl\":\"30\",\"devices\":[{\"mac\":\"AA\"}],\"status\":\"fresh\"}";

class CdcDiscoveryOpsTest : public CdcObjectTest {
protected:
    void SetUp() override {
        CdcObjectTest::SetUp();
        // Gives network n1 the single device "AA" on the simulator; the fetched list then reads as
        // kDevicesList.
        ASSERT_TRUE(sim.State("cdc_devices", "{\"n1\":[{\"mac\":\"AA\"}]}"));
    }
    std::wstring Devices(const std::wstring& appId, const std::wstring& network, const std::wstring& device = L"dev1") {
        // Starts with a text that no list has, so an empty result proves that the call itself
        // emptied it.
        std::wstring list = L"unchanged";
        object->GetDiscoveredDevices(appId, network, device, list);
        return list;
    }
};

}  // namespace

// Empty IDs are refused before registration is looked at, and an application ID of 65 characters
// is refused by both StartDiscovery() and StopDiscovery(). Stopping an application that never
// started is no error; it returns false.
TEST_F(CdcDiscoveryOpsTest, OnlyRegisteredApplicationsGetDeviceLists) {
    EXPECT_EQ(Thrown([&] { Devices(L"app1", L""); }), L"nwid or appid is empty");
    EXPECT_EQ(Thrown([&] { Devices(L"", L"n1"); }), L"nwid or appid is empty");
    EXPECT_EQ(Thrown([&] { Devices(L"app1", L"n1"); }), L"appid app1 is not registered for startdiscovery.");
    EXPECT_FALSE(object->HasDiscoveryApps());
    EXPECT_FALSE(object->StopDiscovery(L"app1"));
    EXPECT_EQ(Thrown([&] { object->StartDiscovery(std::wstring(65, L'a')); }), L"appid too long");
    EXPECT_EQ(Thrown([&] { object->StopDiscovery(std::wstring(65, L'a')); }), L"appid too long");

    object->StartDiscovery(L"app1");
    // Registering twice keeps one row, so a single StopDiscovery() is enough to end it.
    object->StartDiscovery(L"app1");
    EXPECT_TRUE(object->HasDiscoveryApps());
    EXPECT_EQ(CdcAppsStore::CountApps(kCdcNetworkDiscoveryType), 1);
    EXPECT_TRUE(object->StopDiscovery(L"app1"));
    EXPECT_FALSE(object->HasDiscoveryApps());
}

TEST_F(CdcDiscoveryOpsTest, AStaleNetworkIsFetchedInTheBackgroundAndCachedForItsTtl) {
    // The account ID contains a quote, so the posted body shows that values are escaped again when
    // the request is built. The body also spells AccountId its own way, whatever the spelling
    // here, and leaves out subrefid.
    object->Initialize(L"{\"AppId\":\"app1\",\"accountid\":\"a\\\"q\",\"subrefid\":\"s\",\"ClientId\":\"client1\"}");
    object->StartDiscovery(L"app1");
    auto subscriber = std::make_shared<RecordingCallback>();
    object->Subscribe(L"app1", kCdcDiscoveredDeviceService, subscriber);

    EXPECT_EQ(Devices(L"app1", L"n1"), L"");
    EXPECT_EQ(object->JobsQueued(), 1u);
    object->WaitForJobs();
    const auto posts = RequestsTo("/cdc/discovereddevice");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              "{\"AppId\": \"app1\",\"AccountId\": \"a\\\"q\",\"ClientId\": \"client1\",\"DeviceMacAddress\": "
              "[\"dev1\"],\"NetworkIds\": [\"n1\"]}");
    EXPECT_EQ(subscriber->Received(), (std::vector<std::wstring>{kDevicesList}));

    // The list holds while its age is at most its ttl: at 30 seconds it is still fresh, at 31 it
    // is stale.
    clock.Advance(30);
    EXPECT_EQ(Devices(L"app1", L"n1"), kDevicesList);
    clock.Advance(1);
    // A stale answer still carries the old devices, with just the status changed, while a second
    // job fetches new ones.
    EXPECT_EQ(Devices(L"app1", L"n1"),
              L"{\"ttl\":\"30\",\"devices\":[{\"mac\":\"AA\"}],\"status\":\"stale\"}");
    EXPECT_EQ(object->JobsQueued(), 2u);
    object->WaitForJobs();
    EXPECT_EQ(RequestsTo("/cdc/discovereddevice").size(), 2u);
}

TEST_F(CdcDiscoveryOpsTest, OneJobWaitsPerNetworkWhileTheCloudIsSlow) {
    object->Initialize(kInitJson);
    object->StartDiscovery(L"app1");
    ASSERT_TRUE(sim.Route("/cdc/deepsecurity", Answer().Json("{}").DelayMs(1500)));
    Get(L"app1");  // keeps the worker busy
    // The worker is held for 1.5 seconds by the delayed answer, so the first of these calls queues
    // a job and the other four find it waiting. With the job for app1's data and the one for n2
    // that makes three.
    for (int i = 0; i < 5; ++i) Devices(L"app1", L"n1");
    Devices(L"app1", L"n2");
    EXPECT_EQ(object->JobsQueued(), 3u);
    object->WaitForJobs();
    EXPECT_EQ(RequestsTo("/cdc/discovereddevice").size(), 2u);
    // Once the job ran, a stale answer may queue again.
    clock.Advance(31);
    // 31 seconds is past the ttl of 30, and no job for n1 waits any more, so this call queues the
    // fourth.
    Devices(L"app1", L"n1");
    EXPECT_EQ(object->JobsQueued(), 4u);
}

TEST_F(CdcDiscoveryOpsTest, TheJobNeedsInitParamsWithAClientId) {
    object->StartDiscovery(L"app1");
    {
        qeltest::LogCapture log;
        // Missing init params do not make the call throw. The job is queued all the same and ends
        // with a log line instead of a request.
        Devices(L"app1", L"n1");
        object->WaitForJobs();
        EXPECT_TRUE(log.Contains("init_data empty for 'app1' and service 'CDC_DiscoveredDevice'.possibly "
                                 "Initialize() not called."));
    }
    // These params are enough for Initialize() but lack a client ID, so this time the job reports
    // a telemetry error.
    object->Initialize(L"{\"appid\":\"app1\",\"accountid\":\"a\",\"subrefid\":\"s\"}");
    Devices(L"app1", L"n1");
    object->WaitForJobs();
    EXPECT_TRUE(RequestsTo("/cdc/discovereddevice").empty());
    bool sawError = false;
    for (const auto& p : config.Telemetry().Packets())
        for (const auto& e : p.events) sawError |= e.name == L"clientId is empty.So cannot get device list.";
    EXPECT_TRUE(sawError);
}

// The call does nothing until an application is registered. After that an argument of 0 leads to
// 900, and a positive one is used as it is; each of these also resets a scheduler task.
TEST_F(CdcDiscoveryOpsTest, RefreshDiscoveryBringsTheUploadForward) {
    object->RefreshDiscovery(600);  // nobody registered
    EXPECT_TRUE(properties.values.empty());
    EXPECT_TRUE(scheduler.resets.empty());

    object->StartDiscovery(L"app1");
    object->RefreshDiscovery(0);
    EXPECT_EQ(properties.values[kFirstDeviceUploadTtlProperty], L"900");
    EXPECT_EQ(scheduler.resets, (std::vector<int>{8}));
    object->RefreshDiscovery(600);
    EXPECT_EQ(properties.values[kFirstDeviceUploadTtlProperty], L"600");

    // With the policy at 0 and a negative argument there is no usable interval, so the property
    // stays at 600 and no third reset follows.
    policy.edits[Constants::KRVAppId] = [](PolicyGeneralSettings& s) { s.cdc_ttl_firstdevice_upload = 0; };
    object->RefreshDiscovery(-1);
    EXPECT_EQ(properties.values[kFirstDeviceUploadTtlProperty], L"600");
    EXPECT_EQ(scheduler.resets.size(), 2u);
}

TEST_F(CdcDiscoveryOpsTest, DeviceWritesGoToTheDiscoveryStore) {
    CdcDeviceRecord device;
    device.hostName = L"printer";
    CdcNetworkRecord network;
    network.gatewayMac = L"GW";
    network.entries.push_back({L"M1", L"wifi/lan", L"1799999000", L"10.0.0.5"});
    // A device without a MAC is refused, and its network is not stored either: the count below
    // stays 0.
    EXPECT_EQ(Thrown([&] { object->UpdateNetworkAndDevice(network, device); }), L"failed to store device");
    std::vector<CdcNetworkRecord> none;
    EXPECT_EQ(TvCDCDiscoveryStore::CountDevicesSeenSince(network, 30, clock.Now()), 0);

    device.macs.push_back({L"M1", L"wifi/lan"});
    EXPECT_TRUE(object->UpdateNetworkAndDevice(network, device));
    EXPECT_EQ(TvCDCDiscoveryStore::CountDevicesSeenSince(network, 30, clock.Now()), 1);
    // A sighting needs its last-seen time. The device part is valid here, so the error comes from
    // storing the network.
    network.entries[0].lastSeen.clear();
    EXPECT_EQ(Thrown([&] { object->UpdateNetworkAndDevice(network, device); }), L"StoreNetwork failed");

    EXPECT_FALSE(object->RemoveDevice(device));  // a remote record
    // The flag on the record passed in decides: the same record, stored as remote, is accepted
    // once it says local.
    device.isLocal = true;
    EXPECT_TRUE(object->RemoveDevice(device));
}
