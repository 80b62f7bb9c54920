/*
 * Uploads the context data through a forced sync and remembers why it was asked for. Context
 * enrollment reaches the task as its upload trigger and can leave a reason in m_contextFlag and an
 * earlier run time in the override. Execute passes the reason on, or "heartbeat" when there is
 * none, and clears it only after a successful sync, so a failed upload keeps its reason for the
 * next run.
 */
#include "scheduler/TvEnrollmentDataUploadTask.h"

#include "base/ITvEnrollmentAccess.h"
#include "base/QELConstants.h"
#include "base/TvErrorInfo.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvEnrollmentDataUploadTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvEnrollmentDataUploadTask::Execute";
constexpr const wchar_t* kDestroy = L"Torvan::TVQEL::CTvEnrollmentDataUploadTask::Destroy";
// In seconds: 3 x 86400, three days. Returned when the policy cannot be loaded, and given to
// PolicyPeriod as its default.
constexpr std::int64_t kDefaultPeriod = 259200;

}  // namespace

CTvEnrollmentDataUploadTask::CTvEnrollmentDataUploadTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

CTvEnrollmentDataUploadTask* CTvEnrollmentDataUploadTask::GetInstance(const TvCoreTaskContext& context) {
    // Deliberately leaked: context enrollment may reach it until the process ends.
    static CTvEnrollmentDataUploadTask* const instance = [&context] {
        // The language runs this initialiser once even if several threads make the first call
        // together, so there is one task and one trigger registration. A context passed by a later
        // call is ignored.
        auto* task = new CTvEnrollmentDataUploadTask(context);
        SetContextUploadTrigger(task);
        return task;
    }();
    return instance;
}

void CTvEnrollmentDataUploadTask::Destroy() {
    QELLOG_INFO(kDestroy, L"dont delete this task as it is single instance");
}

void CTvEnrollmentDataUploadTask::SetContextFlag(const std::wstring& flag) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_contextFlag = flag;
}

std::wstring CTvEnrollmentDataUploadTask::GetContextFlag() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_contextFlag;
}

std::int64_t CTvEnrollmentDataUploadTask::GetFrequency() {
    QELLOG_INFO(kGetFrequency, L"CTvEnrollmentDataUploadTask::GetFrequency()");
    // Several requests for an earlier run between two runs keep the smallest delay: the override
    // itself keeps it, whichever thread asked and whether or not a pass came between.
    const std::int64_t frequency = GetOverrideFrequency();
    if (frequency >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(frequency));
        return frequency;
    }
    PolicyGeneralSettings settings;
    if (!LoadCorePolicy(settings)) {
        QELLOG_ERROR(kGetFrequency, L"Failed to get policy for appid '%s'", Constants::CoreAppId);
        return kDefaultPeriod;
    }
    return PolicyPeriod(kGetFrequency, L"context_upload_interval", settings.context_upload_interval, kDefaultPeriod);
}

std::int32_t CTvEnrollmentDataUploadTask::Execute() {
    // Dropped before the upload, so that an earlier run requested while ForceSync is working is
    // not wiped out.
    SetOverrideFrequency(-1);
    std::wstring flag;
    {
        // Copied under the lock and used outside it, so that callers of SetContextFlag do not wait
        // for the whole upload.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        flag = m_contextFlag;
    }
    if (flag.empty()) flag = L"heartbeat";
    QELLOG_INFO(kExecute, L"CTvEnrollmentDataUploadTask::Execute() : context flag :%s", flag.c_str());
    CTvErrorInfo error;
    if (m_context.enrollment && m_context.enrollment->ForceSync(error, flag, this)) {
        SetContextFlag(L"");
        return kTaskSucceeded;
    }
    // Without an enrollment service nothing filled the error, so there is nothing to classify; a
    // record from an earlier run is removed instead.
    if (!m_context.enrollment) {
        ClearLastError();
        return kTaskFailed;
    }
    const std::int32_t result = ResultForError(error);
    SetLastError(std::move(error));
    return result;
}

}  // namespace Torvan::TVQEL
