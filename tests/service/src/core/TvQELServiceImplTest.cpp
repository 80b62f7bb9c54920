// Start and Stop of the service object: the failure paths that take everything down again, the
// battery gate, Stop waiting for a running Start, power events around them and around each other,
// and the network rule.
#include "core/TvQELServiceImpl.h"

#include "CoreTestSupport.h"
#include "network/TvNetworkUtil.h"
#include "storage/TvQELSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Torvan::TVQEL;
using namespace coretest;

namespace {

// A laptop on AC power, so the battery never gates the start.
class StartTest : public ::testing::Test {
protected:
    // Members are built in the order written here and destroyed in reverse, so the apartment is
    // entered before the fakes exist and left after they are gone.
    ComApartment apartment;
    FakePower power{1, 100, 1};  // a laptop on AC power
    ProductValue batteryCheck{L"BatteryCheck"};
    // Tests that pass this module to a service build the service as a local of the test body, so
    // the service is destroyed first and its pointer to the module stays valid throughout.
    FakeModule module;
};

// One way for Start to fail. The arrange step is a plain function pointer, which the lambdas in
// the table can convert to because they capture nothing.
struct FailureCase {
    const char* name;
    void (*arrange)(FakeModule&);
    std::uint32_t code;
    bool reachedRunning;  // whether the running flag had been set before the failure
};

// Each row breaks one thing on an otherwise working module, so the code that comes back can be
// tied to that cause. Two rows share kStartSdkObject: a missing core SDK and a missing service
// control are reported alike.
const FailureCase kFailures[] = {
    {"no core setup", [](FakeModule& m) { m.coreSetupAvailable = false; }, kStartNoCoreSetup, false},
    {"database check fails", [](FakeModule& m) { m.integrityOk = false; }, kStartDatabaseCheck, false},
    {"core SDK factory fails", [](FakeModule& m) { m.coreSdkAvailable = false; }, kStartSdkObject, true},
    {"no service control", [](FakeModule& m) { m.controlAvailable = false; }, kStartSdkObject, true},
    {"core services fail", [](FakeModule& m) { m.startServicesOk = false; }, kStartCoreServices, true},
};

}  // namespace

TEST_F(StartTest, FailedStartTakesEverythingDownAndSaysWhy) {
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        // A new module and service for each row keep the journal to the calls of that one Start.
        // The module comes before the service so that it outlives it.
        FakeModule failing;
        c.arrange(failing);
        CTvQELServiceImpl service(&failing);
        EXPECT_FALSE(service.Start());
        EXPECT_EQ(service.GetStartFailureCode(), c.code);
        EXPECT_FALSE(service.IsRunning()) << "nothing is left running";
        EXPECT_TRUE(failing.journal.Has("Deinit")) << "the SDK objects are released";
        EXPECT_FALSE(service.ServiceLock().IsHeld());
        // The client id is synchronised after the database check. The first two rows therefore
        // expect no SyncClientId in the journal, and the three later failures expect it.
        EXPECT_EQ(failing.journal.Has("SyncClientId"), c.reachedRunning || c.code == kStartSdkObject);
    }
}

TEST_F(StartTest, StartRunsTheCoreServicesAndStopTakesThemDown) {
    // The check is switched on while the fixture reports AC power, so this start passes the
    // battery gate instead of skipping it.
    batteryCheck.SetDword(1);
    CTvQELServiceImpl service(&module);
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.GetStartFailureCode(), kStartOk);
    EXPECT_TRUE(service.IsRunning());
    EXPECT_EQ(module.journal.Count("StartServices"), 1);
    // No Deinit may be journaled before Stop. Without this check, the one after Stop could be
    // satisfied by a release that Start itself had made.
    EXPECT_FALSE(module.journal.Has("Deinit"));
    EXPECT_TRUE(service.Stop());
    EXPECT_FALSE(service.IsRunning());
    EXPECT_TRUE(module.journal.Has("Deinit"));
}

