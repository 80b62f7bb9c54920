// Covers the core API's endpoint configuration against the simulated discovery service: a forced
// discovery request per accepted call, the 5-second pacing of identical calls, a failure reported
// in the discovery client's client form, and the application information handed to a client
// with no secret of the device written whole to the log.
#include "coresdk/coreSdk.h"

#include "service/coresdk/CoreSdkTestSupport.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "SecretScan.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace coretest {
namespace {

using discoverytest::Answer;
using discoverytest::DiscoveryRequests;
using discoverytest::Script;

const std::string kApp = "19d9d9d8-49be-4624-9925-78b60551327c";

// Each test runs a real core object against a simulator, with an enrolled identity already saved.
// World time is moved by hand for pacing, while the expiry times sent in answers are based on the
// current time.
class CoreSdkCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. That
        // is why TearDown checks `core` before using it.
        ASSERT_TRUE(sim.StartByName(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        world.config.m_osName = L"Windows";
        world.config.m_locale = L"en-US";
        core = new coreSdk(world.services);
        ASSERT_TRUE(core->Init(world.config));
        DeviceInfo device;
        device.deviceid = L"client-1";
        device.tempid = L"nonce-1";
        // The identity's expiry lies 86400 past the current time, so it cannot lapse during a
        // test.
        device.ttl = std::to_wstring(discoverytest::Now() + 86400);
        device.lastEnrollmentTime = std::to_wstring(discoverytest::Now());
        device.enrollstatus = L"enrolled";
        ASSERT_TRUE(device.Save());
    }
    void TearDown() override {
        if (core)
            core->Deinit();
        core.Reset();
    }

    // Sends the same two routing parameters each time, so two calls differ in the operation word
    // alone. Two are needed, because "upd" with a single parameter is refused with code 6.
    bool Configure(const std::string& op, TvSdkError& error) {
        std::wstring response;
        return core->ConfigureEndpoint(
            discoverytest::W("{\"application_id\":\"" + kApp + "\",\"op\":\"" + op +
                             "\",\"routing_params\":{\"a\":\"1\",\"b\":\"2\"}}"),
            response, error);
    }

    // The world is declared first and the core last, so the core's pointer goes away before the
    // objects it works with.
    CoreWorld world;
    cloudsim::Simulator sim;
    TSafePtr<coreSdk> core;
};

TEST_F(CoreSdkCloudTest, UpdRunsDiscoveryOnceInFiveSeconds) {
    Script script;
    script.answer = Answer(kApp, std::to_string(discoverytest::Now() + 900), {{"QEL_Policy", "https://policy.qelcloud.com/"}});
    ASSERT_TRUE(sim.State("applicationurls", script.ToJson()));
    TvSdkError error;
    ASSERT_TRUE(Configure("upd", error)) << discoverytest::U(error.message);
    EXPECT_EQ(DiscoveryRequests(sim).size(), 1u);
    // At 2 seconds the repeat is inside the pacing period: it reports success but sends nothing,
    // so the request count stays at 1.
    world.clock.Advance(2);
    EXPECT_TRUE(Configure("UPD", error)) << "the same word in another case is the same request";
    EXPECT_EQ(DiscoveryRequests(sim).size(), 1u);
    // Now 2 + 4 = 6 seconds have passed since the first call. The paced call in between did not
    // restart the period, otherwise only 4 seconds would count and no second request would go out.
    world.clock.Advance(4);
    EXPECT_TRUE(Configure("upd", error));
    EXPECT_EQ(DiscoveryRequests(sim).size(), 2u);
}

TEST_F(CoreSdkCloudTest, FailedAddIsReportedAndTriedAgain) {
    Script script;
    script.status = 500;
    script.answer = "{\"ErrorCode\":\"500\",\"ErrorDesc\":\"down\"}";
    ASSERT_TRUE(sim.State("applicationurls", script.ToJson()));
    // The clock stands still between the attempts. Had the first failure been recorded for pacing,
    // the second call would return true without a request.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        TvSdkError error;
        // Emptied on each pass, so the failure event found below belongs to this attempt.
        world.telemetry.packets.clear();
        EXPECT_FALSE(Configure("add", error));
        EXPECT_EQ(error.code, 4);
        EXPECT_FALSE(error.message.empty());
        bool sdFailure = false;
        // The event may sit in a session other than the first, so all packets are searched. The
        // name is compared first because `at` throws when an event has no error_id.
        for (const auto& packet : world.telemetry.Packets())
            for (const auto& event : packet.events)
                sdFailure = sdFailure || (event.name == L"SD Failure" && event.data.at(L"error_id") == L"OE.ERR.100");
        EXPECT_TRUE(sdFailure);
    }
    EXPECT_GE(DiscoveryRequests(sim).size(), 2u) << "a failure is not recorded, so the repeat is sent";
}

TEST_F(CoreSdkCloudTest, AppInfoGoesToTheClientAndNotWholeToTheLog) {
    // Replaces the identity saved by SetUp with longer values, which are unlikely to turn up in
    // the log by coincidence.
    DeviceInfo device;
    device.deviceid = L"0F1E2D3C4B5A69788796A5B4C3D2E1F0-1A2B3C4D5ESM";
    device.tempid = L"5b7e3c1a-9d2f-4e8b-a6c4-0f1e2d3c4b5a";
    device.ttl = std::to_wstring(discoverytest::Now() + 86400);
    device.lastEnrollmentTime = std::to_wstring(discoverytest::Now());
    device.enrollstatus = L"enrolled";
    ASSERT_TRUE(device.Save());
    Script script;
    script.answer = Answer(kApp, std::to_string(discoverytest::Now() + 900), {{"QEL_Policy", "https://policy.qelcloud.com/"}});
    ASSERT_TRUE(sim.State("applicationurls", script.ToJson()));

    // Capture starts after the row is saved and the simulator is scripted, so the text examined
    // comes from the request.
    qeltest::LogCapture log;
    TvSdkError error;
    std::wstring answer;
    ASSERT_TRUE(core->GetAppInfo(discoverytest::W("{\"application_id\":\"" + kApp + "\",\"op\":\"get\"}"), answer,
                                 error))
        << discoverytest::U(error.message);
    EXPECT_NE(answer.find(device.deviceid), std::wstring::npos) << "the client gets the identity";
    // Shows that the response was logged at all; without this the scan below could pass on a log
    // that has nothing in it.
    EXPECT_NE(log.Text().find("GetAppInfo response is:"), std::string::npos);

    cloudsim::SecretScan scan(sim);
    scan.AddSecret("client id", discoverytest::U(device.deviceid));
    scan.AddSecret("nonce", discoverytest::U(device.tempid));
    scan.Text("service log", log.Text());
    EXPECT_TRUE(scan.Findings().empty()) << scan.Report();
}

}  // namespace
}  // namespace coretest
