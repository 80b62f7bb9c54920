/*
 * Keeps a list of tasks and runs them from a thread of its own: each pass picks the task due
 * soonest, the loop waits out its delay or a wake-up, then executes it and records the run. A
 * task's result shapes later passes through the recorded time and the task's override frequency.
 * The list and the references to tasks change under m_taskListMutex; the stop, pause and signal
 * flags are set under m_waitMutex, so that no wake-up is lost. Start and Stop exclude each other
 * through m_lifecycleMutex. RunTasksOfTypeNow works beside all this, on its caller's thread.
 */
#include "scheduler/TvTaskScheduler.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvOSFactory.h"
#include "base/ITvPolicyAccess.h"
#include "base/ITvServiceDiscoveryAccess.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvScheduledTask.h"
#include "scheduler/TvSchedulerClock.h"
#include "scheduler/TvSchedulerRandom.h"
#include "scheduler/TvTaskStore.h"

#include <windows.h>

#include <algorithm>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kAddTask = L"Torvan::TVQEL::CTvTaskScheduler::AddTask";
constexpr const wchar_t* kDoServiceDiscovery = L"Torvan::TVQEL::CTvTaskScheduler::DoServiceDiscovery";
constexpr const wchar_t* kExecuteTask = L"Torvan::TVQEL::CTvTaskScheduler::ExecuteTask";
constexpr const wchar_t* kGetNextTaskToExecute = L"Torvan::TVQEL::CTvTaskScheduler::GetNextTaskToExecute";
constexpr const wchar_t* kOnThreadStop = L"Torvan::TVQEL::CTvTaskScheduler::OnThreadStop";
constexpr const wchar_t* kPause = L"Torvan::TVQEL::CTvTaskScheduler::Pause";
constexpr const wchar_t* kReadRandomization = L"Torvan::TVQEL::CTvTaskScheduler::ReadRandomizationDataFromPolicyAndSD";
constexpr const wchar_t* kRemoveTask = L"Torvan::TVQEL::CTvTaskScheduler::RemoveTask";
constexpr const wchar_t* kResetLEForTask = L"Torvan::TVQEL::CTvTaskScheduler::ResetLEForTask";
constexpr const wchar_t* kSchedularProc = L"Torvan::TVQEL::CTvTaskScheduler::SchedularProc";
constexpr const wchar_t* kStart = L"Torvan::TVQEL::CTvTaskScheduler::Start";
constexpr const wchar_t* kStop = L"Torvan::TVQEL::CTvTaskScheduler::Stop";

constexpr DWORD kThreadNameException = 0x406D1388;

// While installed, the handler sees the exceptions of all threads in the process, so it resumes
// only for the naming code and passes everything else on.
LONG CALLBACK SwallowThreadNameException(PEXCEPTION_POINTERS info) {
    return info->ExceptionRecord->ExceptionCode == kThreadNameException ? EXCEPTION_CONTINUE_EXECUTION
                                                                        : EXCEPTION_CONTINUE_SEARCH;
}

std::wstring Text(std::int64_t value) { return std::to_wstring(value); }

}  // namespace

// A null clock or random source is replaced by the shared instance. Policy and discovery may stay
// null: without either, passes run unrandomized.
CTvTaskScheduler::CTvTaskScheduler(const TvSchedulerServices& services)
    : TvComponent(L"", L"unknown", 0),
      m_policy(services.policy),
      m_discovery(services.discovery),
      m_clock(services.clock ? services.clock : &TvSystemClock::Instance()),
      m_random(services.random ? services.random : &TvMt19937Random::Instance()),
      m_backOff(services.policy, services.discovery) {
    m_name = L"scheduleapi";
    m_module = L"scheduler";
    // A fixed table; filled here as well, so that a scheduler whose thread has not run yet
    // already knows which task type each discovered service controls.
    FillServiceTypes();
}

// The thread must be joined before the tasks go, because the loop works with pointers to them.
// Destroy the scheduler from another thread than its own, where Stop returns without joining.
CTvTaskScheduler::~CTvTaskScheduler() {
    Stop();
    RemoveAllTasks();
}

std::int64_t CTvTaskScheduler::Now() { return m_clock->Now(); }

// ---- registration ---------------------------------------------------------------------------

