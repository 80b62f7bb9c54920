// The monitored registry key: when monitoring may start, callbacks on changes of the key and its
// subtree, exceptions of the callback, and stopping from the callback and during one.
#include "logcontroller/Registry/MonitoredRegKey.h"

#include "LogControllerTestSupport.h"

#include "Logging/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace logctltest;

namespace {

class MonitoredRegKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A key of its own for each test, so that changes made by one cannot run the callback of
        // another.
        m_path = L"SOFTWARE\\QELTests\\" + UniqueName(L"MonitoredKey");
        ASSERT_EQ(m_key.create(HKEY_LOCAL_MACHINE, m_path.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // Closing comes first because it ends monitoring. The callbacks refer to locals of the
        // test body, which are gone by now, and deleting the key would be one more change to
        // report.
        m_key.close();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_path.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_path.c_str());
    }
    // Writes through a separate handle, as another program would. An empty subKey means the
    // watched key itself, and missing subkeys are created on the way. A failed assertion here
    // leaves this helper, not the calling test.
    void Write(const std::wstring& subKey, const wchar_t* name, DWORD value) {
        Ostrel::CRegKey key;
        const std::wstring path = subKey.empty() ? m_path : m_path + L"\\" + subKey;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(name, value), ERROR_SUCCESS);
    }

    std::wstring m_path;
    Ostrel::monitored_reg_key m_key;
};

// Collects what the key watcher reports through the library logger.
class CapturingHandler : public Ostrel::ILoggingHandler {
public:
    // A return of 0 means registered. A constructor cannot use the fatal assertions, so the test
    // checks the flag.
    CapturingHandler() { registered = Ostrel::CLogger::RegisterHandler(this) == 0; }
    ~CapturingHandler() { Ostrel::CLogger::UnregisterHandler(this); }
    int Log(int type, const wchar_t*, const wchar_t* function, unsigned int, const wchar_t* message) override {
        // Lines arrive on the watcher's thread while the test may be reading them, so both sides
        // take the lock.
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::to_wstring(type) + L"|" + function + L"|" + message);
        return 0;
    }
    std::vector<std::wstring> Lines() {
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }
    bool registered = false;

private:
    std::mutex m;
    std::vector<std::wstring> lines;
};

}  // namespace

TEST_F(MonitoredRegKeyTest, MonitoringNeedsAnOpenKeyAndACallback) {
    // Never opened, so there is no key to watch and the start must fail.
    Ostrel::monitored_reg_key closed;
    EXPECT_FALSE(closed.start_monitoring([] {}, true, REG_NOTIFY_CHANGE_LAST_SET));
    EXPECT_FALSE(m_key.start_monitoring(nullptr, true, REG_NOTIFY_CHANGE_LAST_SET));
    EXPECT_TRUE(m_key.start_monitoring([] {}, true, REG_NOTIFY_CHANGE_LAST_SET));
    // Closing ends monitoring; a closed key cannot be watched again.
    EXPECT_EQ(m_key.close(), ERROR_SUCCESS);
    EXPECT_FALSE(m_key.start_monitoring([] {}, true, REG_NOTIFY_CHANGE_LAST_SET));
}

TEST_F(MonitoredRegKeyTest, ChangesOfTheKeyAndItsSubtreeRunTheCallback) {
    std::atomic<int> calls{0};
    ASSERT_TRUE(m_key.start_monitoring([&] { ++calls; }, true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET));
    Write(L"", L"Value", 1);
    ASSERT_TRUE(WaitFor([&] { return calls >= 1; }));
    // One write can run the callback more than once, since creating a key and setting a value are
    // both watched. The test therefore looks for growth over this count, not for an exact number.
    const int afterFirst = calls;
    Write(L"Sub\\Deeper", L"Value", 2);
    EXPECT_TRUE(WaitFor([&] { return calls > afterFirst; })) << "a write in the subtree is seen too";
}

TEST_F(MonitoredRegKeyTest, WithoutTheSubtreeOnlyTheKeyItselfCounts) {
    Write(L"Sub", L"Value", 0);  // the subkey exists before monitoring starts
    std::atomic<int> calls{0};
    ASSERT_TRUE(m_key.start_monitoring([&] { ++calls; }, false, REG_NOTIFY_CHANGE_LAST_SET));
    Write(L"Sub", L"Value", 1);
    // That something does not happen cannot be polled for, so the callback gets 300 ms in which it
    // could wrongly run.
    Sleep(300);
    EXPECT_EQ(calls, 0);
    Write(L"", L"Value", 1);
    EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
}

