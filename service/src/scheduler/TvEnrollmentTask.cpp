/*
 * Enrolls or syncs the device by asking an enrollment client for the device id, and works out when
 * to do so again. Execute and GetFrequency share two atomics: the start of the last run and
 * whether the one-hour answer has been given since. With a registered identity the period is that
 * hour after a recent run, and otherwise comes from the enrollment's ttl. Without one it comes
 * from the core policy.
 */
#include "scheduler/TvEnrollmentTask.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvEnrollmentAccess.h"
#include "base/LogText.h"
#include "base/TvClock.h"
#include "base/TvErrorInfo.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "security/DeviceEnrollmentStore.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetFrequency = L"Torvan::TVQEL::CTvEnrollmentTask::GetFrequency";
constexpr const wchar_t* kExecute = L"Torvan::TVQEL::CTvEnrollmentTask::Execute";
constexpr std::int64_t kAfterRun = 3600;
constexpr std::int64_t kDefaultSyncInterval = 10800;

}  // namespace

std::int32_t CTvEnrollmentTask::Execute() {
    QELLOG_INFO(kExecute, L"Executing CTvEnrollmentTask Task");
    // Stored before m_hourGiven is cleared. In the opposite order, a GetFrequency call between the
    // two would see an old start and no flag, and could answer from the ttl.
    m_executeStartTime.store(Now());
    m_hourGiven.store(false);
    SetOverrideFrequency(-1);
    std::unique_ptr<ITvBasicEnrollmentClient> client;
    if (m_context.enrollment) client = m_context.enrollment->CreateBasicEnrollmentClient(L"", false, false, this);
    if (!client) {
        ClearLastError();
        return kTaskFailed;
    }
    std::wstring deviceId;
    const bool obtained = client->GetDeviceId(deviceId);
    CTvErrorInfo error;
    // Checked before the result of GetDeviceId: a client that returned an id but also recorded an
    // error counts as failed.
    if (client->GetLastError(error)) {
        const std::int32_t result = ResultForError(error);
        SetLastError(std::move(error));
        return result;
    }
    if (!obtained) {
        // A failure without an error record is still a failure; an older record would make the
        // back-off count it against another service.
        QELLOG_INFO(kExecute, L"device id could not be obtained");
        ClearLastError();
        return kTaskFailed;
    }
    return kTaskSucceeded;
}

std::int64_t CTvEnrollmentTask::GetFrequency() {
    const std::int64_t override = GetOverrideFrequency();
    if (override >= 0) {
        QELLOG_INFO(kGetFrequency, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    DeviceInfo info;
    if (m_context.enrollment) {
        std::unique_ptr<ITvBasicEnrollmentClient> client =
            m_context.enrollment->CreateBasicEnrollmentClient(L"", true, false, this);
        if (client) client->GetEnrollInfo(info);
    }
    // A missing enrollment service or client leaves the id empty, so it takes the policy interval
    // below, just as the offline status does.
    if (!info.deviceid.empty() && info.GetEnrollStatus() != kEnrollOffline) {
        const std::int64_t now = Now();
        std::int64_t started = m_executeStartTime.load();
        if (TvClock::PastMoment(started, now) != started) {
            // Started while the clock was ahead: the run counts as started now.
            m_executeStartTime.compare_exchange_strong(started, now);
            started = now;
        }
        const std::int64_t elapsed = Ostrel::SaturatingSub(now, started);
        // For example, a call 120 seconds after the start returns 3600 and sets the flag; a call
        // at 2000 seconds still returns 3600 because of the flag. If the first call comes at 301
        // seconds or later, the ttl decides at once.
        if (elapsed < 301 || m_hourGiven.load()) {
            QELLOG_INFO(kGetFrequency, L"last executation time was less than 5 minute(%s seconds), will return %s seconds",
                        std::to_wstring(elapsed).c_str(), std::to_wstring(kAfterRun).c_str());
            m_hourGiven.store(true);
            return kAfterRun;
        }
        // The ttl is used as a point in time: 90000 with a last enrollment at 3600 gives a period
        // of 86400. A ttl before the last enrollment gives 0, due at once, instead of a negative
        // period.
        const std::int64_t period = Ostrel::SaturatingSub(info.GetTtl(), TvClock::PastMoment(info.GetLastEnrollmentTime(), now));
        return period < 0 ? 0 : period;
    }
    PolicyGeneralSettings settings;
    std::int64_t period = kDefaultSyncInterval;
    if (LoadCorePolicy(settings))
        period = PolicyPeriod(kGetFrequency, L"enrollment_sync_interval", settings.enrollment_sync_interval, period);
    QELLOG_INFO(kGetFrequency, L" clientid=%s | enroll status=%s , going to return enrollmentsyncinterval %d",
                MaskedId(info.deviceid).c_str(), info.enrollstatus.c_str(), static_cast<int>(period));
    return period;
}

}  // namespace Torvan::TVQEL