void CTvTaskScheduler::AddTask(int taskType, CTvScheduledTask* task) {
    std::lock_guard<std::mutex> lock(m_taskListMutex);
    const bool held = std::any_of(m_tasks.begin(), m_tasks.end(),
                                  [taskType](CTvScheduledTask* t) { return t->TaskType() == taskType; });
    if (held) {
        // The caller handed its task over; a second task of a type would never run, so it goes.
        if (task) {
            QELLOG_WARN(kAddTask, L"a task of type %d is already registered, dropping the new one", taskType);
            task->Destroy();
        }
    } else if (task) {
        // The list's own hold, taken only for counted tasks; RemoveTask and RemoveAllTasks ask
        // IsRefCounted again to give back exactly this one.
        if (task->IsRefCounted()) task->AddReference();
        task->SetTaskType(taskType);
        const std::wstring name = task->GetFullyQualifiedName();
        m_taskTypeNames.Set(taskType, name);
        m_tasks.push_back(task);
        m_taskCount.store(m_tasks.size());
        RegisterLastExecution(name);
    }
    // The new task may be due before the one the thread is waiting for. The list lock is still
    // held here, so code that holds m_waitMutex must not take the list lock: the two orders could
    // deadlock.
    Wakeup();
}

// The type picks the task and the name picks its records, so both must belong to the same task.
// The result is 0 even when nothing was found.
int CTvTaskScheduler::RemoveTask(int taskType, const std::wstring& taskName) {
    QELLOG_INFO(kRemoveTask, L"Removing task %s", taskName.c_str());
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_taskListMutex);
        const auto it = std::find_if(m_tasks.begin(), m_tasks.end(),
                                     [taskType](CTvScheduledTask* t) { return t->TaskType() == taskType; });
        if (it != m_tasks.end()) {
            CTvScheduledTask* task = *it;
            m_tasks.erase(it);
            m_taskCount.store(m_tasks.size());
            DropLocked(task, task->IsRefCounted());
            found = true;
        }
    }
    // Records go only with a task: a type that is not registered leaves the stored times alone.
    if (found) {
        m_lastExecutionTimes.Erase(taskName);
        m_rerunsAfterReconnect.Erase(taskName);
        if (!TaskStore::Delete(taskName)) QELLOG_WARN(kRemoveTask, L"FAILED removing task %s", taskName.c_str());
    }
    return 0;
}

bool CTvTaskScheduler::HasTask(int taskType) {
    std::lock_guard<std::mutex> lock(m_taskListMutex);
    return std::any_of(m_tasks.begin(), m_tasks.end(),
                       [taskType](CTvScheduledTask* t) { return t->TaskType() == taskType; });
}

void CTvTaskScheduler::RunTasksOfTypeNow(int taskType) {
    // The tasks run without the list lock, so that one may call back into the scheduler; each is
    // held so that a concurrent RemoveTask cannot delete it while it runs.
    std::vector<CTvScheduledTask*> selected;
    {
        std::lock_guard<std::mutex> lock(m_taskListMutex);
        for (CTvScheduledTask* task : m_tasks)
            if (task->TaskType() == taskType) {
                task->AddReference();
                selected.push_back(task);
            }
    }
    // Runs on the caller's thread and past ExecuteTask: the result is ignored, no run time is
    // saved and no failure delay is set.
    for (CTvScheduledTask* task : selected) task->Execute();
    std::lock_guard<std::mutex> lock(m_taskListMutex);
    for (CTvScheduledTask* task : selected) DropLocked(task, true);
}

std::size_t CTvTaskScheduler::GetTaskCount() { return m_taskCount.load(); }

// Unlike RemoveTask this keeps the stored run times, so tasks registered again later go on with
// their periods.
void CTvTaskScheduler::RemoveAllTasks() {
    std::lock_guard<std::mutex> lock(m_taskListMutex);
    std::list<CTvScheduledTask*> tasks;
    tasks.swap(m_tasks);
    m_taskCount.store(0);
    for (CTvScheduledTask* task : tasks) DropLocked(task, task->IsRefCounted());
}

// Gives back one hold, with the list mutex held by the caller. Holds taken for a pass or a direct
// run are always counted, so those callers pass true; the list's own hold exists only for counted
// tasks.
void CTvTaskScheduler::DropLocked(CTvScheduledTask* task, bool counted) {
    if (counted) task->DropReference();
    task->Destroy();
}

