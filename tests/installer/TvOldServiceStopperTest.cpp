// Covers the disable-and-stop step for an earlier service: the wait rule, the stop polling over a
// scripted service (which states wait how long, when stop is asked again, where polling ends),
// and the real calls against services of the test's own under Wine's service manager.
#include "InstallerTestSupport.h"

#include "installer/TvOldServiceStopper.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace Torvan::TVQEL::Installer;
using installertest::TestService;

namespace {

// Records the pauses asked for; against a real service it sleeps a tenth of each, so that a
// service stopping in a second or two is seen in a few looks without the test waiting ten seconds.
class RecordingWaiter final : public ITvStopWaiter {
public:
    explicit RecordingWaiter(bool sleeps = false) : m_sleeps(sleeps) {}
    void Wait(DWORD milliseconds) override
    {
        waits.push_back(milliseconds);
        if (m_sleeps)
            Sleep(milliseconds / 10);
    }
    std::vector<DWORD> waits;

private:
    bool m_sleeps;
};

struct Look {
    DWORD state;
    DWORD waitHint;
};

// Answers status queries from a script; past its end it repeats the last answer, and an empty
// script fails every query.
class ScriptedService final : public ITvStoppableService {
public:
    ScriptedService(bool stopAccepted, std::deque<Look> looks) : m_stopAccepted(stopAccepted), m_looks(std::move(looks)) {}
    bool SendStop() override
    {
        ++stops;
        return m_stopAccepted;
    }
    bool QueryStatus(SERVICE_STATUS& status) override
    {
        ++queries;
        if (m_looks.empty())
            return false;
        status = SERVICE_STATUS{};
        status.dwCurrentState = m_looks.front().state;
        status.dwWaitHint = m_looks.front().waitHint;
        if (m_looks.size() > 1)
            m_looks.pop_front();
        return true;
    }
    int stops = 0;
    int queries = 0;

private:
    bool m_stopAccepted;
    std::deque<Look> m_looks;
};

TEST(StopWaitRule, ZeroMeansOneSecondAndLongHintsAreCutToTen)
{
    const std::pair<DWORD, DWORD> cases[] = {{0, 1000}, {1, 1}, {250, 250}, {1000, 1000}, {9999, 9999},
                                             {10000, 10000}, {10001, 10000}, {30000, 10000}, {0xFFFFFFFF, 10000}};
    for (const auto& [hint, wait] : cases)
        EXPECT_EQ(wait, StopPollWaitMilliseconds(hint)) << hint;
}

TEST(StopPolling, WaitsByTheHintOfEachStateUntilStoppedOrGivenUp)
{
    struct Case {
        const char* what;
        bool stopAccepted;
        std::deque<Look> looks;
        DWORD limit;
        std::vector<DWORD> waits;
        int stops;
    } cases[] = {
        {"stop refused: nothing polled", false, {{SERVICE_RUNNING, 0}}, 60000, {}, 1},
        {"already stopped on the first look", true, {{SERVICE_STOPPED, 0}}, 60000, {}, 1},
        {"stop pending, hint 0", true, {{SERVICE_STOP_PENDING, 0}, {SERVICE_STOP_PENDING, 0}, {SERVICE_STOPPED, 0}},
         60000, {1000, 1000}, 1},
        {"stop pending, hint 30000", true, {{SERVICE_STOP_PENDING, 30000}, {SERVICE_STOPPED, 0}}, 60000, {10000}, 1},
        {"stop pending, hint 2500", true, {{SERVICE_STOP_PENDING, 2500}, {SERVICE_STOPPED, 0}}, 60000, {2500}, 1},
        {"still running: asked again at every look", true,
         {{SERVICE_RUNNING, 0}, {SERVICE_RUNNING, 0}, {SERVICE_STOP_PENDING, 0}, {SERVICE_STOPPED, 0}}, 60000,
         {1000, 1000, 1000}, 3},
        {"start pending", true, {{SERVICE_START_PENDING, 4000}, {SERVICE_STOPPED, 0}}, 60000, {4000}, 1},
        {"continue pending", true, {{SERVICE_CONTINUE_PENDING, 0}, {SERVICE_STOPPED, 0}}, 60000, {1000}, 1},
        {"pause pending", true, {{SERVICE_PAUSE_PENDING, 0}, {SERVICE_STOPPED, 0}}, 60000, {1000}, 1},
        {"paused for good: waits by the rule until the limit", true, {{SERVICE_PAUSED, 0}}, 3000,
         {1000, 1000, 1000}, 1},
        {"stuck stop pending with a long hint", true, {{SERVICE_STOP_PENDING, 30000}}, 25000, {10000, 10000, 10000}, 1},
        {"query fails", true, {}, 60000, {}, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService service(c.stopAccepted, c.looks);
        RecordingWaiter waiter;
        StopAndWait(service, waiter, c.limit);
        EXPECT_EQ(c.waits, waiter.waits);
        EXPECT_EQ(c.stops, service.stops);
    }
}

TEST(StopPolling, DefaultLimitEndsAServiceThatNeverStops)
{
    ScriptedService service(true, {{SERVICE_PAUSED, 0}});
    RecordingWaiter waiter;
    StopAndWait(service, waiter);
    EXPECT_EQ(std::vector<DWORD>(kStopPollLimitMilliseconds / 1000, 1000), waiter.waits);
}

// The real service manager, with services of the test's own.
class StopUnderServiceManager : public ::testing::Test {};

TEST_F(StopUnderServiceManager, MissingServiceIsFalse)
{
    RecordingWaiter waiter;
    EXPECT_FALSE(DisableAndStopService(installertest::UniqueServiceName(L"absent").c_str(), waiter));
    EXPECT_TRUE(waiter.waits.empty());
}

TEST_F(StopUnderServiceManager, RunningServiceIsDisabledAndWaitedForUntilStopped)
{
    TestService service(installertest::UniqueServiceName(L"running"), 1500, 0, TestService::OnStop::Stops);
    ASSERT_TRUE(service.Created()) << service.CreateError();
    ASSERT_TRUE(service.Start());
    RecordingWaiter waiter(true);
    EXPECT_TRUE(DisableAndStopService(service.Name().c_str(), waiter));
    const installertest::ServiceState after = service.State();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), after.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), after.startType);
    // Stop pending with no hint: looked at once a second until it had stopped.
    EXPECT_FALSE(waiter.waits.empty());
    EXPECT_EQ(std::vector<DWORD>(waiter.waits.size(), 1000), waiter.waits);
    // Disabled means the service manager no longer starts it.
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), service.State().state);
}

