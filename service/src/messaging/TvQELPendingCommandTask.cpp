/*
 * Pulls the commands waiting at the command tracker and settles when the next pull is due. Execute
 * finds the tracker's URLs, gives the first non-empty one to m_pull along with the configuration's
 * event router, and turns the next-call time that comes back into an override delay, which
 * GetFrequency then reports in place of the default period. Pulls share m_pull, so m_pullMutex
 * lets only one run at a time.
 */
#include "messaging/TvQELPendingCommandTask.h"

#include "Logging/SaturatingMath.h"
#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/LSConnectedFlag.h"
#include "messaging/MessagingSupport.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kGetFrequency[] = L"Torvan::TVQEL::CTvQELPendingCommandTask::GetFrequency";
constexpr const wchar_t kExecute[] = L"Torvan::TVQEL::CTvQELPendingCommandTask::Execute";
}  // namespace

// Initialisation of the static is thread-safe, so concurrent first calls get the same object.
// Holding it by pointer means no destructor runs at process exit under a thread still using the
// task.
CTvQELPendingCommandTask& CTvQELPendingCommandTask::Instance() {
    static CTvQELPendingCommandTask* task = new CTvQELPendingCommandTask();
    return *task;
}

std::int64_t CTvQELPendingCommandTask::GetFrequency() {
    const std::int64_t override = GetOverrideFrequency();
    // Zero is a valid override and means due at once; only a negative value means none is set.
    if (override >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    QELLOG_INFO(kGetFrequency, L"Returning default frequency as 10 minutes");
    return kDefaultPeriod;
}

std::int32_t CTvQELPendingCommandTask::Execute() {
    // Cleared before the pull, so a failed run leaves no old delay behind and a delay requested
    // while the pull runs is not wiped by this line.
    SetOverrideFrequency(-1);
    std::lock_guard<std::mutex> lock(m_pullMutex);
    QELLOG_INFO(kExecute, L"requesting pending commands.");
    std::vector<std::wstring> urls;
    if (!Messaging::GetServiceUrls(Messaging::kCommandTracker, this, urls)) {
        QELLOG_ERROR(kExecute, L"Network Error");
        return kTaskNetworkError;
    }
    m_pull.SetParent(*this);
    std::wstring url;
    for (const std::wstring& candidate : urls)
        if (!candidate.empty()) {
            url = candidate;
            break;
        }
    if (url.empty()) return kTaskFailed;
    const std::wstring connected = LSConnectedFlag.load() ? L"true" : L"false";
    ITvQELMessagingCallback* handler = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // The lock covers only the reading of the pointer; the pull itself runs without it, so a
        // slow network call does not block other users of the configuration.
        std::lock_guard<std::mutex> configLock(config.m_recordLock);
        handler = config.m_pEventRouter;
    }
    std::int32_t nextCallOn = 0;
    if (m_pull.Execute(url, handler, connected, nextCallOn)) {
        // A time already past leaves the task's own period (or a request made meanwhile).
        const std::int64_t untilNextCall = Ostrel::SaturatingSub<std::int64_t>(nextCallOn, Messaging::Now());
        // With nextCallOn at 1700000300 and the clock at 1700000000 the override becomes 300; a
        // nextCallOn of 0 gives a negative difference and sets nothing.
        if (untilNextCall >= 0) SetOverrideFrequency(untilNextCall);
        QELLOG_INFO(kExecute, L"Next time GetPendingCommands will execute is %d", nextCallOn);
        return kTaskSucceeded;
    }
    QELLOG_ERROR(kExecute, L"CTvGetPendingCommand::Execute() failed");
    CTvErrorInfo error;
    m_pull.GetLastError(error);
    SetLastError(error);
    if (error.category == kErrorCategoryNetwork) {
        QELLOG_ERROR(kExecute, L"Network Error");
        return kTaskNetworkError;
    }
    return kTaskFailed;
}

}  // namespace Torvan::TVQEL
