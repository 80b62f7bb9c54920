// The device upload task: its frequency, the upload document, a run against the simulator, the
// marks it leaves, and the retry sequence when the post fails.
#include "CdcObjectFixture.h"

#include "cdc/CdcAppsStore.h"
#include "cdc/CdcUploadRequest.h"
#include "cdc/TvCDCDeviceUploadTask.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "contextenroll/NetworkInfoStore.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"
#include "service/src/web/WebStopSupport.h"
#include "support/LogCapture.h"

using namespace Torvan::TVQEL;
using namespace cdctest;
using cloudsim::Answer;

namespace {

// Runs the device upload task through GetFrequency() and Execute() and checks what it returns,
// posts and leaves behind. AddPendingSighting() stores an enrolled network, a device and a
// sighting that links the two, and an application registered for network discovery is what makes
// Execute() send them. The outcome is then read from the simulator's requests, from the property
// values and, for a stopped upload, from the sighting's own row. The task keeps its failure count
// and override between calls, so the order of the calls within a test matters. The upload document
// is checked separately, straight from a request object.
class DeviceUploadTaskTest : public CdcObjectTest {
protected:
    void SetUp() override {
        CdcObjectTest::SetUp();
        task = std::make_unique<CTvCDCDeviceUploadTask>(services);
    }

    // The three records are tied by their MACs: "GW" joins the enrolled network to the sighting,
    // and "M1" joins the sighting to the device. Change one of them alone and the upload no longer
    // finds the pair. A failed ASSERT here leaves this helper but not the test that called it.
    void AddPendingSighting() {
        ActiveNetwork active;
        active.m_gatewayMac = L"GW";
        active.m_routerMac = L"R";
        active.m_ssid = L"S";
        active.m_connectionType = 1;
        active.m_lastEnrollmentTime = L"1";
        active.m_lastSeenTime = std::to_wstring(clock.Now());
        ASSERT_TRUE(NetworkInfoStore::Store(active));
        CdcDeviceRecord device;
        device.hostName = L"printer";
        device.macs.push_back({L"M1", L"wifi/lan"});
        ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(device));
        CdcNetworkRecord network;
        network.gatewayMac = L"GW";
        // Seen 60 seconds before the clock's present time and stored without an upload time, so
        // the sighting is recent and still pending.
        network.entries.push_back({L"M1", L"wifi/lan", std::to_wstring(clock.Now() - 60), L"10.0.0.2"});
        ASSERT_TRUE(TvCDCDiscoveryStore::StoreNetwork(network));
    }

    // Child-process body (stopping the web layer is for good): 0 when nothing counts as uploaded.
    int StoppedUploadMarksNothing() {
        AddPendingSighting();
        if (!CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1)) return 1;
        bool arrived = false;
        // The stop has to fall between the arrival of the post and its answer. The arrived flag
        // confirms this; without it, a run that never sent anything would look like a correct
        // stop.
        const std::int32_t pending = webtest::StopWhilePending(
            sim, "/cdc/updatedevice", "{}", [this] { return task->Execute(); }, arrived);
        if (!arrived || pending != kTaskNetworkError) return 2;
        // Once stopped, nothing is sent either.
        if (task->Execute() != kTaskNetworkError) return 3;
        // Looks for the key itself, because even an empty or zero upload time would mean that the
        // stopped run had written one.
        if (properties.values.count(kLastDeviceUploadedTimeProperty) != 0) return 4;
        // The sighting still waits for its upload.
        CTvQELDatabase db;
        std::vector<std::wstring> row;
        if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcnetworkmap"), false, true, L"", false, true) ||
            !db.QueryRow(L"SELECT lastuploadedtime FROM tb_cdcnetworkmap WHERE device_mac='M1'", {}, row))
            return 5;
        // A sighting never uploaded may hold an empty text or "0", and both give exit code 0. The
        // condition groups as (empty or "0") ? 0 : 6.
        return row.at(0).empty() || row.at(0) == L"0" ? 0 : 6;
    }

    // Held by pointer so that it can be built in SetUp(), after the base fixture is ready. As a
    // member of the derived class it is destroyed before the services it was given.
    std::unique_ptr<CTvCDCDeviceUploadTask> task;
};

}  // namespace