// Compares addresses, so the caller must hold a reference: the address of a deleted task could
// belong to a new one.
bool CTvTaskScheduler::IsRegisteredLocked(const CTvScheduledTask* task) const {
    return std::find(m_tasks.begin(), m_tasks.end(), task) != m_tasks.end();
}

void CTvTaskScheduler::ReleaseTask(CTvScheduledTask* task) {
    if (!task) return;
    std::lock_guard<std::mutex> lock(m_taskListMutex);
    DropLocked(task, true);
}

void CTvTaskScheduler::RegisterLastExecution(const std::wstring& name) {
    if (name.empty()) return;
    // Loaded at the first named registration and before the lookup below; otherwise each known
    // task would look new and have its stored time overwritten with now.
    if (!m_lastExecutionsLoaded) {
        std::map<std::wstring, std::int64_t> stored;
        TaskStore::Load(stored);
        m_lastExecutionTimes.Replace(std::move(stored));
        m_lastExecutionsLoaded = true;
    }
    const std::optional<std::int64_t> known = m_lastExecutionTimes.Find(name);
    // A task new to the device waits one period before its first run.
    if (!known || *known == 0) SaveRun(name, Now());
}

// Passes read the map and the next process reads the store, so both must get every run.
void CTvTaskScheduler::SaveRun(const std::wstring& name, std::int64_t time) {
    TaskStore::Store(name, time);
    m_lastExecutionTimes.Set(name, time);
}

// Records a run that did not take place, so a task timed by its saved run waits a whole period:
// with a period of 1800 and a call at 5000 it is due at 6800.
void CTvTaskScheduler::ResetLEForTask(int taskType) {
    const std::optional<std::wstring> name = m_taskTypeNames.Find(taskType);
    if (!name) {
        QELLOG_ERROR(kResetLEForTask, L"unable to convert task type %d to fully qualified name ", taskType);
        return;
    }
    SaveRun(*name, Now());
    QELLOG_INFO(kResetLEForTask, L"resetting last execution time for task %s to now", name->c_str());
    Wakeup();
}

// ---- life cycle ------------------------------------------------------------------------------

void CTvTaskScheduler::Start() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    // Also true after a task called Stop on the scheduler thread: until a later Stop has joined,
    // no new thread is started.
    if (m_thread) return;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stopRequested.store(false);
        m_signalled = false;
    }
    QELLOG_INFO(kStart, L"Launching task scheduler");
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    ITvOSFactory* factory = nullptr;
    {
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        factory = config.m_pFactory;
    }
    // Without a factory or callback m_networkingCallback stays empty and ExecuteTask treats a
    // network error like any other failure.
    if (factory) {
        TSafePtr<ITvQELNetworkingCallbackV2> callback;
        if (factory->CreateNetworkingCallback(callback) && callback) {
            callback->start();
            m_networkingCallback = callback;
        }
    }
    // Comes last, because the new thread reads m_networkingCallback without a lock.
    m_thread = std::make_shared<std::thread>([this] { ThreadBody(); });
}

void CTvTaskScheduler::Stop() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (!m_thread) {
        QELLOG_INFO(kStop, L"scheduler thread was not running.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Set under the mutex: otherwise the thread could test the flag, miss the notification and
        // then sleep on.
        m_stopRequested.store(true);
    }
    m_waitCondition.notify_all();
    if (m_thread->get_id() == std::this_thread::get_id()) {
        // A task cannot wait for its own thread; the loop ends after this run, a later Stop joins.
        return;
    }
    QELLOG_INFO(kStop, L"stoppiing network callback.");
    // A task's network error may have the thread blocked in waitForNetwork, which the condition
    // variable does not reach; the join would then wait for the network.
    if (m_networkingCallback) m_networkingCallback->stop();
    m_thread->join();
    m_thread.reset();
    m_networkingCallback.Reset();
    QELLOG_INFO(kStop, L"scheduler thread stopped.");
}

// The signal stays set until a wait that ends on signals takes it, so a call made while a task
// runs makes the next such wait return at once. Several calls before that merge into one new pass.
void CTvTaskScheduler::Wakeup() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_signalled = true;
    }
    m_waitCondition.notify_all();
}

