// The task scheduler: which task a selection pass picks and when, randomised runs of overdue
// tasks, what each result of a run leads to, and the thread's sleeps, pause, wake-ups and stop,
// with last runs that survive a restart.
#include "scheduler/TvTaskScheduler.h"

#include "base/ITvOSFactory.h"
#include "network/TvNetworkingCallback.h"
#include "scheduler/TvCustomPolicyRefreshTask.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentDataUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvInstrumentationDataUploadTask.h"
#include "scheduler/TvPolicyRefreshTask.h"
#include "scheduler/TvTaskStore.h"
#include "service/src/network/FakeNetworkPlatform.h"
#include "service/src/scheduler/SchedulerTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace Torvan::TVQEL;
using namespace schedtest;

namespace {

// Everything a scheduler needs, with the clock at kStartTime.
struct Rig {
    storagetest::TempFolder folder{L"sched"};
    storagetest::ActiveConfig config{folder.Path()};
    ManualClock clock;
    FixedRandom random;
    FakePolicy policy;
    FakeDiscovery discovery;
    ScriptedTask::Counters counters;
    // Declared last because Make takes the addresses of the members above. It is also destroyed
    // first, while the clock, the fakes and the counters its tasks write to still exist.
    std::unique_ptr<CTvTaskScheduler> scheduler = Make();

    // Also used for a second scheduler on the same folder and clock, which is how a service
    // restart is imitated.
    std::unique_ptr<CTvTaskScheduler> Make() {
        return std::make_unique<CTvTaskScheduler>(TvSchedulerServices{&policy, &discovery, &clock, &random});
    }
    // The scheduler takes over the task and may delete it: on removal, on result kTaskRemove, or
    // straight away when the type is already held. The returned pointer is good only as long as
    // the scheduler keeps the task.
    ScriptedTask* Add(int type, const std::wstring& name, std::int64_t frequency) {
        auto* task = new ScriptedTask(name, frequency, &counters);
        scheduler->AddTask(type, task);
        return task;
    }
    // One selection pass: the chosen task's name (empty for none) and its delay.
    std::pair<std::wstring, std::int64_t> Pass() {
        CTvScheduledTask* next = nullptr;
        const std::int64_t delay = scheduler->GetNextTaskToExecute(next);
        // The name has to be read before the release, which can delete a task that was removed in
        // the meantime.
        const std::wstring name = next ? next->GetName() : L"";
        scheduler->ReleaseTask(next);
        return {name, delay};
    }
    // Randomization needs two consents, the policy's switch and the service's own flag from
    // discovery. QEL_Policy is the service behind the policy refresh task. The range is in hours,
    // so "0,4" means 0 to 14400 s; the pending interval of 4 is in hours too.
    void EnableRandomization(const std::wstring& randomize, const std::wstring& range = L"0,4") {
        policy.m_settings.randomization_enabled = true;
        policy.m_settings.randomization_pending_interval = 4;
        policy.m_settings.randomization_time_range = range;
        discovery.Add(L"QEL_Policy", L"", randomize);
    }
};

// Answers a wait for the network at once with a fixed result, so the tests need no real
// connectivity and no real time.
class FakeNetworkingCallback : public TBase<ITvQELNetworkingCallbackV2> {
public:
    explicit FakeNetworkingCallback(bool online) : m_online(online) {}
    void start() override {}
    bool waitForNetwork(std::int32_t) override {
        ++m_waits;
        // Runs before the answer is given, which lets a test act while the scheduler is in the
        // middle of the wait.
        if (m_onWait) m_onWait();
        return m_online;
    }
    void stop() override {}
    bool m_online;
    // Atomic because the wait can be made on the scheduler's thread while the test reads the
    // count.
    std::atomic<int> m_waits{0};
    std::function<void()> m_onWait;
};

class FakeOSFactory : public ITvOSFactory {
public:
    // The factory keeps one reference for its whole life, so the callback survives the scheduler
    // releasing its own and the count can still be read afterwards.
    explicit FakeOSFactory(bool online) : m_callback(new FakeNetworkingCallback(online)) { m_callback->AddRef(); }
    ~FakeOSFactory() { m_callback->Release(); }
    // Hands out the same object each time, so the waits of several runs add up in one counter.
    bool CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>& callback) override {
        callback = m_callback;
        return true;
    }
    FakeNetworkingCallback* m_callback;
};

// Hands out the service's own networking callback.
class ServiceOSFactory : public ITvOSFactory {
public:
    // Unlike the fake above, this makes a new callback for each request and leaves it to the
    // caller's pointer.
    bool CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>& callback) override {
        callback = new TvNetworkingCallback();
        return true;
    }
};

}  // namespace

