/*
 * Holds the bookkeeping shared by scheduled tasks and supplies default answers that derived tasks
 * may override. Single values are atomics, read without a lock; the mutex covers the error record,
 * and the override delay because its new value depends on the pending one. A holder gives up a
 * task with DropReference followed by Destroy, which deletes the object only at a count of zero.
 */
#include "runtime/TvScheduledTask.h"

#include "etwlogging/TvQELLogger.h"

#include <utility>

namespace Torvan::TVQEL {

CTvScheduledTask::CTvScheduledTask() : TvComponent(L"", L"unknown", 0)
{
    m_name = L"scheduletask";
    m_module = L"scheduler";
    m_flag = 1;
}

CTvScheduledTask::~CTvScheduledTask() = default;

void CTvScheduledTask::RequestStop() { m_stopRequested.store(true); }

std::int64_t CTvScheduledTask::GetOverrideFrequency() { return m_overrideFrequency.load(); }

void CTvScheduledTask::Destroy()
{
    // The object must come from new, and the caller must not touch it afterwards, since it may be
    // gone.
    if (m_refCount.load() == 0)
        delete this;
}

std::wstring CTvScheduledTask::GetFullyQualifiedName() { return GetName(); }

bool CTvScheduledTask::UsesPersistedLastExecution() { return true; }

bool CTvScheduledTask::IsRefCounted() { return true; }

void CTvScheduledTask::SetLastExecutionTime(std::int64_t seconds) { m_lastExecutionTime.store(seconds); }

void CTvScheduledTask::SetOverrideFrequency(std::int64_t seconds)
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (seconds < 0) {
        m_overrideFrequency.store(-1);
        return;
    }
    // Requests come from other threads at any moment, several before one pass may see them: a
    // later request for a later run must not put off an earlier one still pending.
    const std::int64_t pending = m_overrideFrequency.load();
    // With 300 pending, a request for 60 is stored and a following 600 is ignored; -1 means
    // nothing is pending, so the first request is taken as it is.
    if (pending < 0 || seconds < pending)
        m_overrideFrequency.store(seconds);
}

void CTvScheduledTask::SetLastError(CTvErrorInfo error)
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    m_lastError = std::move(error);
}

CTvErrorInfo CTvScheduledTask::GetLastError()
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    return m_lastError;
}

void CTvScheduledTask::ClearLastError()
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    m_lastError = CTvErrorInfo();
}

void CTvScheduledTask::DropReference()
{
    std::uint64_t current = m_refCount.load();
    // A failed exchange reloads current, so the test against zero is repeated and the count cannot
    // wrap below it.
    while (current > 0 && !m_refCount.compare_exchange_weak(current, current - 1)) {
    }
}

std::int32_t CTvScheduledTask::ResultForError(const CTvErrorInfo& error)
{
    return error.category == kErrorCategoryNetwork ? kTaskNetworkError : kTaskFailed;
}

std::int64_t CTvScheduledTask::PolicyPeriod(const wchar_t* method, const wchar_t* setting, std::int64_t value,
                                            std::int64_t defaultPeriod)
{
    if (value >= 1) {
        m_warnedPolicyPeriod.store(1);
        return value;
    }
    // The values 0, 0, -5, 3600, 0 warn at the first 0, at -5 and at the last 0, because 3600 put
    // the marker back to 1.
    if (m_warnedPolicyPeriod.exchange(value) != value)
        QELLOG_WARN(method, L"policy value %s of '%s' is not a period, using the default of %s seconds",
                    std::to_wstring(value).c_str(), setting, std::to_wstring(defaultPeriod).c_str());
    return defaultPeriod;
}

}  // namespace Torvan::TVQEL