void CTvTaskScheduler::Pause(int seconds) {
    if (seconds <= 0) {
        QELLOG_INFO(kPause, L"invalid argument passed.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Written with the flag under one lock; a further call before the loop takes the flag
        // replaces the period, and one during a pause starts another pause after it.
        m_pausePeriod = seconds;
        m_pauseRequested.store(true);
    }
    QELLOG_INFO(kPause, L"trying to pause for %d seconds", seconds);
    Wakeup();
}

void CTvTaskScheduler::SetThreadName(std::uint32_t threadId, const char* name) {
#pragma pack(push, 8)
    struct ThreadNameInfo {
        DWORD type;
        LPCSTR name;
        DWORD threadId;
        DWORD flags;
    };
#pragma pack(pop)
    const ThreadNameInfo info{0x1000, name, threadId, 0};
    // A debugger takes the exception first and names the thread; without one, the handler
    // swallows it.
    PVOID handler = AddVectoredExceptionHandler(1, SwallowThreadNameException);
    // Without the handler the exception would end a process that runs without a debugger, so the
    // thread stays unnamed instead.
    if (!handler) return;
    // The structure is passed as pointer-sized arguments: in a 64-bit build it takes 24 bytes,
    // which makes 3.
    RaiseException(kThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
    RemoveVectoredExceptionHandler(handler);
}

// ---- the thread ------------------------------------------------------------------------------

void CTvTaskScheduler::ThreadBody() {
    FillServiceTypes();
    SchedulerLoop();
    QELLOG_INFO(kOnThreadStop, L"Task Schedular quitting.");
}

void CTvTaskScheduler::FillServiceTypes() {
    m_serviceTypes.Set(L"QEL_Basic_Enroll", kTaskTypeEnrollment);
    m_serviceTypes.Set(L"QEL_Context_Enroll", kTaskTypeEnrollmentDataUpload);
    m_serviceTypes.Set(L"QEL_CommandTracker", kTaskTypePendingCommand);
    m_serviceTypes.Set(L"QEL_CommandTracker", kTaskTypeAckMessages);
    m_serviceTypes.Set(L"QEL_Policy", kTaskTypePolicyRefresh);
    m_serviceTypes.Set(L"QEL_Custom_Policy", kTaskTypeCustomPolicyRefresh);
    m_serviceTypes.Set(L"QEL_Policy_Orch", kTaskTypePolicyRefresh);
    m_serviceTypes.Set(L"QEL_GenAnalytics", kTaskTypeDAUpload);
    m_serviceTypes.Set(L"QEL_DataAnalytics", kTaskTypeDAUpload);
    m_serviceTypes.Set(L"CDC_UpdateDevice", kTaskTypeCDCDeviceUpload);
}

// Tells why the wait ended; a stop wins over a signal, and a signal over the deadline. A signal is
// consumed only when the caller asked to end on it, so one that comes during a pause is kept for
// the next wait.
CTvTaskScheduler::WaitEnd CTvTaskScheduler::Wait(std::int64_t deadline, bool endOnSignal) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    const auto ready = [this, endOnSignal] { return m_stopRequested.load() || (endOnSignal && m_signalled); };
    if (!ready()) {
        m_clock->WaitUntil(m_waitCondition, lock, deadline, ready);
        m_wakeups.fetch_add(1);
    }
    if (m_stopRequested.load()) return WaitEnd::kStop;
    if (endOnSignal && m_signalled) {
        m_signalled = false;
        return WaitEnd::kSignal;
    }
    return WaitEnd::kTime;
}

void CTvTaskScheduler::SchedulerLoop() {
    SetThreadName(static_cast<std::uint32_t>(-1), "TaskScheduler");
    CTvQELLogger::Instance().SetTelemetryThread();
    for (;;) {
        if (m_stopRequested.load()) break;
        QELLOG_INFO(kSchedularProc, L"Scheduler Loop starting");

        if (m_pauseRequested.exchange(false)) {
            std::int32_t period = 0;
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                period = m_pausePeriod;
            }
            QELLOG_INFO(kSchedularProc, L"Scheduler Pause has been triggered.So wait for %ld seconds.",
                        static_cast<long>(period));
            if (Wait(Ostrel::SaturatingAdd<std::int64_t>(Now(), period), false) == WaitEnd::kStop) break;
            continue;
        }

        CTvScheduledTask* next = nullptr;
        const std::int64_t delay = GetNextTaskToExecute(next);
        // A stop cuts the pass short, so its choice may not be the earliest task; its hold must
        // still be given back.
        if (m_stopRequested.load()) {
            ReleaseTask(next);
            break;
        }
        if (!next && m_drewRandomizedTime) {
            // The pass only drew run times; the next one chooses among them. Waiting here would
            // leave a lone overdue task for some unrelated wake-up.
            continue;
        }
        if (!next) {
            QELLOG_INFO(kSchedularProc, L"No task Found.So waiting for some tasks to get added");
            // Reached with an empty list or when every task has a negative frequency. Nothing but
            // a wake-up or a stop ends this wait, so whatever makes a task runnable must call
            // Wakeup.
            if (Wait(kWaitForever, true) == WaitEnd::kStop) break;
            continue;
        }
        const std::wstring name = next->GetName();
        if (delay == 0) {
            QELLOG_INFO(kSchedularProc, L"executing task immediate now :%s as timetowait is zero", name.c_str());
            ExecuteTask(next);
            ReleaseTask(next);
            continue;
        }
        QELLOG_INFO(kSchedularProc, L"time to wait:%s seconds for task:%s", Text(delay).c_str(), name.c_str());
        const std::int64_t now = Now();
        // A delay past the clock's range waits for ever (kWaitForever is the top of the range).
        const WaitEnd end = Wait(Ostrel::SaturatingAdd(now, delay), true);
        if (end == WaitEnd::kStop) {
            ReleaseTask(next);
            break;
        }
        if (end == WaitEnd::kSignal) {
            QELLOG_INFO(kSchedularProc, L"signalled is true.so breaking and calculating again");
            ReleaseTask(next);
            continue;
        }
        QELLOG_INFO(kSchedularProc, L"Time has elapsed.so executing task %s", name.c_str());
        ExecuteTask(next);
        ReleaseTask(next);
    }
}

