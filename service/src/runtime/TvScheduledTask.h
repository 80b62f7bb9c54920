// Base of every unit of periodic work the task scheduler runs: the task says how long to wait
// before its next run and does its work once; the base holds what the scheduler keeps per task
// (type, references, last run, a one-shot delay and the error record of the last failed run).
#pragma once

#include "base/TvErrorInfo.h"
#include "runtime/TvComponent.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

// Results of Execute, and what the scheduler does with them.
enum TvTaskResult : std::int32_t {
    kTaskSucceeded = 0,     // record the run, reset the back-off of its service
    kTaskNetworkError = 1,  // wait for the network, then record the run and back off
    kTaskFailed = 4,        // record the run and back off
    kTaskRemove = 5,        // drop the task
};

class CTvScheduledTask : public TvComponent {
public:
    CTvScheduledTask();
    CTvScheduledTask(const CTvScheduledTask&) = delete;
    CTvScheduledTask& operator=(const CTvScheduledTask&) = delete;
    virtual ~CTvScheduledTask();

    virtual void RequestStop();
    // Negative: skip this pass; 0: run at once; positive: the period in seconds, measured from the
    // last execution time when UsesPersistedLastExecution is true.
    virtual std::int64_t GetFrequency() = 0;
    virtual std::int32_t Execute() = 0;
    virtual std::wstring GetName() = 0;
    // -1 when no one-shot delay is set.
    virtual std::int64_t GetOverrideFrequency();
    // Deletes the task once no holder keeps a reference.
    virtual void Destroy();
    // The key of the task's last execution time in memory and in tb_tasks; stable across restarts.
    virtual std::wstring GetFullyQualifiedName();
    virtual bool UsesPersistedLastExecution();
    virtual bool IsRefCounted();
    virtual void SetLastExecutionTime(std::int64_t seconds);

    // Callable from any thread: the producers of data that want an earlier run, and the back-off.
    // A delay (0 or more) for the next run; while one is pending the smaller of the two stays.
    // A negative value clears it (the task does so when its run starts).
    void SetOverrideFrequency(std::int64_t seconds);
    void SetLastError(CTvErrorInfo error);
    CTvErrorInfo GetLastError();
    void ClearLastError();

    bool StopRequested() const { return m_stopRequested.load(); }
    std::int32_t TaskType() const { return m_type.load(); }
    void SetTaskType(std::int32_t type) { m_type.store(type); }
    std::uint64_t ReferenceCount() const { return m_refCount.load(); }
    std::uint64_t ExecutionCount() const { return m_executionCount.load(); }
    void IncrementExecutionCount() { m_executionCount.fetch_add(1); }
    std::int64_t LastExecutionTime() const { return m_lastExecutionTime.load(); }

    // The holders' references (the scheduler's, and its hold on a task while it runs). Dropping
    // never goes below 0; the caller calls Destroy afterwards.
    void AddReference() { m_refCount.fetch_add(1); }
    void DropReference();

protected:
    // The result of a failed run for its error record: the network category waits for the network.
    static std::int32_t ResultForError(const CTvErrorInfo& error);
    // A period the policy's `setting` gave. Below 1 it would run the task on every pass (0) or
    // never again (negative), so the task's default applies instead, with one Warning for each
    // such value in a row.
    std::int64_t PolicyPeriod(const wchar_t* method, const wchar_t* setting, std::int64_t value,
                              std::int64_t defaultPeriod);

private:
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::int32_t> m_type{0};
    std::atomic<std::uint64_t> m_refCount{0};
    std::atomic<std::uint64_t> m_executionCount{0};
    CTvErrorInfo m_lastError;
    std::atomic<std::int64_t> m_overrideFrequency{-1};
    // Guards the writes of the override frequency and every access to the error record.
    std::mutex m_taskMutex;
    std::atomic<std::int64_t> m_lastExecutionTime{0};
    // The last unusable policy period warned about; 1 (a usable one) when none is.
    std::atomic<std::int64_t> m_warnedPolicyPeriod{1};
};

}  // namespace Torvan::TVQEL
