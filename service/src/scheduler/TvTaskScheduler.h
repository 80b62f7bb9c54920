// Runs all periodic work of the service on its "TaskScheduler" thread: asks every registered task
// for its period, sleeps until the first one is due (or until told to look again), runs it,
// persists the time of the run and reacts to its result (network wait, back-off, removal).
// Long-overdue tasks can be spread over a policy-given window so that devices do not all call
// the cloud at the same moment.
#pragma once

#include "base/ITvQELNetworkingCallbackV2.h"
#include "base/ITvTaskScheduler.h"
#include "base/TvBase.h"
#include "runtime/TvComponent.h"
#include "scheduler/LockedMap.h"
#include "scheduler/TvExponentialRetry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Torvan::TVQEL {

class CTvScheduledTask;
class ITvPolicyAccess;
class ITvServiceDiscoveryAccess;
class ITvSchedulerClock;
class ITvRandomSource;

// What the scheduler reaches beyond itself. Null policy or discovery behave as services that
// cannot answer; null clock and random source mean calendar time and mt19937.
struct TvSchedulerServices {
    ITvPolicyAccess* policy = nullptr;
    ITvServiceDiscoveryAccess* discovery = nullptr;
    ITvSchedulerClock* clock = nullptr;
    ITvRandomSource* random = nullptr;
};

// Task types of the system (every AddTask uses one of these).
enum TvTaskType : int {
    kTaskTypeDAUpload = 0,
    kTaskTypeDeviceCallback = 1,
    kTaskTypeInstrumentationUpload = 2,
    kTaskTypeRegistrationTimeout = 3,
    kTaskTypeEnrollment = 5,
    kTaskTypeEnrollmentDataUpload = 6,
    kTaskTypePendingCommand = 7,
    kTaskTypeCDCDeviceUpload = 8,
    kTaskTypePolicyRefresh = 9,
    kTaskTypeCustomPolicyRefresh = 10,
    kTaskTypeGenericCacheCallback = 11,
    kTaskTypeAckMessages = 12,
};

// Every task type above, in order.
inline constexpr TvTaskType kAllTaskTypes[] = {
    kTaskTypeDAUpload,       kTaskTypeDeviceCallback,      kTaskTypeInstrumentationUpload, kTaskTypeRegistrationTimeout,
    kTaskTypeEnrollment,     kTaskTypeEnrollmentDataUpload, kTaskTypePendingCommand,       kTaskTypeCDCDeviceUpload,
    kTaskTypePolicyRefresh,  kTaskTypeCustomPolicyRefresh,  kTaskTypeGenericCacheCallback, kTaskTypeAckMessages,
};

class CTvTaskScheduler : public ITvTaskScheduler, public TvComponent {
public:
    explicit CTvTaskScheduler(const TvSchedulerServices& services = {});
    ~CTvTaskScheduler();
    CTvTaskScheduler(const CTvTaskScheduler&) = delete;
    CTvTaskScheduler& operator=(const CTvTaskScheduler&) = delete;

    int RemoveTask(int taskType, const std::wstring& taskName) override;
    void AddTask(int taskType, CTvScheduledTask* task) override;
    bool HasTask(int taskType) override;
    void RunTasksOfTypeNow(int taskType) override;
    std::size_t GetTaskCount() override;
    void Start() override;
    void Stop() override;
    void Wakeup() override;
    void Pause(int seconds) override;
    void ResetLEForTask(int taskType) override;

    // Drops every task (tb_tasks is left as it is); the core API object's shutdown and the destructor.
    void RemoveAllTasks();

    // Names a thread for debuggers; -1 names the calling thread.
    static void SetThreadName(std::uint32_t threadId, const char* name);