// ---- selection -------------------------------------------------------------------------------

std::int64_t CTvTaskScheduler::GetNextTaskToExecute(CTvScheduledTask*& next) {
    // On return next is null or carries a reference that the caller must give back with
    // ReleaseTask. A null next with m_drewRandomizedTime set asks for another pass at once;
    // without it nothing can run.
    next = nullptr;
    m_passes.fetch_add(1);
    m_drewRandomizedTime = false;
    m_randomizationEnabled = ReadRandomizationDataFromPolicyAndSD();
    if (m_randomizationEnabled) QELLOG_INFO(kGetNextTaskToExecute, L"Randomization is Enabled");

    // The pass works on a copy; each task is held so that a concurrent removal cannot delete it.
    std::vector<CTvScheduledTask*> tasks;
    {
        std::lock_guard<std::mutex> lock(m_taskListMutex);
        tasks.assign(m_tasks.begin(), m_tasks.end());
        for (CTvScheduledTask* task : tasks) task->AddReference();
    }

    CTvScheduledTask* best = nullptr;
    std::int64_t bestDelay = 0;
    for (CTvScheduledTask* task : tasks) {
        if (m_stopRequested.load()) break;
        const std::wstring name = task->GetFullyQualifiedName();
        const bool persisted = task->UsesPersistedLastExecution();
        std::int64_t lastExecution = 0;
        if (persisted) {
            lastExecution = m_lastExecutionTimes.Get(name, 0);
            // With a recorded run of 5000 and a clock set back to 2000, the task would wait 3000
            // seconds more than its period. Now is taken instead, and saved so that the following
            // passes measure from the same moment.
            const std::int64_t measured = TvClock::PastMoment(lastExecution, Now());
            if (measured != lastExecution) {
                QELLOG_WARN(kGetNextTaskToExecute, L"last execution time %s of task %s is in the future, using now",
                            Text(lastExecution).c_str(), name.c_str());
                lastExecution = measured;
                SaveRun(name, measured);
            }
            task->SetLastExecutionTime(lastExecution);
        }
        const std::int64_t frequency = task->GetFrequency();
        const std::int64_t now = Now();
        if (frequency < 0) {
            QELLOG_INFO(kGetNextTaskToExecute, L"Ignoring task=%s, freq=%s", task->GetName().c_str(),
                        Text(frequency).c_str());
            continue;
        }
        // Ends the pass and beats a drawn time of the same task; ExecuteTask uses an override of 0
        // for the rerun after a reconnect.
        if (frequency == 0) {
            QELLOG_INFO(kGetNextTaskToExecute, L"Running task=%s, freq=0", task->GetName().c_str());
            best = task;
            bestDelay = 0;
            break;
        }
        const int type = task->TaskType();
        // Stays as it is for a task without a saved run: the full period, counted from this pass.
        std::int64_t delay = frequency;
        const std::optional<std::int64_t> randomized =
            m_randomizationEnabled ? m_randomizedTimes.Find(type) : std::nullopt;
        if (randomized) {
            delay = std::max<std::int64_t>(*randomized - now, 0);
            QELLOG_INFO(kGetNextTaskToExecute, L"Randomized next execution time of %s is %s", task->GetName().c_str(),
                        Text(delay).c_str());
        } else if (persisted && lastExecution != 0) {
            // Late by at least the pending interval (written so that no period can overflow).
            if (m_randomizationEnabled &&
                Ostrel::SaturatingSub(Ostrel::SaturatingSub(now, lastExecution), m_randomizationPendingInterval) >=
                    frequency) {
                // With a run at 10000, a period of 3600 and a pending interval of 7200 this branch
                // starts at 20800. A randomizable type gets a drawn time and sits out the pass;
                // any other runs at once. From 13600 to 20799 the branch below gives 0 as well.
                if (m_randomizableTypes.Get(type, false)) {
                    m_randomizedTimes.Set(type, DrawRandomizedTime(*task, lastExecution, frequency));
                    m_drewRandomizedTime = true;
                    continue;
                } else {
                    delay = 0;
                }
            } else {
                // A run at 1000 with a period of 1800 leaves 800 seconds at 2000, and 0 from 2800
                // on.
                const std::int64_t elapsed = Ostrel::SaturatingSub(now, lastExecution);
                delay = elapsed < frequency ? frequency - elapsed : 0;
                QELLOG_INFO(kGetNextTaskToExecute, L"For task=%s, letime=%s elapsed=%s nextexecution=%s",
                            task->GetName().c_str(), Text(lastExecution).c_str(), Text(elapsed).c_str(),
                            Text(delay).c_str());
            }
        }
        // On equal delays the task registered first keeps its place.
        if (!best || delay < bestDelay) {
            best = task;
            bestDelay = delay;
            QELLOG_INFO(kGetNextTaskToExecute, L"For task=%s earliestTime=%s ", task->GetName().c_str(),
                        Text(delay).c_str());
        }
        // Nothing can be earlier than now, so the tasks after this one are not asked in this pass.
        if (bestDelay == 0) break;
    }
    // The drawn time has served its purpose. Left in place it would soon lie in the past and give
    // a delay of 0 on every pass, and the task would run back to back.
    if (best) m_randomizedTimes.Erase(best->TaskType());

    {
        std::lock_guard<std::mutex> lock(m_taskListMutex);
        for (CTvScheduledTask* task : tasks)
            if (task != best) DropLocked(task, true);
    }
    next = best;
    return best ? bestDelay : 0;
}

