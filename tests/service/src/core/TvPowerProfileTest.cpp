// The power profile's translation of power broadcasts into the service's power events: sent on
// change only for the power source and battery level, every time for display and suspend.
#include "core/TvPowerProfile.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

constexpr GUID kDisplay = {0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};
constexpr GUID kBattery = {0xa7ad8041, 0xb45a, 0x4cae, {0x87, 0xa3, 0xee, 0xcb, 0xb4, 0x68, 0xa9, 0xe1}};
constexpr GUID kSource = {0x5d3e9a59, 0xe9d5, 0x4b00, {0xa6, 0xbd, 0xff, 0x34, 0xff, 0x51, 0x65, 0x48}};

// Windows declares Data as a one-byte array at the end of the header; the extra bytes leave room
// behind it for a reader that takes more than one byte.
struct Setting {
    POWERBROADCAST_SETTING header;
    BYTE more[3];
};

Setting Make(const GUID& guid, BYTE value) {
    Setting s{};
    s.header.PowerSetting = guid;
    s.header.DataLength = 1;
    s.header.Data[0] = value;
    return s;
}

class PowerProfileTest : public ::testing::Test {
protected:
    PowerProfileTest() {
        critical.Delete();  // the built-in 10
        profile.SetCallbackForTest([this](eQELPowerEvent e) { sent.push_back(e); });
    }
    // Sends the level the way a power broadcast brings it. The header is the first member of
    // Setting, so the address of s is also that of the POWERBROADCAST_SETTING.
    void Battery(BYTE percent) {
        Setting s = Make(kBattery, percent);
        profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &s);
    }
    coretest::ProductValue critical{L"BatteryCriticalPercent"};
    // Starts on battery at 50 percent. It is declared before the profile, so the faked status is
    // in place when the profile is constructed.
    coretest::FakePower power{0, 50, 1};
    CPowerProfile profile;
    std::vector<eQELPowerEvent> sent;
};

}  // namespace

TEST_F(PowerProfileTest, BatteryLevelSendsOnChangeOnly) {
    Battery(10);
    Battery(9);
    Battery(10);
    EXPECT_EQ(sent, std::vector<eQELPowerEvent>{kPowerBatteryLow}) << "low once at or below the critical level";
    // 11 is the first level above the critical 10, so it sends normal; 40 is still normal and
    // sends nothing.
    Battery(11);
    Battery(40);
    EXPECT_EQ(sent, (std::vector<eQELPowerEvent>{kPowerBatteryLow, kPowerNormal}));
    // Clears only the record: the profile still remembers that normal was its last event, which
    // the next check relies on.
    sent.clear();
    power.status.ACLineStatus = 1;
    Battery(5);
    EXPECT_TRUE(sent.empty()) << "on AC power a low level after normal sends nothing new";
}

TEST_F(PowerProfileTest, SourceDisplayAndSuspend) {
    Setting ac = Make(kSource, 0), dc = Make(kSource, 1), off = Make(kDisplay, 0), on = Make(kDisplay, 1),
            dim = Make(kDisplay, 2);
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &dc);
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &ac);
    // Without connected standby the display gives monitor off and on; dimming gives nothing.
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &off);
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &off);
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &dim);
    profile.PowerChangeNotification(PBT_POWERSETTINGCHANGE, &on);
    profile.PowerChangeNotification(PBT_APMSUSPEND, nullptr);
    profile.PowerChangeNotification(PBT_APMRESUMEAUTOMATIC, nullptr);
    // Of the nine notifications only seven give an event: the dimming and this status change add
    // none, while the repeated display-off is sent twice.
    profile.PowerChangeNotification(PBT_APMPOWERSTATUSCHANGE, nullptr);
    EXPECT_EQ(sent, (std::vector<eQELPowerEvent>{kPowerBatteryMode, kPowerNormal, kPowerMonitorOff, kPowerMonitorOff,
                                                 kPowerMonitorOn, kPowerSuspend, kPowerResume}));
}

TEST_F(PowerProfileTest, NothingAfterUnregisterOrWithoutCallback) {
    profile.Unregister();
    Battery(5);
    EXPECT_EQ(sent.size(), 1u) << "the notification under way is delivered";
    // Going from 5 to 50 would normally send kPowerNormal, so an unchanged count shows that the
    // callback is gone and not merely that nothing changed.
    Battery(50);
    EXPECT_EQ(sent.size(), 1u) << "then the callback is dropped";
}

TEST(PowerProfileInit, NoBatterySwitchesTheCheckOff) {
    coretest::ProductValue check(L"BatteryCheck");
    // Set to 1 first, so the 0 read back below can only come from Initialize.
    check.SetDword(1);
    coretest::FakePower desktop(1, 255, 128);
    CPowerProfile profile;
    EXPECT_EQ(profile.Initialize(), 0);
    // The result of the registry read is not checked; starting from -1 makes a failed read fail
    // the comparison with 0.
    int value = -1;
    DWORD size = sizeof(value);
    RegGetValueW(HKEY_LOCAL_MACHINE, Constants::kProductRegPath, L"BatteryCheck", RRF_RT_REG_DWORD, nullptr, &value,
                 &size);
    EXPECT_EQ(value, 0);
    // Replaces the faked status while the desktop one still exists; the same profile then
    // initializes although BatteryCheck is now 0.
    coretest::FakePower laptop(0, 50, 1);
    EXPECT_EQ(profile.Initialize(), 1) << "the power library loads from the system folder";
}
