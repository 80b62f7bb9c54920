/*
 * Picks the queued analytics entry to upload next, works out when it is due, and uploads it.
 * GetFrequency stores the choice in m_entry, and Execute later uploads that stored entry, so the
 * two are tied together through this member. Both take the model from the active module
 * configuration at each call. The uninstall variant does not use m_entry: it creates a model of
 * its own and tries every entry still in the queue.
 */
#include "scheduler/TvDAUploadTask.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvAnalyticsModel.h"
#include "base/ITvAnalyticsModelFactory.h"
#include "base/ITvEnrollmentAccess.h"
#include "base/ModuleConfig.h"
#include "base/TvClock.h"
#include "base/TvErrorInfo.h"
#include "etwlogging/TvQELLogger.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvDAUploadTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvDAUploadTask::Execute";
constexpr const wchar_t* kUninstallExecute = L"Torvan::TVQEL::CTvDAUninstallUploadTask::Execute";

// The analytics model of the active module configuration, or null.
ITvAnalyticsModel* ActiveAnalyticsModel() {
    ModuleConfigHolder& holder = ModuleConfigHolder::Instance();
    if (!holder.IsActive()) return nullptr;
    ModuleConfig& config = holder.Get();
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_pAnalyticsModel;
}

}  // namespace

CTvDAUploadTask::CTvDAUploadTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

std::int64_t CTvDAUploadTask::GetFrequency() {
    const std::int64_t override = GetOverrideFrequency();
    if (override >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    std::wstring deviceId;
    std::unique_ptr<ITvBasicEnrollmentClient> client;
    if (m_context.enrollment) client = m_context.enrollment->CreateBasicEnrollmentClient(L"", true, false, this);
    if (!client || !client->GetDeviceId(deviceId)) {
        QELLOG_INFO(kGetFrequency, L"Device id could not be fetched .so report event task cannot run now");
        return -1;
    }
    // Emptied first, so that without a model the names of an earlier pass do not stay behind.
    m_entry.appId.clear();
    m_entry.eventType.clear();
    ITvAnalyticsModel* model = ActiveAnalyticsModel();
    if (!model) {
        QELLOG_ERROR(kGetFrequency, L"analytics model is not valid");
        return -1;
    }
    if (!model->GetNextAppToUpload(m_entry)) return -1;
    const std::int64_t now = Now();
    // Taken through PastMoment because a stamp saved while the clock was ahead would make the
    // elapsed time negative and push the upload far off.
    const std::int64_t lastUpload = TvClock::PastMoment(m_entry.lastUploadTime, now);
    const std::int64_t elapsed = Ostrel::SaturatingSub(now, lastUpload);
    if (elapsed < m_entry.uploadInterval) {
        QELLOG_INFO(kGetFrequency, L"appid:%s eventtype:%s actual elapsed:%s", m_entry.appId.c_str(),
                    m_entry.eventType.c_str(), std::to_wstring(elapsed).c_str());
        // The scheduler measures the period from the task's last run.
        const std::int64_t due = Ostrel::SaturatingAdd<std::int64_t>(lastUpload, m_entry.uploadInterval);
        // For example, a last upload at 1000 with an interval of 600 is due at 1600. If the task
        // last ran at 1200, the result is 400. At a current time of 1300, returning the 300 that
        // are left would start the task at 1500, too early.
        return Ostrel::SaturatingSub(due, TvClock::PastMoment(LastExecutionTime(), now));
    }
    return 0;
}

std::int32_t CTvDAUploadTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing CTvDAUploadTask Task");
    QELLOG_INFO(kExecute, L"Uploading events for event type %s of app %s", m_entry.eventType.c_str(),
                m_entry.appId.c_str());
    SetOverrideFrequency(-1);
    ITvAnalyticsModel* model = ActiveAnalyticsModel();
    if (!model) {
        // No upload was tried, so an older error must not stand as the cause of this failure.
        ClearLastError();
        return kTaskFailed;
    }
    CTvErrorInfo error;
    if (model->Upload(m_entry, error)) return kTaskSucceeded;
    // Worked out before the move below, which leaves the error's content unspecified.
    const std::int32_t result = ResultForError(error);
    SetLastError(std::move(error));
    return result;
}

std::int32_t CTvDAUninstallUploadTask::Execute() {
    QELLOG_INFO(kUninstallExecute, L"CTvDAUninstallUploadTask execute started");
    std::unique_ptr<ITvStandaloneAnalyticsModel> model;
    // This model belongs to the call and is released on return.
    if (m_context.analyticsFactory) model = m_context.analyticsFactory->CreateAnalyticsModel(false, false);
    if (!model || !model->Init()) return kTaskFailed;
    std::vector<UploadQueueEntry> entries;
    model->GetAllAppsToUpload(entries);
    CTvErrorInfo error;
    bool allUploaded = true;
    // A failed entry does not end the loop, so the remaining ones are still tried. Only the
    // combined outcome is returned; the error details are not stored as the task's last error.
    for (const auto& entry : entries)
        if (!model->Upload(entry, error)) allUploaded = false;
    return allUploaded ? kTaskSucceeded : kTaskFailed;
}

}  // namespace Torvan::TVQEL