// The range holds hours and counts from now, not from the missed time. For "1,4" at 100000 the
// result lies between 103600 and 114400. Two parts are required, the second not below the first;
// otherwise the default range is used.
std::int64_t CTvTaskScheduler::DrawRandomizedTime(CTvScheduledTask& task, std::int64_t lastExecution,
                                                  std::int64_t frequency) {
    std::vector<std::wstring> parts = stringutils::Split(m_randomizationRange, L',');
    if (parts.size() != 2 || ToInt(parts[1]) < ToInt(parts[0])) {
        QELLOG_ERROR(kGetNextTaskToExecute,
                     L"Randomization range(%s) obtained in policy is invalid, using default value : %s",
                     m_randomizationRange.c_str(), Constants::kDefaultRandomizationHours);
        parts = stringutils::Split(Constants::kDefaultRandomizationHours, L',');
    }
    const std::int64_t low = ToInt(parts[0]);
    const std::int64_t high = ToInt(parts[1]);
    const std::int64_t now = Now();
    const std::int64_t drawn = Ostrel::SaturatingAdd(now, m_random->Draw(low * 3600, high * 3600));
    const std::wstring name = task.GetName();
    const std::wstring expected = Text(Ostrel::SaturatingAdd(lastExecution, frequency));
    const std::wstring randomized = Text(drawn);
    const std::wstring local = Text(stringutils::LocalTimeAsEpoch(static_cast<std::time_t>(now)));
    const wchar_t* format =
        L"task name: %s, expected executon time was: %s, execution time post randomization is: %s, local system "
        L"time: %s";
    if (m_randomizationReporting)
        CTvQELLogger::Instance().Log(false, true, kLogInfo, kGetNextTaskToExecute, QEL_WFILE, __LINE__, L"RN.LOG.100",
                                     L"", L"", L"", L"", format, name.c_str(), expected.c_str(), randomized.c_str(),
                                     local.c_str());
    else
        QELLOG_ERROR(kGetNextTaskToExecute, format, name.c_str(), expected.c_str(), randomized.c_str(), local.c_str());
    return drawn;
}