TEST(TvTaskScheduler, SelectionPicksTheTaskDueFirst) {
    struct Case {
        const char* what;
        // The order counts, because equal delays are decided by it.
        std::vector<std::pair<std::wstring, std::int64_t>> tasks;  // added in this order
        std::int64_t advance;
        std::wstring chosen;
        // When nothing is chosen the delay is 0 as well, so only the empty name tells that apart
        // from a task that is due now.
        std::int64_t delay;
    };
    const Case cases[] = {
        {"a new task waits one period; ties go to the first added", {{L"A", 3600}, {L"B", 3600}}, 0, L"A", 3600},
        {"the shorter period wins", {{L"A", 3600}, {L"B", 1800}}, 0, L"B", 1800},
        {"period 0 runs at once", {{L"A", 3600}, {L"B", 0}}, 0, L"B", 0},
        {"negative periods are skipped", {{L"A", -1}, {L"B", -5}}, 0, L"", 0},
        {"a skipped task does not hide the next", {{L"A", -1}, {L"B", 600}}, 0, L"B", 600},
        {"the period counts from the last run", {{L"A", 3600}}, 1000, L"A", 2600},
        {"an overdue task runs at once", {{L"A", 3600}}, 5000, L"A", 0},
        {"no task", {}, 0, L"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Each task needs a type of its own, since a type already held would drop the newcomer.
        int type = 20;
        for (const auto& [name, frequency] : c.tasks) rig.Add(type++, name, frequency);
        // The clock moves after the tasks were added, and a new task counts from that moment.
        // After 1000 s a period of 3600 leaves 2600; after 5000 s the task is overdue and the
        // delay stops at 0 instead of going negative.
        rig.clock.Advance(c.advance);
        const auto [name, delay] = rig.Pass();
        EXPECT_EQ(name, c.chosen);
        EXPECT_EQ(delay, c.delay);
    }
}

TEST(TvTaskScheduler, ATaskWithoutPersistedRunsWaitsItsFullPeriodEveryPass) {
    Rig rig;
    auto* task = new ScriptedTask(L"A", 600, &rig.counters);
    // Such a task has no stored last run, so each pass counts its period from the present.
    // Although 5000 s have passed, the delay is still the full 600.
    task->m_persisted = false;
    rig.scheduler->AddTask(3, task);
    rig.clock.Advance(5000);
    EXPECT_EQ(rig.Pass(), std::make_pair(std::wstring(L"A"), std::int64_t{600}));
}

TEST(TvTaskScheduler, LongOverdueRandomizableTaskGetsARandomTimeOnce) {
    Rig rig;
    rig.EnableRandomization(L"true");
    rig.Add(kTaskTypePolicyRefresh, L"PolicyRefreshTask", 3600);
    // With a period of one hour, six hours make the task five hours late, which is beyond the
    // pending interval of four.
    rig.clock.Advance(6 * 3600);

    // The pass that draws does not choose; the next one chooses with the drawn delay and forgets it.
    EXPECT_EQ(rig.Pass().first, L"");
    // The bounds are the policy's "0,4" turned from hours into seconds.
    EXPECT_EQ(rig.random.m_low, 0);
    EXPECT_EQ(rig.random.m_high, 4 * 3600);
    // The fixed random source yields 5000, and the drawn time is that many seconds after the
    // present, not after the last run.
    EXPECT_EQ(rig.scheduler->RandomizedTime(kTaskTypePolicyRefresh), kStartTime + 6 * 3600 + 5000);
    // 1000 of the 5000 s go by, so the next pass has to answer 4000.
    rig.clock.Advance(1000);
    EXPECT_EQ(rig.Pass(), std::make_pair(std::wstring(L"PolicyRefreshTask"), std::int64_t{4000}));
    // Choosing uses up the drawn time. The task has not been run here and is still overdue, so the
    // following pass draws again, making two draws.
    EXPECT_FALSE(rig.scheduler->RandomizedTime(kTaskTypePolicyRefresh));
    EXPECT_EQ(rig.Pass().first, L"");  // chosen once, then a new draw
    EXPECT_EQ(rig.random.m_draws, 2);
}

TEST(TvTaskScheduler, OverdueTasksOutsideTheRandomizationRulesRunAtOnce) {
    struct Case {
        const char* what;
        bool enabled;
        std::wstring randomize;
        std::int64_t overdueHours;
        bool discoveryFails;
    };
    const Case cases[] = {
        {"late by less than the pending interval", true, L"true", 2, false},
        {"service not randomizable", true, L"false", 6, false},
        {"randomization off in policy", false, L"true", 6, false},
        {"discovery failing turns it off", true, L"true", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.EnableRandomization(c.randomize);
        rig.policy.m_settings.randomization_enabled = c.enabled;
        // Without an answer from discovery no service can count as randomizable, and the overdue
        // task runs at once.
        rig.discovery.m_fail = c.discoveryFails;
        rig.Add(kTaskTypePolicyRefresh, L"PolicyRefreshTask", 3600);
        // One period plus the lateness: 2 hours stay below the pending interval of 4, while 6
        // hours exceed it, so those rows depend on the other conditions.
        rig.clock.Advance(3600 + c.overdueHours * 3600);
        EXPECT_EQ(rig.Pass(), std::make_pair(std::wstring(L"PolicyRefreshTask"), std::int64_t{0}));
        // A delay of 0 could also have been drawn, so the count proves that no draw took place.
        EXPECT_EQ(rig.random.m_draws, 0);
    }
}

TEST(TvTaskScheduler, AnInvalidRandomizationRangeFallsBackToZeroToFourHours) {
    // A usable range is exactly two numbers with the lower one first. "5,2" is reversed and the
    // others have one, none or three values, so they give 0 to 14400 s. "2,10" is taken as it is:
    // 2 * 3600 = 7200 and 10 * 3600 = 36000.
    const std::pair<std::wstring, std::pair<std::int64_t, std::int64_t>> cases[] = {
        {L"5,2", {0, 14400}}, {L"3", {0, 14400}},     {L"", {0, 14400}},
        {L"1,2,3", {0, 14400}}, {L"2,10", {7200, 36000}},
    };
    for (const auto& [range, expected] : cases) {
        SCOPED_TRACE(std::string(range.begin(), range.end()));
        Rig rig;
        rig.EnableRandomization(L"1", range);
        rig.Add(kTaskTypePolicyRefresh, L"PolicyRefreshTask", 3600);
        // Ten hours on a period of one hour are nine hours late, enough for a draw in every row.
        rig.clock.Advance(10 * 3600);
        // The pass is made only for its draw; the random source keeps the bounds it was asked for.
        rig.Pass();
        EXPECT_EQ(std::make_pair(rig.random.m_low, rig.random.m_high), expected);
    }
}

TEST(TvTaskScheduler, ARandomizeFlagOnceTrueStaysTrue) {
    Rig rig;
    rig.policy.m_settings.randomization_enabled = true;
    rig.discovery.Add(L"QEL_Policy", L"", L"true");
    rig.discovery.Add(L"QEL_CommandTracker", L"", L"1");
    rig.discovery.Add(L"QEL_Custom_Policy", L"", L"TRUE");  // exact text only
    // Belongs to no task; the reading must pass over it and still succeed.
    rig.discovery.Add(L"Unknown_Service", L"", L"true");
    ASSERT_TRUE(rig.scheduler->ReadRandomizationDataFromPolicyAndSD());
    EXPECT_TRUE(rig.scheduler->IsRandomizable(kTaskTypePolicyRefresh));
    EXPECT_TRUE(rig.scheduler->IsRandomizable(kTaskTypeAckMessages));  // the command tracker ends as 12
    // The command tracker's flag reaches the acknowledge task alone, not the pending command task.
    EXPECT_FALSE(rig.scheduler->IsRandomizable(kTaskTypePendingCommand));
    EXPECT_FALSE(rig.scheduler->IsRandomizable(kTaskTypeCustomPolicyRefresh));

    // Discovery now says false for the same service. Reading again succeeds but does not take back
    // a flag that was already true.
    rig.discovery.m_entries[0].additional_params.randomize = L"false";
    ASSERT_TRUE(rig.scheduler->ReadRandomizationDataFromPolicyAndSD());
    EXPECT_TRUE(rig.scheduler->IsRandomizable(kTaskTypePolicyRefresh));
    // Each reading asks discovery once.
    ASSERT_EQ(rig.discovery.m_calls.size(), 2u);
    EXPECT_EQ(rig.discovery.m_calls[0].appId, Constants::CoreAppId);
    EXPECT_FALSE(rig.discovery.m_calls[0].fallBack);
    EXPECT_TRUE(rig.discovery.m_calls[0].stale);
}

TEST(TvTaskScheduler, AFailedRunIsDelayedByTheFailureDelay) {
    struct Case {
        const char* what;
        bool policyFails;
        int serverDownTtl;
        std::int64_t delay;
    };
    const Case cases[] = {
        {"built-in default", false, 300, 300},
        {"policy value", false, 120, 120},
        {"zero would rerun at once", false, 0, 77},
        {"no policy: the module configuration's delay", true, 300, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Differs from the policy values in the table, so a delay of 77 shows that it came from
        // the module configuration. A policy value of 0 leads there as well.
        rig.config.Config().m_taskRetryDelay = 77;
        rig.policy.m_settings.server_down_ttl = c.serverDownTtl;
        auto* task = rig.Add(4, L"A", 3600);
        rig.policy.m_fail = c.policyFails;
        task->m_result = kTaskFailed;
        rig.clock.Advance(3600);
        // The thread was never started; the run takes place on the test's own thread, and its
        // outcome can be read right after the call.
        rig.scheduler->ExecuteTask(task);
        EXPECT_EQ(task->GetOverrideFrequency(), c.delay);
        // A failed run is recorded like any other, and the delay then counts from it. Without the
        // record the task would stay overdue.
        EXPECT_EQ(rig.scheduler->LastExecutionTime(L"A"), kStartTime + 3600);
        EXPECT_EQ(task->ExecutionCount(), 1u);
    }
}

TEST(TvTaskScheduler, ResultFiveRemovesTheTaskItsRowAndDestroysIt) {
    Rig rig;
    auto* task = rig.Add(kTaskTypeDeviceCallback, L"DeviceCallbackTask", 0);
    task->m_result = kTaskRemove;
    std::map<std::wstring, std::int64_t> rows;
    // Adding the task has already written its row, so its absence further down is the result of
    // the removal.
    ASSERT_TRUE(TaskStore::Load(rows));
    ASSERT_EQ(rows.count(L"DeviceCallbackTask"), 1u);

    // This deletes the task, so the pointer must not be used afterwards; the deletion is read from
    // the counters, which belong to the rig.
    rig.scheduler->ExecuteTask(task);
    EXPECT_FALSE(rig.scheduler->HasTask(kTaskTypeDeviceCallback));
    EXPECT_EQ(rig.counters.deletions, 1);
    ASSERT_TRUE(TaskStore::Load(rows));
    EXPECT_EQ(rows.count(L"DeviceCallbackTask"), 0u);
    // A name without a record gives 0, so no trace is left in memory either.
    EXPECT_EQ(rig.scheduler->LastExecutionTime(L"DeviceCallbackTask"), 0);
}

TEST(TvTaskScheduler, ANetworkErrorIsLeftUnrecordedOnlyForAStopOrOneRerunOnceTheNetworkIsBack) {
    struct Case {
        const char* what;
        bool online;       // what the wait answers
        bool stopInWait;   // the scheduler is stopped while the task waits
        // After the first failed run and after a second one right after it.
        std::int64_t lastRun[2];
        // -1 stands for no override and 0 for a rerun at once.
        std::int64_t override[2];
    };
    const Case cases[] = {
        {"internet up: recorded and delayed", true, false, {kStartTime + 100, kStartTime + 100}, {300, 300}},
        {"network back: one rerun at once, then recorded and delayed", false, false, {kStartTime, kStartTime + 100},
         {0, 300}},
        {"stopped while waiting: not recorded", false, true, {kStartTime, 0}, {-1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeOSFactory factory(c.online);
        rig.config.Config().m_pFactory = &factory;
        auto* task = rig.Add(4, L"A", -1);  // the thread leaves it alone
        task->m_result = kTaskNetworkError;
        rig.scheduler->Start();
        // Stop is called from inside the wait, in the middle of ExecuteTask. The interrupted run
        // must leave neither a record nor a delay, so that the task is still due after a restart.
        if (c.stopInWait) factory.m_callback->m_onWait = [&] { rig.scheduler->Stop(); };
        // Moves the clock away from the start time, so a recorded run shows kStartTime + 100 and
        // an unrecorded one kStartTime.
        rig.clock.Advance(100);
        // The stopped scheduler gets only one run, so the second values in that row are never
        // compared.
        for (int run = 0; run < (c.stopInWait ? 1 : 2); ++run) {
            rig.scheduler->ExecuteTask(task);
            EXPECT_EQ(factory.m_callback->m_waits, run + 1);
            EXPECT_EQ(rig.scheduler->LastExecutionTime(L"A"), c.lastRun[run]) << "run " << run;
            // With the network back, the first failure gives 0 and no record. The second, right
            // after it, is recorded and gives 300, which keeps a task that goes on failing from
            // running without pause.
            EXPECT_EQ(task->GetOverrideFrequency(), c.override[run]) << "run " << run;
        }
        rig.scheduler->Stop();
        // The factory is local to this pass of the loop and goes before the rig, so the
        // configuration must not keep pointing to it.
        rig.config.Config().m_pFactory = nullptr;
    }
}

TEST(TvTaskScheduler, ASuccessAfterTheNetworkCameBackAllowsTheNextRerun) {
    Rig rig;
    FakeOSFactory factory(false);
    rig.config.Config().m_pFactory = &factory;
    auto* task = rig.Add(4, L"A", -1);
    rig.scheduler->Start();
    task->m_result = kTaskNetworkError;
    rig.scheduler->ExecuteTask(task);
    EXPECT_EQ(task->GetOverrideFrequency(), 0);
    // The success in between is what makes the difference: two network failures in a row would end
    // in a recorded run and a delay of 300, as the test above shows.
    task->m_result = kTaskSucceeded;
    rig.scheduler->ExecuteTask(task);
    task->m_result = kTaskNetworkError;
    rig.scheduler->ExecuteTask(task);  // a new failure: the network may well have come back again
    EXPECT_EQ(task->GetOverrideFrequency(), 0);
    rig.scheduler->Stop();
    rig.config.Config().m_pFactory = nullptr;
}

TEST(TvTaskScheduler, BackOffFollowsThePolicyListPerServiceAndResetsOnSuccess) {
    Rig rig;
    rig.policy.m_settings.er_exponential_Retry = true;
    // The failures walk along this list, 60 then 120, and then stay at the last entry. Discovery
    // marks the service for this kind of retry, and the letter case of "EXPO" does not matter.
    rig.policy.m_settings.er_exponentialRetryStats = L"60,120";
    rig.discovery.Add(L"QEL_Policy", L"EXPO");
    auto* task = rig.Add(4, L"A", 3600);
    // The error stays on the task across runs. The back-off is counted for the service it names,
    // and a later success finds that service through it.
    task->m_error = MakeError(kErrorCategoryHttp, L"app-1", L"QEL_Policy");

    const auto failOnce = [&] {
        task->m_result = kTaskFailed;
        rig.scheduler->ExecuteTask(task);
        return task->GetOverrideFrequency();
    };
    EXPECT_EQ(failOnce(), 60);
    EXPECT_EQ(failOnce(), 120);
    EXPECT_EQ(failOnce(), 120);
    task->m_result = kTaskSucceeded;
    rig.scheduler->ExecuteTask(task);  // its last error still names the service
    EXPECT_EQ(rig.scheduler->BackOff().FailureCount(L"QEL_Policy"), 0u);
    // Back at the first entry: the success cleared the count and did not merely lower it.
    EXPECT_EQ(failOnce(), 60);
}

TEST(TvTaskScheduler, AddingATypeAlreadyHeldDropsTheNewTask) {
    Rig rig;
    rig.Add(3, L"First", 600);
    // Its period of 10 would win any selection, so "First" being chosen shows that the second task
    // never got in. It is deleted during the call, and the returned pointer is ignored for that
    // reason.
    rig.Add(3, L"Second", 10);
    EXPECT_EQ(rig.counters.deletions, 1);
    EXPECT_EQ(rig.scheduler->GetTaskCount(), 1u);
    EXPECT_EQ(rig.Pass().first, L"First");
    rig.scheduler->AddTask(3, nullptr);  // nothing to take
    EXPECT_EQ(rig.scheduler->GetTaskCount(), 1u);
}

TEST(TvTaskScheduler, ResetLEForTaskMakesTheTaskRunOnePeriodFromNow) {
    Rig rig;
    rig.Add(kTaskTypePolicyRefresh, L"PolicyRefreshTask", 3600);
    // Without the reset 600 s would be left of the period; with it the full 3600 start again.
    rig.clock.Advance(3000);
    rig.scheduler->ResetLEForTask(kTaskTypePolicyRefresh);
    EXPECT_EQ(rig.scheduler->LastExecutionTime(L"PolicyRefreshTask"), kStartTime + 3000);
    EXPECT_EQ(rig.Pass().second, 3600);
    rig.scheduler->ResetLEForTask(42);  // never added: nothing happens
    std::map<std::wstring, std::int64_t> rows;
    ASSERT_TRUE(TaskStore::Load(rows));
    // Comparing the whole map shows two things: the reset reached the store, and the unknown type
    // added no row.
    EXPECT_EQ(rows, (std::map<std::wstring, std::int64_t>{{L"PolicyRefreshTask", kStartTime + 3000}}));
}

TEST(TvTaskScheduler, AClockMovedBackOrForwardNeitherStallsNorRepeatsATask) {
    Rig rig;
    rig.Add(3, L"A", 3600);
    // Counted from the old last run, the wait would be 86400 + 3600 s. The pass moves a last run
    // that lies in the future to the present, so one normal period is left.
    rig.clock.Set(kStartTime - 86400);  // the last run is now a day in the future
    EXPECT_EQ(rig.Pass().second, 3600);
    EXPECT_EQ(rig.scheduler->LastExecutionTime(L"A"), kStartTime - 86400);
    // Thirty days ahead the task is simply overdue and gets delay 0; missed periods do not pile
    // up.
    rig.clock.Set(kStartTime + 30 * 86400);
    EXPECT_EQ(rig.Pass().second, 0);
}

TEST(TvTaskScheduler, RunTasksOfTypeNowLetsATaskCallBackIntoTheScheduler) {
    Rig rig;
    auto* task = rig.Add(7, L"A", 3600);
    // The task asks, adds and removes while it is being run. These calls come back into the
    // scheduler on the same thread, so a lock held across the run would block them.
    task->m_onExecute = [&] {
        EXPECT_TRUE(rig.scheduler->HasTask(7));
        rig.scheduler->AddTask(8, new ScriptedTask(L"B", 60, &rig.counters));
        rig.scheduler->RemoveTask(8, L"B");
    };
    rig.scheduler->RunTasksOfTypeNow(7);
    EXPECT_EQ(task->m_runs, 1);
    EXPECT_EQ(task->ExecutionCount(), 0u);  // only the thread's runs count
    // The one deletion is task B, added and removed inside the run; A is still held.
    EXPECT_EQ(rig.counters.deletions, 1);
    EXPECT_EQ(rig.scheduler->LastExecutionTime(L"A"), kStartTime);  // nothing recorded
}

// ---- the thread ------------------------------------------------------------------------------

TEST(TvTaskSchedulerThread, SleepsUntilTheTaskIsDueAndRunsIt) {
    Rig rig;
    auto* task = rig.Add(3, L"A", 3600);
    rig.scheduler->Start();
    // AwaitSleep waits for the numbered sleep of the thread and returns the time it sleeps until,
    // so the test keeps in step without real delays.
    EXPECT_EQ(rig.clock.AwaitSleep(1), kStartTime + 3600);
    rig.clock.Advance(3600);
    // The second sleep begins only after the run, so the run counts can be read now. Its end is
    // one period after the run at kStartTime + 3600.
    EXPECT_EQ(rig.clock.AwaitSleep(2), kStartTime + 7200);
    EXPECT_EQ(task->m_runs, 1);
    EXPECT_EQ(task->ExecutionCount(), 1u);
    rig.scheduler->Stop();
}

TEST(TvTaskSchedulerThread, WithoutTasksItSleepsUntilOneIsAdded) {
    Rig rig;
    rig.scheduler->Start();
    EXPECT_EQ(rig.clock.AwaitSleep(1), kWaitForever);
    auto* task = rig.Add(3, L"A", 0);
    task->m_frequency = 0;
    ASSERT_TRUE(WaitFor([&] { return task->m_runs >= 3; }));  // period 0: again after every run
    task->m_frequency = -1;
    const std::uint64_t sleeps = rig.clock.Sleeps();
    EXPECT_EQ(rig.clock.AwaitSleep(sleeps + 1), kWaitForever);
    rig.scheduler->Stop();
}

TEST(TvTaskSchedulerThread, PauseHoldsThroughWakeupsAndEndsOnTimeOrStop) {
    Rig rig;
    rig.Add(3, L"A", 3600);
    rig.scheduler->Start();
    ASSERT_EQ(rig.clock.AwaitSleep(1), kStartTime + 3600);
    // A refused pause causes no sleep of its own, which is why the pause of 100 s is the second
    // sleep and not the third.
    rig.scheduler->Pause(0);  // refused
    rig.scheduler->Pause(100);
    ASSERT_EQ(rig.clock.AwaitSleep(2), kStartTime + 100);
    rig.scheduler->Wakeup();
    // Real time, not the manual clock: it gives the thread a chance to react to the wake-up, so
    // the unchanged sleep count below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.clock.Sleeps(), 2u);
    EXPECT_EQ(rig.clock.SleepingUntil(), kStartTime + 100);
    rig.clock.Advance(100);
    // Back to the task: the wake-up that came during the pause makes one more pass.
    ASSERT_TRUE(WaitFor([&] { return rig.clock.SleepingUntil() == kStartTime + 3600; }));
    // The clock stands at kStartTime + 100 by now, so this pause ends at kStartTime + 600.
    rig.scheduler->Pause(500);
    ASSERT_TRUE(WaitFor([&] { return rig.clock.SleepingUntil() == kStartTime + 600; }));
    // The clock never reaches the end of the pause, so Stop has to break it off by itself.
    rig.scheduler->Stop();
    EXPECT_EQ(rig.counters.runs, 0);
}

TEST(TvTaskSchedulerThread, NoWakeupIsLostUnderStress) {
    // The whole test runs in a second thread so that this one can set a time limit. It returns the
    // number of the round whose wake-up got lost, or -1 when none did.
    auto work = std::async(std::launch::async, [] {
        Rig rig;
        rig.Add(3, L"A", 100000);
        rig.scheduler->Start();
        for (int i = 0; i < 300; ++i) {
            // Read before the wake-up, so any higher count afterwards belongs to it. The manual
            // clock stands still, so no pass comes from time running out.
            const std::uint64_t passes = rig.scheduler->SelectionPassCount();
            rig.scheduler->Wakeup();
            if (!WaitFor([&] { return rig.scheduler->SelectionPassCount() > passes; }, 10)) return i;
        }
        // Start and stop against a thread that keeps waking and pausing the scheduler.
        std::atomic<bool> done{false};
        std::thread noise([&] {
            while (!done) {
                rig.scheduler->Wakeup();
                rig.scheduler->Pause(1);
            }
        });
        for (int i = 0; i < 50; ++i) {
            rig.scheduler->Stop();
            rig.scheduler->Start();
        }
        // The noise thread uses the scheduler, so it has to be finished before the final Stop and
        // before the rig is destroyed.
        done = true;
        noise.join();
        rig.scheduler->Stop();
        return -1;
    });
    if (work.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the scheduler hung";
        // Leaves without destructors. The future of std::async waits for its thread when
        // destroyed, so a normal return would hang along with the scheduler.
        std::_Exit(1);
    }
    EXPECT_EQ(work.get(), -1) << "a wake-up was lost";
}

TEST(TvTaskSchedulerThread, LastRunsSurviveARestartAndAMissedTaskRunsOnce) {
    Rig rig;
    auto* first = rig.Add(3, L"A", 3600);
    rig.scheduler->Start();
    ASSERT_EQ(rig.clock.AwaitSleep(1), kStartTime + 3600);
    rig.clock.Advance(3600);
    ASSERT_EQ(rig.clock.AwaitSleep(2), kStartTime + 7200);
    EXPECT_EQ(first->m_runs, 1);
    rig.scheduler->Stop();
    // Destroys the scheduler and with it the first task; only the stored rows carry the last run
    // across.
    rig.scheduler.reset();

    rig.clock.Advance(10 * 3600);  // down for ten periods
    rig.scheduler = rig.Make();
    // Separate counters, so the run made before the restart is not mixed in. They go before the
    // rig does, which is why the scheduler is reset at the end.
    ScriptedTask::Counters counters;
    auto* second = new ScriptedTask(L"A", 3600, &counters);
    rig.scheduler->AddTask(3, second);
    // One hour after the start, taken from the store; adding the task again does not begin a new
    // period.
    EXPECT_EQ(rig.scheduler->LastExecutionTime(L"A"), kStartTime + 3600);
    const std::uint64_t sleeps = rig.clock.Sleeps();
    rig.scheduler->Start();
    // The hour before the restart plus the ten hours of downtime. The next sleep ends one period
    // after this, so ten missed periods lead to one run and not to ten.
    const std::int64_t now = kStartTime + 11 * 3600;
    EXPECT_EQ(rig.clock.AwaitSleep(sleeps + 1), now + 3600);
    EXPECT_EQ(counters.runs, 1);
    rig.scheduler->Stop();
    rig.scheduler.reset();
}

TEST(TvTaskSchedulerThread, StopWaitsForTheRunningTask) {
    Rig rig;
    // Holds the task inside its run until the test lets it go, so Stop meets a run in progress.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    auto* task = rig.Add(3, L"A", 0);
    task->m_onExecute = [&] {
        running = true;
        released.wait();
        // Set after the release so that period 0 cannot lead to another run; the count of 1 at the
        // end relies on it.
        task->m_frequency = -1;
    };
    rig.scheduler->Start();
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    // Called on another thread because it is expected to block. After 200 ms it must still be
    // waiting, and once the task is released it has to return.
    auto stopped = std::async(std::launch::async, [&] { rig.scheduler->Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(task->m_runs, 1);
}

TEST(TvTaskSchedulerThread, ATaskRemovedWhileAwaitedIsNotRun) {
    Rig rig;
    rig.Add(3, L"A", 3600);
    rig.scheduler->Start();
    ASSERT_EQ(rig.clock.AwaitSleep(1), kStartTime + 3600);
    rig.scheduler->RemoveTask(3, L"A");
    EXPECT_EQ(rig.counters.deletions, 0);  // the thread still holds it
    rig.clock.Advance(3600);
    // When the time comes the thread finds the task gone, lets go of it without running it and has
    // nothing left to wait for. Its release is what finally deletes the task.
    EXPECT_EQ(rig.clock.AwaitSleep(2), kWaitForever);
    EXPECT_EQ(rig.counters.runs, 0);
    EXPECT_EQ(rig.counters.deletions, 1);
    rig.scheduler->Stop();
}

// However the platform refuses to watch connectivity, a task failing for lack of network is
// recorded and delayed: with the clock frozen every task the scheduler runs, of every type, runs
// once and the thread then sleeps until the failure delay has passed.
TEST(TvTaskSchedulerThread, NoTaskRunsBackToBackWhenTheNetworkWaitCannotBeMade) {
    for (const fakes::BrokenWait& broken : fakes::kBrokenWaits) {
        SCOPED_TRACE(broken.what);
        fakes::FakeNetworkPlatform platform;
        fakes::FakeNetworkList& list = platform.UseFakeNetworkList();
        // The platform is offline but otherwise in order before the row's own fault is applied, so
        // the fault is the only thing that differs.
        list.SetConnected(false);
        broken.apply(platform, list);

        Rig rig;
        ServiceOSFactory factory;
        FakeEnrollment enrollment;
        FakeAnalyticsModel model;
        FakeAnalyticsFactory analytics;
        rig.config.Config().m_pFactory = &factory;
        rig.config.Config().m_pAnalyticsModel = &model;
        // One network error is shared by everything that can fail here, so all of those tasks take
        // the same path through the scheduler.
        const CTvErrorInfo offline = MakeError(kErrorCategoryNetwork, Constants::CoreAppId, L"QEL_Policy");
        // The core tasks themselves, each failing for lack of network where it can fail.
        model.m_next = UploadQueueEntry{L"app", L"log", 0, 300};
        model.m_uploadError = offline;
        enrollment.m_lastError = offline;
        enrollment.m_syncError = offline;
        const TvCoreTaskContext context{&rig.policy, &enrollment, &analytics, &rig.clock};
        // Single-instance tasks are never deleted by the scheduler.
        std::unique_ptr<CTvEnrollmentDataUploadTask> contextUpload(new CTvEnrollmentDataUploadTask(context));
        // The other services' tasks, in their own libraries, by what the scheduler sees of them:
        // due now and failing for lack of network.
        const auto standIn = [&](const wchar_t* name, bool persisted) {
            // A task without a stored last run counts its period from each pass, so 600 would
            // never fall due; it gets 0 instead. The persisted ones use 600 and are overdue once
            // the clock has moved.
            auto* task = new ScriptedTask(name, persisted ? 600 : 0, &rig.counters);
            task->m_persisted = persisted;
            task->m_result = kTaskNetworkError;
            task->m_error = offline;
            return task;
        };
        const std::map<int, CTvScheduledTask*> tasks = {
            {kTaskTypeDAUpload, new CTvDAUploadTask(context)},
            {kTaskTypeDeviceCallback, standIn(L"DeviceCallbackTask", false)},
            {kTaskTypeInstrumentationUpload, new CTvInstrumentationDataUploadTask(context)},
            {kTaskTypeRegistrationTimeout, standIn(L"RegTimeoutTask", false)},
            {kTaskTypeEnrollment, new CTvEnrollmentTask(context)},
            {kTaskTypeEnrollmentDataUpload, contextUpload.get()},
            {kTaskTypePendingCommand, standIn(L"PendingCommandTask", true)},
            {kTaskTypeCDCDeviceUpload, standIn(L"CDCDeviceUploadTask", true)},
            {kTaskTypePolicyRefresh, new CTvPolicyRefreshTask(context)},
            {kTaskTypeCustomPolicyRefresh, new CTvCustomPolicyRefreshTask(context)},
            {kTaskTypeGenericCacheCallback, standIn(L"GenericCacheCallbackTask", true)},
            {kTaskTypeAckMessages, standIn(L"AcknowledgeMessagesTask", true)},
        };
        for (const auto& [type, task] : tasks) rig.scheduler->AddTask(type, task);
        // Checks against the full list of types, so a type added there without a task in the map
        // above fails here.
        for (const TvTaskType type : kAllTaskTypes) ASSERT_TRUE(rig.scheduler->HasTask(type)) << type;
        ASSERT_EQ(rig.scheduler->GetTaskCount(), tasks.size());

        // Every period has passed; from here on the clock stands still.
        rig.clock.Advance(259200 + 1);
        const std::int64_t now = rig.clock.Now();
        rig.scheduler->Start();
        // Each task runs as soon as it is due; then the thread sleeps until the failure delay has
        // passed. A few seconds are plenty: a scheduler that reruns a task keeps it for ever.
        std::optional<std::int64_t> until;
        // Assigns and tests in one step: the value is empty while the thread is not sleeping.
        // Should the wait time out, the comparison below fails as well.
        EXPECT_TRUE(WaitFor([&] { return (until = rig.clock.SleepingUntil()).has_value(); }, 5));
        rig.scheduler->Stop();
        // The failed tasks were recorded at now and put off by 300 s, which is earlier than the
        // next run of any task that succeeded.
        EXPECT_EQ(until, now + 300);
        // A single sleep means that all the runs came one after another before the thread rested
        // for the first time.
        EXPECT_EQ(rig.clock.Sleeps(), 1u);
        for (const auto& [type, task] : tasks) {
            const std::wstring name = task->GetName();
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            EXPECT_EQ(task->ExecutionCount(), 1u);
            // The others keep no last run, so there is nothing to compare for them.
            if (task->UsesPersistedLastExecution()) {
                EXPECT_EQ(rig.scheduler->LastExecutionTime(name), now);
            }
        }
        // The context upload task, the fakes and the factory are declared after the rig and would
        // be destroyed before its scheduler, so the scheduler is taken down first. The task
        // pointers in the map are not used after this.
        rig.scheduler.reset();
        rig.config.Config().m_pFactory = nullptr;
        rig.config.Config().m_pAnalyticsModel = nullptr;
    }
}
