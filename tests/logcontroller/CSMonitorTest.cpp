// The connected-standby monitor: the state it reads at start (AoAc support, the "CSOn" value),
// the listener calls of the enter and exit events, and what Wine answers for the real state key.
#include "logcontroller/CSMonitor.h"

#include "LogControllerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

using namespace logctltest;

namespace {

// A monitor whose power capability is given and whose state key is the test's own.
class TestMonitor : public ETWLogging::CCSMonitor {
public:
    TestMonitor(bool aoac, std::wstring stateKey) : m_aoac(aoac), m_stateKey(std::move(stateKey)) {}
    // Replaces the question to the machine, so both answers can be tested on any host.
    bool IsAoAcCapable() override { return m_aoac; }
    std::wstring GetStateKeyPath() override { return m_stateKey; }

private:
    bool m_aoac;
    std::wstring m_stateKey;
};

// Calls may arrive on the monitor's thread while the test thread reads them, so both sides take
// the mutex. The thread id is kept with each call to tell a report made inside Start from one made
// by the monitor's thread.
class RecordingListener : public ETWLogging::ICStandbyListener {
public:
    void OnConnectedStandby(bool entering) override {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back({entering, GetCurrentThreadId()});
    }
    struct Call {
        bool entering;
        DWORD thread;
    };
    // Returns a copy taken under the lock, so the caller can index it while further calls come in.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }

private:
    std::mutex m;
    std::vector<Call> calls;
};

class CSMonitorTest : public ::testing::Test {
protected:
    // Only picks a name. The key does not exist until SetState creates it, so a test that skips
    // SetState runs without a state key.
    void SetUp() override { m_stateKey = L"SOFTWARE\\QELTests\\" + UniqueName(L"CS"); }
    void TearDown() override {
        // Results are ignored because the key may never have been created. The second call removes
        // the key itself should the first leave it.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_stateKey.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_stateKey.c_str());
    }
    // An empty csOn creates the key without the value, which is a different case from having no
    // key at all. A failed ASSERT ends only this helper; the calling test goes on, marked as
    // failed.
    void SetState(std::optional<DWORD> csOn) {
        Ostrel::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, m_stateKey.c_str()), ERROR_SUCCESS);
        if (csOn) {
            ASSERT_EQ(key.SetDWORDValue(L"CSOn", *csOn), ERROR_SUCCESS);
        }
    }
    std::wstring m_stateKey;
};

// Opens and never creates, so a null handle means that no event of that name exists. The access
// asked for is what SetEvent needs.
HANDLE OpenStandbyEvent(const wchar_t* name) { return OpenEventW(EVENT_MODIFY_STATE, FALSE, name); }

}  // namespace