TEST_F(StartTest, BatteryGateAtTheCriticalLevel) {
    ProductValue critical(L"BatteryCriticalPercent");
    critical.Delete();  // the built-in 10
    batteryCheck.SetDword(1);
    // The limit belongs to the gated side. With the critical level at 10, charges of 9 and 10 hold
    // the core services back and 11 lets them start.
    struct {
        BYTE percent;
        bool coreStarted;
    } cases[] = {{9, false}, {10, false}, {11, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        // Takes the place of the fixture's AC reading for one turn of the loop. The first argument
        // is 0 for battery, where the fixture passes 1 for AC.
        FakePower onBattery(0, c.percent, 1);
        FakeModule gated;
        CTvQELServiceImpl service(&gated);
        // For a gated start, Start returns false although nothing failed. A caller has to look at
        // the failure code to tell the gate from a real failure, which the checks below pin down.
        EXPECT_EQ(service.Start(), c.coreStarted);
        EXPECT_EQ(gated.journal.Has("StartServices"), c.coreStarted);
        EXPECT_EQ(gated.journal.Has("DisableMessaging"), !c.coreStarted);
        // The gate is no failure: the service stays up and waits for power.
        EXPECT_EQ(service.GetStartFailureCode(), kStartOk);
        EXPECT_TRUE(service.IsRunning());
        EXPECT_FALSE(gated.journal.Has("Deinit"));
        // A gated service still counts as running, so it is stopped here as well before its module
        // goes out of scope.
        service.Stop();
    }
}

TEST_F(StartTest, BatteryCheckOffNeverGates) {
    batteryCheck.SetDword(0);
    // At 5 percent on battery the start would be gated if the check were on, so a successful Start
    // shows that the setting alone lifts the gate.
    FakePower onBattery(0, 5, 1);
    CTvQELServiceImpl service(&module);
    EXPECT_TRUE(service.Start());
    EXPECT_TRUE(module.journal.Has("StartServices"));
    service.Stop();
}

TEST_F(StartTest, StopDuringStartWaitsForIt) {
    // Both events are manual-reset and start unsignalled. Once set they stay set, so it does not
    // matter which thread gets to its wait first.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Holds Start in the middle of its database check, on the starter thread. The ten-second
    // limits let a broken run end with a failed check where it would otherwise hang.
    module.duringIntegrityCheck = [&] {
        SetEvent(inside);
        WaitForSingleObject(release, 10000);
    };
    CTvQELServiceImpl service(&module);
    std::thread starter([&] { service.Start(); });
    ASSERT_EQ(WaitForSingleObject(inside, 10000), WAIT_OBJECT_0);
    // Written by the stopper thread and read by the test thread while both run, hence atomic.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        service.Stop();
        stopped = true;
    });
    // Gives the stopper time to reach the lock. A Stop that did not wait would have set the flag
    // by now; a slow machine cannot fail the check, since the flag then simply stays false.
    Sleep(200);
    EXPECT_FALSE(stopped) << "Stop must wait for the Start that holds the lock";
    SetEvent(release);
    // Both threads are joined before the journal is read, so nothing is still appending to it.
    starter.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(service.IsRunning());
    EXPECT_LT(module.journal.calls.size(), 100u);
    EXPECT_EQ(module.journal.calls.back(), "Deinit") << "Stop ran after Start ended";
    CloseHandle(release);
    CloseHandle(inside);
}

TEST_F(StartTest, PowerEventDuringStartIsAppliedWhenStartEnds) {
    batteryCheck.SetDword(1);
    // The hook has to be set before Start, yet it needs the service that is built after it. It
    // captures this pointer by reference and finds it filled by the time Start runs the check.
    CTvQELServiceImpl* target = nullptr;
    module.duringIntegrityCheck = [&] { target->OnPowerNotification(kPowerResume); };
    CTvQELServiceImpl service(&module);
    target = &service;
    ASSERT_TRUE(service.Start());
    EXPECT_FALSE(service.HasPendingPowerEvent());
    EXPECT_EQ(module.pausedSeconds, 180) << "the resume that came during Start was kept and applied";
    EXPECT_EQ(service.NetworkManager().m_pausePeriod, 180);
    service.Stop();
}

TEST_F(StartTest, PowerEventDuringAPowerEventIsAppliedWhenThatOneEnds) {
    batteryCheck.SetDword(1);
    CTvQELServiceImpl service(&module);
    ASSERT_TRUE(service.Start());
    FakePower onBattery(0, 50, 1);  // above the critical level: battery mode alone stops nothing
    bool delivered = false;
    // Runs whenever the service reads the power state. The flag limits the delivery to the first
    // read, because applying the delivered events may read the power again and would otherwise
    // post them anew.
    onBattery.duringRead = [&] {
        if (delivered) return;
        delivered = true;
        service.OnPowerNotification(kPowerBatteryLow);
        service.OnPowerNotification(kPowerMonitorOff);
    };
    // Battery mode reads the power, and the hook then posts battery-low and monitor-off while this
    // event is still being handled. Both are held back and applied in that order before this call
    // returns.
    service.OnPowerNotification(kPowerBatteryMode);
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(service.HasPendingPowerEvent());
    EXPECT_EQ(module.journal.Count("StopServices"), 1) << "the battery-low that came meanwhile was applied";
    EXPECT_FALSE(service.AreNetworkEventsAllowed()) << "and so was the monitor-off after it";
    service.Stop();
}