// False whenever policy or discovery fails, so trouble there means ordinary timing instead of a
// stopped schedule. The members are filled only once the policy enables randomization.
bool CTvTaskScheduler::ReadRandomizationDataFromPolicyAndSD() {
    PolicyGeneralSettings settings;
    if (!m_policy ||
        !m_policy->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault)) {
        QELLOG_INFO(kReadRandomization, L"Randomization will be disabled as we could not fetch policy for QEL appid");
        return false;
    }
    if (!settings.randomization_enabled) {
        QELLOG_INFO(kReadRandomization, L"Randomization is disabled");
        return false;
    }
    m_randomizationPendingInterval = static_cast<std::int64_t>(settings.randomization_pending_interval) * 3600;
    m_randomizationRange = settings.randomization_time_range;
    m_randomizationReporting = settings.randomization_reporting_enabled;
    return DoServiceDiscovery(Constants::CoreAppId);
}

bool CTvTaskScheduler::DoServiceDiscovery(const std::wstring& appId) {
    QELLOG_INFO(kDoServiceDiscovery, L"attempting service discovery for QEL appid");
    std::wstring answer;
    if (!m_discovery || !m_discovery->GetSerializedSDInfo(appId, false, true, this, answer)) {
        QELLOG_ERROR(kDoServiceDiscovery, L"service discovery failed for appid='%s'. Disabling randomization",
                     appId.c_str());
        return false;
    }
    const std::vector<std::wstring> services = m_discovery->GetServiceEntries(answer);
    QELLOG_INFO(kDoServiceDiscovery, L"received %d services.", static_cast<int>(services.size()));
    for (const auto& service : services) {
        SDServiceEntry entry;
        if (!m_discovery->FindServiceEntry(answer, service, entry)) {
            QELLOG_ERROR(kDoServiceDiscovery, L"service discovery failed, possibly empty response.");
            entry = SDServiceEntry();
        }
        const std::optional<int> type = m_serviceTypes.Find(entry.service_name);
        if (!type) continue;
        const std::wstring& randomize = entry.additional_params.randomize;
        // Services that share a task type are merged, and a true is not taken back by a later
        // false: if QEL_Policy says false and QEL_Policy_Orch says true, policy refresh is
        // randomizable whichever comes first.
        if (randomize == L"true" || randomize == L"1")
            m_randomizableTypes.Set(*type, true);
        else if (!m_randomizableTypes.Get(*type, false))
            m_randomizableTypes.Set(*type, false);
    }
    return true;
}

// ---- running a task --------------------------------------------------------------------------