// Compares the whole text, so key order, four-space indentation and line breaks are all part of
// the check. The os value " linux " comes out trimmed, is_source is the text "0" or "1", and the
// source's empty host name and os are left out, while its empty MAC list and metadata still appear
// as [] and {}.
TEST(CdcUploadRequestTest, TheDocumentHasItsFixedLayout) {
    CdcUploadRequest request;
    CdcDeviceRecord remote;
    remote.hostName = L"printer";
    remote.os = L" linux ";
    remote.macs.push_back({L"M1", L"wifi/lan"});
    remote.rawValues[L"raw_dhcpvendorname"] = L"v";
    CdcDeviceRecord source;
    source.isLocal = true;
    source.properties[L"p"] = L"1";
    request.devices = {remote, source};
    CdcNetworkRecord bluetooth;
    bluetooth.gatewayMac = L"BT";
    bluetooth.networkId = L"BT,,";
    bluetooth.networkType = L"bluetooth";
    // The entry's type "bluetooth" does not appear in device_mac_list; there the sighting gives
    // just its MAC, time and address. The network's count, left empty here, is omitted as well.
    bluetooth.entries.push_back({L"M1", L"bluetooth", L"100", L"10.0.0.2"});
    request.networks = {bluetooth};
    std::wstring text;
    ASSERT_TRUE(request.ToJson(text));
    EXPECT_EQ(text, LR"({
    "device_list": [
        {
            "host_name": "printer",
            "mac_address_list": [
                {
                    "mac_address": "M1",
                    "mac_type": "wifi/lan"
                }
            ],
            "meta_data": {
                "raw_dhcpvendorname": "v"
            },
            "os": "linux",
            "is_source": "0",
            "properties": {}
        },
        {
            "mac_address_list": [],
            "meta_data": {},
            "is_source": "1",
            "properties": {
                "p": "1"
            }
        }
    ],
    "network_list": [
        {
            "network_mac_info": {
                "gateway_mac_hash": "BT",
                "network_id": "BT,,",
                "network_type": "bluetooth"
            },
            "device_mac_list": [
                {
                    "mac_address": "M1",
                    "last_seen_utc": "100",
                    "ip_address": "10.0.0.2"
                }
            ]
        }
    ]
})");
}

// Walks down the order of precedence. With no override and no property the answer is 86400, the
// property raises its own 900 above that, and an override of 5 beats the property. Setting the
// override to -1 removes it again.
TEST_F(DeviceUploadTaskTest, FrequencyComesFromOverrideThenPropertyThenPolicy) {
    EXPECT_EQ(task->GetName(), L"CDCDeviceUploadTask");
    EXPECT_EQ(task->GetFrequency(), 86400);
    properties.values[kFirstDeviceUploadTtlProperty] = L"900";
    EXPECT_EQ(task->GetFrequency(), 900);
    task->SetOverrideFrequency(5);
    EXPECT_EQ(task->GetFrequency(), 5);
    task->SetOverrideFrequency(-1);
    // A property of "0" means that no first-upload interval is set, so the policy decides. Its -1
    // is not usable, which gives 18000.
    properties.values[kFirstDeviceUploadTtlProperty] = L"0";
    policy.edits[Constants::KRVAppId] = [](PolicyGeneralSettings& s) { s.devicediscovery_upload_interval = -1; };
    EXPECT_EQ(task->GetFrequency(), 18000);
    // A policy that cannot be read ends at the same 18000 as an unusable value.
    policy.fail = true;
    EXPECT_EQ(task->GetFrequency(), 18000);
}

TEST_F(DeviceUploadTaskTest, ARunPostsPendingSightingsAndMarksThemUploaded) {
    AddPendingSighting();
    EXPECT_EQ(task->Execute(), kTaskSucceeded);  // nobody registered: nothing sent
    EXPECT_TRUE(RequestsTo("/cdc/updatedevice").empty());

    ASSERT_TRUE(CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1));
    properties.values[kFirstDeviceUploadTtlProperty] = L"900";
    task->SetOverrideFrequency(7);
    EXPECT_EQ(task->Execute(), kTaskSucceeded);
    // The override and the first-upload property hold for one upload. After the post the 7 is back
    // to -1 and the "900" is "0", so the next interval comes from the policy.
    EXPECT_EQ(task->GetOverrideFrequency(), -1);
    const auto posts = RequestsTo("/cdc/updatedevice");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find("\"host_name\": \"printer\""), std::string::npos);
    // No local device was stored, yet the document still carries an entry for the source.
    EXPECT_NE(posts[0].body.find("\"is_source\": \"1\""), std::string::npos);
    EXPECT_EQ(properties.values[kLastDeviceUploadedTimeProperty], std::to_wstring(clock.Now()));
    EXPECT_EQ(properties.values[kFirstDeviceUploadTtlProperty], L"0");

    // Everything was marked uploaded: the next run has nothing to send.
    EXPECT_EQ(task->Execute(), kTaskSucceeded);
    EXPECT_EQ(RequestsTo("/cdc/updatedevice").size(), 1u);
}

