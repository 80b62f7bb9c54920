/*
 * Decides how often the device upload runs and carries out one run. Execute checks for registered
 * applications, loads the policies, has TvCDCDiscoveryStore collect what is new, writes it as JSON
 * and posts it. Only after a successful post are the sightings marked as uploaded, so a failed run
 * offers them again. The failure count kept between runs decides whether a failed post asks for a
 * retry.
 */
#include "cdc/TvCDCDeviceUploadTask.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvPolicyAccess.h"
#include "base/QELConstants.h"
#include "cdc/CdcAppsStore.h"
#include "cdc/CdcUploadRequest.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "cdc/TvCDCObjectImpl.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

namespace Torvan::TVQEL {

namespace {

#define TASK_METHOD(name) L"Torvan::TVQEL::CTvCDCDeviceUploadTask::" name

constexpr std::int64_t kUnsetIntervalFrequency = 18000;

}  // namespace

CTvCDCDeviceUploadTask::CTvCDCDeviceUploadTask(CdcServices services) : m_services(std::move(services)) {}

std::int64_t CTvCDCDeviceUploadTask::GetFrequency() {
    const wchar_t* method = TASK_METHOD(L"GetFrequency");
    const std::int64_t override = GetOverrideFrequency();
    // Zero counts as an override too; only a negative value means there is none.
    if (override >= 0) {
        QELLOG_INFO(method, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    const int first = ToInt(m_services.GetProperty(kFirstDeviceUploadTtlProperty));
    // A first-upload interval of at least 1 outranks the policy. Execute sets the property to 0
    // after its first successful post, and from then on the policy decides.
    if (first >= 1) {
        QELLOG_INFO(method, L"Fisrt Upload interval detected frequency=%d", first);
        return first;
    }
    PolicyGeneralSettings settings;
    if (!m_services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheStaleDefault, this, settings)) {
        QELLOG_ERROR(method, L"CTvCDCDeviceUploadTask::GetFrequency: Failed to get policy for cdc appid");
        return kUnsetIntervalFrequency;
    }
    return PolicyPeriod(method, L"devicediscovery_upload_interval", settings.devicediscovery_upload_interval,
                        kUnsetIntervalFrequency);
}

std::int32_t CTvCDCDeviceUploadTask::Failed() {
    ++m_failures;
    // With a limit of 3, the first three failures in a row return kTaskNetworkError; the fourth
    // returns kTaskFailed and starts the count over. With a limit of 0 the first failure is
    // already final.
    if (m_failures <= m_retryLimit) {
        QELLOG_INFO(TASK_METHOD(L"Execute"), L" going to retry for %d time", static_cast<int>(m_failures));
        return kTaskNetworkError;
    }
    QELLOG_INFO(TASK_METHOD(L"Execute"), L"resetting retry count to zero");
    m_failures = 0;
    return kTaskFailed;
}

std::int32_t CTvCDCDeviceUploadTask::Execute() {
    const wchar_t* method = TASK_METHOD(L"Execute");
    QELLOG_INFO(method, L"Executing CTvCDCDeviceUploadTask Task");
    // A negative value clears the override, so one set earlier does not outlast this run.
    SetOverrideFrequency(-1);
    if (CdcAppsStore::CountApps(kCdcNetworkDiscoveryType) < 1) {
        QELLOG_INFO(method, L"There are zero apps registered for CDC Device Discovery");
        return kTaskSucceeded;
    }
    QELLOG_INFO(method, L"CTvCDCDeviceUploadTask::Execute:There are apps registered for CDC Device Discovery .so "
                        L"going to perform upload");

    // Without the KRV policy the built-in limits apply.
    PolicyGeneralSettings krv;
    m_services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheWebFallbacks, this, krv);
    const std::int64_t now = m_services.Now();
    const std::wstring minTime = std::to_wstring(
        Ostrel::SaturatingSub(now, Ostrel::SaturatingMul<std::int64_t>(krv.cdc_age_devicehistory_days, 86400)));
    QELLOG_INFO(method, L"minTimeStamp:%s maxdeviceCount:%d", minTime.c_str(), krv.cdc_maxdevices_per_upload);
    if (krv.cdc_maxdevices_per_upload == 0) {
        QELLOG_INFO(method, L"No devices should be uploaded now as device count is zero");
        return kTaskFailed;
    }
    PolicyGeneralSettings core;
    // A negative retry count becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned limit. Without the core policy the limit is 3.
    m_retryLimit = m_services.LoadPolicy(Constants::CoreAppId, kPolicyModeCacheWebFallbacks, this, core)
                       ? static_cast<std::uint64_t>(std::max(0, core.server_down_retrycount))
                       : 3;

    CdcUploadContext context;
    CdcUploadRequest request;
    // False also covers the ordinary case that no network has new sightings, so the run ends as a
    // success and the failure count stays as it was.
    if (!TvCDCDiscoveryStore::PrepareRequest(context, request.networks, request.devices, krv, now)) {
        QELLOG_ERROR(method, L"unable to retrieve data from TvCDCDiscoveryStore.so exiting");
        return kTaskSucceeded;
    }
    // The mark is the time taken before the sightings were collected. One stamped later, while the
    // post runs, is newer than the mark and goes up next time.
    const std::wstring uploadTime = std::to_wstring(now);
    std::wstring document;
    // Posting an empty body would mark every sighting uploaded without sending one.
    if (!request.ToJson(document)) {
        QELLOG_ERROR(method, L"upload document could not be written");
        return kTaskFailed;
    }
    try {
        std::wstring response;
        CTvCDCObjectImpl::InvokeCDCWebService(m_services, Constants::KRVAppId, kCdcUpdateDeviceService, document,
                                              response, this);
    } catch (const CTvCDCException& e) {
        QELLOG_ERROR(method, L"CDC Exception: %s", e.WhatWide().c_str());
        return Failed();
    } catch (const CTvErrorInfo& error) {
        QELLOG_ERROR(method, L"data post failed");
        SetLastError(error);
        return Failed();
    }
    m_services.SetProperty(kLastDeviceUploadedTimeProperty, uploadTime);
    // The request's networks hold just the sightings that were sent, so rows beyond the upload
    // limit stay unmarked.
    for (const CdcNetworkRecord& network : request.networks) TvCDCDiscoveryStore::UpdateLastUploadTime(network, uploadTime);
    QELLOG_INFO(method, L"Posted successfully");
    m_failures = 0;
    m_services.SetProperty(kFirstDeviceUploadTtlProperty, L"0");
    return kTaskSucceeded;
}

}  // namespace Torvan::TVQEL
