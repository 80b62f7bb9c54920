/*
 * Forwards each call of the COM shims to one of two places. SDK requests go to the single
 * qelModule instance, whose bool result is passed straight back. Discovery calls go to the service
 * object given at construction, and its absence is reported by an exception, since these methods
 * return void.
 */
#include "core/TvShimServices.h"

#include "cdc/TvCDCException.h"
#include "core/TvQELServiceImpl.h"
#include "qelmodule/qelModule.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kNoHomeNetwork[] = L"network device discovery is not available";
}

bool CTvShimServices::GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) { return qelModule::Instance().GetCoreSdk(sdk); }
bool CTvShimServices::GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) { return qelModule::Instance().GetMsgSdk(sdk); }
bool CTvShimServices::GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) { return qelModule::Instance().GetCdcSdk(sdk); }
bool CTvShimServices::GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) { return qelModule::Instance().GetCacheSdk(sdk); }

void CTvShimServices::GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                                           std::wstring& deviceList) {
    // Checked before the pointer is used; on refusal deviceList is left as the caller passed it.
    if (!m_service) throw CTvCDCException(kNoHomeNetwork);
    m_service->GetDiscoveredDevices(appId, networkId, deviceList);
}

void CTvShimServices::StartDiscovery(const std::wstring& appId) {
    if (!m_service) throw CTvCDCException(kNoHomeNetwork);
    m_service->StartDiscovery(appId);
}

void CTvShimServices::StopDiscovery(const std::wstring& appId) {
    if (!m_service) throw CTvCDCException(kNoHomeNetwork);
    m_service->StopDiscovery(appId);
}

}  // namespace Torvan::TVQEL