// Two failed posts return 1, the third returns 4 and clears the count, and the fourth returns 1 as
// the first failure of a new round. That is why ConsecutiveFailures() is 1 after four runs and not
// 4.
TEST_F(DeviceUploadTaskTest, FailedPostsRetryTwiceThenFailAndStartCountingAgain) {
    AddPendingSighting();
    ASSERT_TRUE(CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1));
    ASSERT_TRUE(sim.Route("/cdc/updatedevice", Answer().Status(503).Body("busy")));
    std::vector<std::int32_t> results;
    for (int i = 0; i < 4; ++i) results.push_back(task->Execute());
    EXPECT_EQ(results, (std::vector<std::int32_t>{1, 1, 4, 1}));
    EXPECT_EQ(task->ConsecutiveFailures(), 1u);
    EXPECT_EQ(properties.values.count(kLastDeviceUploadedTimeProperty), 0u);

    // The sightings stayed pending and go with the next successful post.
    ASSERT_TRUE(sim.Route("/cdc/updatedevice", Answer().Json("{}")));
    // One success is enough to clear the count, here from 1 to 0.
    EXPECT_EQ(task->Execute(), kTaskSucceeded);
    EXPECT_EQ(task->ConsecutiveFailures(), 0u);
}

// A limit of zero devices is reported as kTaskFailed before any post. This differs from having no
// registered application, where sending nothing counts as success.
TEST_F(DeviceUploadTaskTest, PolicyLimitsCanStopTheUpload) {
    AddPendingSighting();
    ASSERT_TRUE(CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1));
    policy.edits[Constants::KRVAppId] = [](PolicyGeneralSettings& s) { s.cdc_maxdevices_per_upload = 0; };
    EXPECT_EQ(task->Execute(), kTaskFailed);
    EXPECT_TRUE(RequestsTo("/cdc/updatedevice").empty());
}

// Zero would run the upload on every scheduler pass, a negative value never again.
TEST_F(DeviceUploadTaskTest, AnUploadIntervalBelowOneFallsBackWithOneWarning) {
    for (const int interval : {0, -7}) {
        qeltest::LogCapture log;
        policy.edits[Constants::KRVAppId] = [interval](PolicyGeneralSettings& s) {
            s.devicediscovery_upload_interval = interval;
        };
        // Asked twice on purpose: the fallback must hold both times, but the warning may be logged
        // just once.
        EXPECT_EQ(task->GetFrequency(), 18000) << interval;
        EXPECT_EQ(task->GetFrequency(), 18000) << interval;
        const std::string text = log.Text();
        // The text contains the value, so the warning about -7 is told apart from the earlier one
        // about 0.
        const std::string warning = "policy value " + std::to_string(interval) + " of 'devicediscovery_upload_interval'";
        const size_t first = text.find(warning);
        EXPECT_NE(first, std::string::npos) << interval;
        // The search restarts one character after the first match, so a second warning for the
        // same value would be found here.
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << interval;
    }
    // A usable value takes effect again at once; the earlier fallbacks do not stick.
    policy.edits[Constants::KRVAppId] = [](PolicyGeneralSettings& s) { s.devicediscovery_upload_interval = 600; };
    EXPECT_EQ(task->GetFrequency(), 600);
}

TEST_F(DeviceUploadTaskTest, AStopWhileThePostIsPendingMarksNothingUploaded) {
    // In this style the child process runs the test again from its start, with its own fixture,
    // instead of going on from a copy of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The helper's result becomes the exit code, so any code but 0 fails the test and its number
    // tells which step went wrong.
    EXPECT_EXIT(std::exit(StoppedUploadMarksNothing()), ::testing::ExitedWithCode(0), "");
}