    // One selection pass: the delay of the task due first (0 when none) and that task, held with
    // a reference the caller gives back with ReleaseTask. Run by the thread; open for the tests.
    std::int64_t GetNextTaskToExecute(CTvScheduledTask*& next);
    // Runs the task and handles its result as the thread does.
    void ExecuteTask(CTvScheduledTask* task);
    void ReleaseTask(CTvScheduledTask* task);
    bool ReadRandomizationDataFromPolicyAndSD();
    bool DoServiceDiscovery(const std::wstring& appId);

    // In-memory state, for the tests.
    std::int64_t LastExecutionTime(const std::wstring& name) const;
    std::optional<std::int64_t> RandomizedTime(int taskType) const;
    bool IsRandomizable(int taskType) const;
    CTvExponentialRetry& BackOff() { return m_backOff; }
    // Thread wake-ups: ends of a wait of the scheduler thread (timeouts, Wakeup, Stop).
    std::uint64_t WakeupCount() const { return m_wakeups.load(); }
    std::uint64_t SelectionPassCount() const { return m_passes.load(); }

private:
    void ThreadBody();
    void SchedulerLoop();
    void FillServiceTypes();
    enum class WaitEnd { kStop, kSignal, kTime };
    // Waits under the wait mutex until `deadline` or until stop (and, when `endOnSignal`, until
    // signalled, which it clears).
    WaitEnd Wait(std::int64_t deadline, bool endOnSignal);
    void RegisterLastExecution(const std::wstring& name);
    void SaveRun(const std::wstring& name, std::int64_t time);
    std::int64_t DrawRandomizedTime(CTvScheduledTask& task, std::int64_t lastExecution, std::int64_t frequency);
    std::int64_t FailureDelay();
    // Drops one holder's reference and lets the task delete itself when none is left; the caller
    // holds the task-list mutex.
    void DropLocked(CTvScheduledTask* task, bool counted);
    bool IsRegisteredLocked(const CTvScheduledTask* task) const;
    std::int64_t Now();

    ITvPolicyAccess* m_policy;
    ITvServiceDiscoveryAccess* m_discovery;
    ITvSchedulerClock* m_clock;
    ITvRandomSource* m_random;

    std::list<CTvScheduledTask*> m_tasks;
    std::atomic<std::size_t> m_taskCount{0};
    LockedMap<std::wstring, std::int64_t> m_lastExecutionTimes;
    LockedMap<int, std::wstring> m_taskTypeNames;
    LockedMap<int, bool> m_randomizableTypes;
    LockedMap<std::wstring, int> m_serviceTypes;
    LockedMap<int, std::int64_t> m_randomizedTimes;
    // Tasks whose last run failed for lack of network and was left unrecorded because the network
    // came back; a second such run in a row is recorded.
    LockedMap<std::wstring, bool> m_rerunsAfterReconnect;
    TSafePtr<ITvQELNetworkingCallbackV2> m_networkingCallback;
    CTvExponentialRetry m_backOff;
    std::int64_t m_randomizationPendingInterval = 0;
    std::wstring m_randomizationRange;
    bool m_randomizationReporting = false;
    // Written under the wait mutex; atomic so that the loop's unlocked tests are well defined.
    std::atomic<bool> m_stopRequested{false};
    bool m_signalled = false;
    bool m_randomizationEnabled = false;
    bool m_drewRandomizedTime = false;  // the last selection pass drew a randomized time
    std::mutex m_waitMutex;
    std::condition_variable m_waitCondition;
    std::shared_ptr<std::thread> m_thread;
    std::mutex m_taskListMutex;
    // Serialises Start and Stop; the thread never takes it.
    std::mutex m_lifecycleMutex;
    bool m_lastExecutionsLoaded = false;
    std::atomic<bool> m_pauseRequested{false};
    std::int32_t m_pausePeriod = 180;
    bool m_warnedRetryDelay = false;
    std::atomic<std::uint64_t> m_wakeups{0};
    std::atomic<std::uint64_t> m_passes{0};
};

}  // namespace Torvan::TVQEL