void CTvTaskScheduler::ExecuteTask(CTvScheduledTask* task) {
    if (!task) return;
    {
        // The chosen task may have been removed while the thread waited for it.
        std::lock_guard<std::mutex> lock(m_taskListMutex);
        if (!IsRegisteredLocked(task)) return;
    }
    QELLOG_TRACK(kExecuteTask, L"Launching task %s", task->GetName().c_str());
    // Runs without the list lock, so a task may add or remove tasks; the reference held by the
    // loop keeps it alive even if it removes itself.
    const std::int32_t result = task->Execute();
    task->IncrementExecutionCount();
    const std::wstring name = task->GetFullyQualifiedName();
    if (result == kTaskRemove) {
        // Leaves before SaveRun, which would write back the record that RemoveTask has just
        // deleted.
        RemoveTask(task->TaskType(), name);
        return;
    }
    if (result == kTaskNetworkError) {
        QELLOG_INFO(kExecuteTask, L"Network error :going to wait till network");
        // A nonzero answer, like a missing callback, falls through to the ordinary failure path.
        if (m_networkingCallback && !m_networkingCallback->waitForNetwork(0)) {
            // Stopped: the run is not recorded and the task is chosen again after the next start.
            if (m_stopRequested.load()) return;
            // The network came back: the run does not count and the task runs again at once
            // (its own request for this run was cleared when it started). Only once in a row:
            // a wait that says the network is back without having waited must not make the
            // task run back to back, so a second failure is recorded and delayed.
            if (!m_rerunsAfterReconnect.Get(name, false)) {
                m_rerunsAfterReconnect.Set(name, true);
                QELLOG_INFO(kExecuteTask, L"network is back, running task %s again", task->GetName().c_str());
                task->SetOverrideFrequency(0);
                return;
            }
            QELLOG_WARN(kExecuteTask, L"task %s failed again right after the network came back",
                        task->GetName().c_str());
        }
    }
    // Reached by each run that counts, so the next network error may again earn one immediate
    // rerun.
    m_rerunsAfterReconnect.Erase(name);
    // Failures are saved too, because the delay set below is measured from this moment. With an
    // old time left in place, an override of 300 would seem long past and the task would run again
    // at once.
    SaveRun(name, Now());
    // A result that matches neither branch is recorded but changes neither the back-off count nor
    // the override.
    if (result == kTaskSucceeded) {
        std::wstring service;
        task->GetLastError().GetParam(kErrorParamServiceName, service);
        m_backOff.Reset(service);
        QELLOG_INFO(kExecuteTask, L"executed task  %s successfully", task->GetName().c_str());
    } else if (result == kTaskNetworkError || result == kTaskFailed) {
        QELLOG_INFO(kExecuteTask, L"execution of task %s failed", task->GetName().c_str());
        if (!m_backOff.GoForExponentialRetry(task->GetLastError(), *task)) {
            const std::int64_t delay = FailureDelay();
            QELLOG_INFO(kExecuteTask, L"Delaying the execution of %s by %d seconds", task->GetName().c_str(),
                        static_cast<int>(delay));
            task->SetOverrideFrequency(delay);
        }
    }
}

// The policy's server_down_ttl if it is positive, else the module configuration's delay, in
// seconds.
std::int64_t CTvTaskScheduler::FailureDelay() {
    const std::int64_t configured = ModuleConfigHolder::Instance().Get().m_taskRetryDelay;
    PolicyGeneralSettings settings;
    if (!m_policy ||
        !m_policy->LoadPolicySettings(Constants::CoreAppId, settings, this, kPolicyModeCacheStaleDefault))
        return configured;
    if (settings.server_down_ttl > 0) return settings.server_down_ttl;
    // A zero delay would rerun a failing task on every pass.
    if (!m_warnedRetryDelay) {
        // Every failing run can come through here, so the warning is given once per scheduler.
        m_warnedRetryDelay = true;
        QELLOG_WARN(kExecuteTask, L"server_down_ttl %d is not a positive number, using %d seconds",
                    settings.server_down_ttl, static_cast<int>(configured));
    }
    return configured;
}

// ---- state for the tests ---------------------------------------------------------------------

std::int64_t CTvTaskScheduler::LastExecutionTime(const std::wstring& name) const {
    return m_lastExecutionTimes.Get(name, 0);
}

// Empty also after the task has been chosen, since that uses the drawn time up.
std::optional<std::int64_t> CTvTaskScheduler::RandomizedTime(int taskType) const {
    return m_randomizedTimes.Find(taskType);
}

bool CTvTaskScheduler::IsRandomizable(int taskType) const { return m_randomizableTypes.Get(taskType, false); }

}  // namespace Torvan::TVQEL