TEST_F(MonitoredRegKeyTest, CallbackExceptionsAreReportedAndMonitoringGoesOn) {
    CapturingHandler handler;
    ASSERT_TRUE(handler.registered);
    std::atomic<int> calls{0};
    ASSERT_TRUE(m_key.start_monitoring(
        [&] {
            // Counted before the throw, so the calls that end in an exception count as well.
            const int n = ++calls;
            if (n == 1) throw std::runtime_error("boom");
            // An int is no std::exception, so this one has to be caught by the general handler and
            // gives the second message, without a text of its own.
            if (n == 2) throw 42;
        },
        true, REG_NOTIFY_CHANGE_LAST_SET));
    for (DWORD i = 1; i <= 3; ++i) {
        Write(L"", L"Value", i);
        // Waits for the callback before the next write; changes in quick succession could
        // otherwise be merged into one notification.
        ASSERT_TRUE(WaitFor([&] { return calls >= static_cast<int>(i); })) << "write " << i;
    }
    // Monitoring ends before the lines are read, so the list is final. Three calls give two lines,
    // because the third threw nothing.
    m_key.stop_monitoring();
    const std::vector<std::wstring> lines = handler.Lines();
    const std::wstring method = L"Ostrel::monitored_reg_key::registry_callback_thread";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"2|" + method + L"|STL exception caught while invoking registry key monitor callback: boom.");
    EXPECT_EQ(lines[1], L"2|" + method + L"|Unexpected exception caught while invoking registry key monitor callback.");
}

TEST_F(MonitoredRegKeyTest, StoppingFromTheCallbackIsRefused) {
    std::atomic<int> answer{-1};
    std::atomic<DWORD> error{0};
    ASSERT_TRUE(m_key.start_monitoring(
        [&] {
            // Stopping waits for the callback to finish, so from inside the callback it would wait
            // for itself. It is refused with an error instead.
            const bool stopped = m_key.stop_monitoring();
            error = GetLastError();
            // Written last: the test waits for answer to leave -1, and by then error is set.
            answer = stopped ? 1 : 0;
        },
        true, REG_NOTIFY_CHANGE_LAST_SET));
    Write(L"", L"Value", 1);
    ASSERT_TRUE(WaitFor([&] { return answer != -1; }));
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_POSSIBLE_DEADLOCK));
}

TEST_F(MonitoredRegKeyTest, DestroyingWaitsForTheRunningCallback) {
    // A key object of the test's own, so that it can be destroyed in the middle of the test.
    // KEY_NOTIFY is the right that watching for changes requires.
    auto key = std::make_unique<Ostrel::monitored_reg_key>();
    ASSERT_EQ(key->open(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_NOTIFY | KEY_QUERY_VALUE), ERROR_SUCCESS);
    std::atomic<bool> entered{false}, finished{false};
    ASSERT_TRUE(key->start_monitoring(
        [&] {
            entered = true;
            Sleep(400);
            finished = true;
        },
        true, REG_NOTIFY_CHANGE_LAST_SET));
    Write(L"", L"Value", 1);
    // Makes sure the callback is inside its 400 ms sleep when the key is destroyed; without this
    // wait the destruction could come before the callback had begun.
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    key.reset();
    // True only if reset waited for the callback to end. Otherwise the callback would go on using
    // locals and a key that no longer exist.
    EXPECT_TRUE(finished);
}

TEST_F(MonitoredRegKeyTest, StartingAgainReplacesTheCallback) {
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(m_key.start_monitoring([&] { ++first; }, true, REG_NOTIFY_CHANGE_LAST_SET));
    // A second start is accepted while the first is active, without a stop in between. From then
    // on a change runs the new callback and no longer the old one.
    ASSERT_TRUE(m_key.start_monitoring([&] { ++second; }, true, REG_NOTIFY_CHANGE_LAST_SET));
    Write(L"", L"Value", 7);
    ASSERT_TRUE(WaitFor([&] { return second >= 1; }));
    EXPECT_EQ(first, 0);
}