TEST_F(StartTest, PowerEventsWhileRunning) {
    batteryCheck.SetDword(1);
    CTvQELServiceImpl service(&module);
    ASSERT_TRUE(service.Start());
    service.OnPowerNotification(kPowerMonitorOff);
    EXPECT_FALSE(service.AreNetworkEventsAllowed());
    service.OnPowerNotification(kPowerMonitorOn);
    EXPECT_TRUE(service.AreNetworkEventsAllowed());
    // The journal counts add up over the whole test. Start gave the first StartServices,
    // battery-low gives one StopServices, and the return to normal power gives the second
    // StartServices.
    service.OnPowerNotification(kPowerBatteryLow);
    EXPECT_EQ(module.journal.Count("StopServices"), 1);
    service.OnPowerNotification(kPowerNormal);
    EXPECT_EQ(module.journal.Count("StartServices"), 2);
    // Changed while the service runs: the next battery event already follows the new value, with
    // no restart in between.
    batteryCheck.SetDword(0);
    service.OnPowerNotification(kPowerBatteryLow);
    EXPECT_EQ(module.journal.Count("StopServices"), 1) << "battery events do nothing with the check off";
    service.OnPowerNotification(kPowerResume);
    EXPECT_EQ(module.pausedSeconds, 180) << "a resume pauses also with the check off";
    service.Stop();
    service.OnPowerNotification(kPowerNormal);
    EXPECT_EQ(module.journal.Count("StartServices"), 2) << "not running: nothing starts";
}

TEST(ServiceNetworkRule, SameNetworkWithinAnHour) {
    FakeModule module;
    CTvQELServiceImpl service(&module);
    // Static, so the clock lambda can read it without a capture. A fixed time makes the ages in
    // the table exact to the second.
    static std::int64_t now = 1'800'000'000;
    service.SetClockForTest([] { return now; });
    // The id of a network is its gateway MAC, router MAC and SSID joined by commas, here GW,R,S.
    // The route supplies the interface's MAC and address for the other two comparisons.
    ActiveNetwork network;
    network.m_gatewayMac = L"GW";
    network.m_routerMac = L"R";
    network.m_ssid = L"S";
    DefaultRoute route;
    route.m_interfaceMac = L"MAC";
    route.m_interfaceAddress = L"10.0.0.2";
    // The first two rows fix the limit: 3599 seconds still counts as the same network and 3600 no
    // longer does. The others differ in one field and are 10 seconds old, so age cannot be what
    // makes them changed.
    struct {
        const char* name;
        std::wstring networkId, mac, ip;
        std::int64_t secondsAgo;
        bool changed;
    } cases[] = {
        {"seen 3599 s ago", L"GW,R,S", L"MAC", L"10.0.0.2", 3599, false},
        {"seen 3600 s ago", L"GW,R,S", L"MAC", L"10.0.0.2", 3600, true},
        {"another network", L"GW,R,X", L"MAC", L"10.0.0.2", 10, true},
        {"another interface", L"GW,R,S", L"MAC2", L"10.0.0.2", 10, true},
        {"another address", L"GW,R,S", L"MAC", L"10.0.0.3", 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CdcNetworkRecord last;
        last.networkId = c.networkId;
        // The time is stored as decimal text, 1799996401 for the row seen 3599 seconds ago.
        last.entries.push_back({c.mac, L"", std::to_wstring(now - c.secondsAgo), c.ip});
        service.SetLastReportedNetworkForTest(last);
        EXPECT_EQ(service.HasNetworkChanged(network, route), c.changed);
    }
}

TEST(ServiceCallbacks, StoreAndRefresh) {
    FakeModule module;
    CTvQELServiceImpl service(&module);
    EXPECT_FALSE(service.Set(L"", L"value")) << "an empty name writes nothing";
    EXPECT_TRUE(service.Set(L"core-test-name", L"value"));
    std::wstring value;
    EXPECT_TRUE(service.Get(L"core-test-name", value));
    EXPECT_EQ(value, L"value");
    EXPECT_FALSE(service.Get(L"core-test-missing", value));
    // Set writes to the machine-wide registry, which outlives the process, so the test removes its
    // value itself.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Torvan\\QEL\\Store", L"core-test-name");

    // Not running: a refresh does nothing.
    service.onRefresh(0x40);
    EXPECT_FALSE(module.journal.Has("EnrollSelf"));

    // A null application is refused, while a named one is passed to the module and followed by a
    // context sync.
    EXPECT_FALSE(service.UpdateAppState(nullptr));
    EXPECT_TRUE(service.UpdateAppState(L"app"));
    EXPECT_TRUE(module.journal.Has("UpdateAppState app"));
    EXPECT_TRUE(module.journal.Has("ForceContextSync"));
    EXPECT_FALSE(service.BackupDatabases(L""));
    EXPECT_FALSE(service.ReportError(nullptr, L"m", 1));
    EXPECT_FALSE(service.Reserved());
}