TEST_F(StopUnderServiceManager, StoppedServiceIsDisabledWithoutWaiting)
{
    TestService service(installertest::UniqueServiceName(L"stopped"), 0, 0, TestService::OnStop::Stops);
    ASSERT_TRUE(service.Created()) << service.CreateError();
    RecordingWaiter waiter;
    EXPECT_TRUE(DisableAndStopService(service.Name().c_str(), waiter));
    EXPECT_TRUE(waiter.waits.empty());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), service.State().startType);
}

TEST_F(StopUnderServiceManager, PausedServiceThatIgnoresStopIsGivenUpOnAtTheLimit)
{
    TestService service(installertest::UniqueServiceName(L"paused"), 3000, 0, TestService::OnStop::Ignores);
    ASSERT_TRUE(service.Created()) << service.CreateError();
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.Pause());
    RecordingWaiter waiter;
    EXPECT_TRUE(DisableAndStopService(service.Name().c_str(), waiter, 4000));
    EXPECT_EQ(std::vector<DWORD>(4, 1000), waiter.waits);
    const installertest::ServiceState after = service.State();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_PAUSED), after.state);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DISABLED), after.startType);
}

TEST_F(StopUnderServiceManager, SlowStopWithALongHintIsPolledEveryTenSeconds)
{
    TestService service(installertest::UniqueServiceName(L"slow"), 2500, 30000, TestService::OnStop::Stops);
    ASSERT_TRUE(service.Created()) << service.CreateError();
    ASSERT_TRUE(service.Start());
    RecordingWaiter waiter(true);
    EXPECT_TRUE(DisableAndStopService(service.Name().c_str(), waiter));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), service.State().state);
    EXPECT_EQ(std::vector<DWORD>(waiter.waits.size(), 10000), waiter.waits);
    EXPECT_FALSE(waiter.waits.empty());
}

}  // namespace