// With AoAc support, only the value 1 counts as standby when the key exists: 0, 2 and a missing
// value all mean off. A missing key means on.
TEST_F(CSMonitorTest, StateAtStartFollowsAoAcAndCSOn) {
    struct Case {
        const char* what;
        bool aoac;
        bool keyPresent;
        std::optional<DWORD> csOn;
        bool enteringAtStart;
    };
    const Case cases[] = {
        {"no AoAc support: CSOn is not even looked at", false, true, 1, false},
        {"AoAc and CSOn 1", true, true, 1, true},
        {"AoAc and CSOn 0", true, true, 0, false},
        {"AoAc and CSOn 2", true, true, 2, false},
        {"AoAc, key without CSOn", true, true, std::nullopt, false},
        {"AoAc and no state key: assumed in standby", true, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // The previous case may have left its key behind, and the last case must find none.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_stateKey.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_stateKey.c_str());
        if (c.keyPresent) SetState(c.csOn);
        TestMonitor monitor(c.aoac, m_stateKey);
        RecordingListener listener;
        // Asked before Start, so the answer does not depend on a listener or a running thread.
        EXPECT_EQ(monitor.IsConnectedStandbyOn(), c.enteringAtStart) << c.what;
        ASSERT_TRUE(monitor.Start(&listener)) << c.what;
        // No waiting is needed: the report at start is made inside Start, on the calling thread,
        // so it is already recorded here.
        const auto calls = listener.Calls();
        if (c.enteringAtStart) {
            ASSERT_EQ(calls.size(), 1u) << c.what;
            EXPECT_TRUE(calls[0].entering);
            EXPECT_EQ(calls[0].thread, GetCurrentThreadId()) << "reported on the starting thread";
        } else {
            EXPECT_TRUE(calls.empty()) << c.what;
        }
    }
}

TEST_F(CSMonitorTest, StartNeedsAListener) {
    TestMonitor monitor(false, m_stateKey);
    EXPECT_FALSE(monitor.Start(nullptr));
}

TEST_F(CSMonitorTest, EnterAndExitEventsReachTheListenerOnTheMonitorThread) {
    TestMonitor monitor(false, m_stateKey);
    RecordingListener listener;
    // Without AoAc support nothing is reported at start, so the counts below begin at zero. It
    // also shows that the events work without that support.
    ASSERT_TRUE(monitor.Start(&listener));
    // The events are the vendor component's global names: the monitor created or opened them.
    Ostrel::UniqueKernelHandle enter(OpenStandbyEvent(ETWLogging::CCSMonitor::kEnterEventName));
    Ostrel::UniqueKernelHandle exit(OpenStandbyEvent(ETWLogging::CCSMonitor::kExitEventName));
    ASSERT_TRUE(enter && exit);

    // Leaving standby without having entered it is still reported; the controller ignores it.
    SetEvent(exit.Get());
    // Each call is awaited before the next signal, so the order of the recorded calls is the order
    // of the signals.
    ASSERT_TRUE(WaitFor([&] { return listener.Calls().size() == 1; }));
    SetEvent(enter.Get());
    ASSERT_TRUE(WaitFor([&] { return listener.Calls().size() == 2; }));
    SetEvent(exit.Get());
    ASSERT_TRUE(WaitFor([&] { return listener.Calls().size() == 3; }));
    const auto calls = listener.Calls();
    EXPECT_FALSE(calls[0].entering);
    EXPECT_TRUE(calls[1].entering);
    EXPECT_FALSE(calls[2].entering);
    for (const auto& call : calls) EXPECT_NE(call.thread, GetCurrentThreadId());
}

TEST_F(CSMonitorTest, DestroyingEndsTheThreadAndLaterSignalsGoNowhere) {
    RecordingListener listener;
    {
        // The inner scope destroys the monitor while the listener lives on to be inspected.
        TestMonitor monitor(false, m_stateKey);
        ASSERT_TRUE(monitor.Start(&listener));
    }
    // The events still exist while someone holds them; signalling them now reaches no one.
    Ostrel::UniqueKernelHandle enter(CreateEventW(nullptr, FALSE, FALSE, ETWLogging::CCSMonitor::kEnterEventName));
    // CreateEventW opens an existing event of this name or makes a new one, so the handle is valid
    // whether or not the event outlived the monitor.
    ASSERT_TRUE(enter);
    SetEvent(enter.Get());
    // A call that must not come can only be given time to show up; 200 ms is that time.
    Sleep(200);
    EXPECT_TRUE(listener.Calls().empty());
}

// Wine has no AoAc machine: the real monitor never reports standby at start, whatever the real
// state value says. The value is restored afterwards.
TEST_F(CSMonitorTest, RealStateKeyUnderWine) {
    RecordingListener listener;  // outlives the monitor's thread
    ETWLogging::CCSMonitor real;
    EXPECT_EQ(real.GetRootKey(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(real.GetStateKeyPath(), L"SOFTWARE\\Torvan\\Volatile\\RVD\\CS");
    EXPECT_EQ(real.GetEventsKeyPath(), L"SOFTWARE\\Torvan\\Volatile\\RVD\\CS\\Events");
    ASSERT_FALSE(real.IsAoAcCapable()) << "Wine reports no always-on, always-connected support";

    const wchar_t* path = L"SOFTWARE\\Torvan\\Volatile\\RVD\\CS";
    const wchar_t* top = L"SOFTWARE\\Torvan\\Volatile";
    HKEY probe = nullptr;
    // Notes what was there before the test, so that the cleanup at the end removes only keys that
    // were absent.
    const bool topExisted = RegOpenKeyExW(HKEY_LOCAL_MACHINE, top, 0, KEY_QUERY_VALUE, &probe) == ERROR_SUCCESS;
    if (probe) RegCloseKey(probe);
    HKEY existing = nullptr;
    const bool keyExisted = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS;
    DWORD saved = 0, size = sizeof(saved), type = 0;
    // The value is read only if the key could be opened. Its type and size are kept so that it can
    // be written back in the same form.
    const bool valueExisted =
        keyExisted && RegQueryValueExW(existing, L"CSOn", nullptr, &type, reinterpret_cast<BYTE*>(&saved), &size) ==
                          ERROR_SUCCESS;
    if (existing) RegCloseKey(existing);

    {
        Ostrel::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
        // On a machine with AoAc support this value would mean standby, as in the table above, so
        // the false below comes from the capability check.
        ASSERT_EQ(key.SetDWORDValue(L"CSOn", 1), ERROR_SUCCESS);
        EXPECT_FALSE(real.IsConnectedStandbyOn());
        ASSERT_TRUE(real.Start(&listener));
        EXPECT_TRUE(listener.Calls().empty());
        // Put back only after Start, so that the monitor starts with CSOn at 1.
        if (valueExisted) {
            key.SetValue(L"CSOn", type, &saved, size);
        } else {
            key.DeleteValue(L"CSOn");
        }
    }
    // If the top key was absent, everything under it came from this run and goes with it. If only
    // the CS key was absent, just that key goes. If both were there, neither branch runs.
    if (!topExisted) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, top);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, top);
    } else if (!keyExisted) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, path);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    }
}
