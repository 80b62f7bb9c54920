/*
 * Asks the telemetry SDK for an upload at each run and tells the scheduler the period between
 * runs. The period is the task's override if that is zero or more, else the core policy's value,
 * with one day as default.
 */
#include "scheduler/TvInstrumentationDataUploadTask.h"

#include "base/ITvTelemetrySdk.h"
#include "base/ModuleConfig.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvInstrumentationDataUploadTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvInstrumentationDataUploadTask::Execute";
constexpr std::int64_t kDefaultPeriod = 86400;

}  // namespace

std::int64_t CTvInstrumentationDataUploadTask::GetFrequency() {
    const std::int64_t override = GetOverrideFrequency();
    if (override >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    PolicyGeneralSettings settings;
    if (!LoadCorePolicy(settings)) return kDefaultPeriod;
    return PolicyPeriod(kGetFrequency, L"tel_uploadInterval", settings.tel_uploadInterval, kDefaultPeriod);
}

std::int32_t CTvInstrumentationDataUploadTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing CTvInstrumentationDataUploadTask Task");
    // Cleared before the work, so that the override behind this run does not set the next period
    // as well.
    SetOverrideFrequency(-1);
    ITvTelemetrySdk* telemetry = nullptr;
    ModuleConfigHolder& holder = ModuleConfigHolder::Instance();
    if (holder.IsActive()) {
        ModuleConfig& config = holder.Get();
        // Guards only the copy of the pointer; the upload itself runs without the lock.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        telemetry = config.m_pTelemetrySdk;
    }
    if (telemetry) telemetry->Upload();
    return kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
