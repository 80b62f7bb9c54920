#include "core/TvShimServices.h"

#include "cdc/TvCDCException.h"
#include "qelmodule/qelModule.h"

namespace Torvan::TVQEL {

namespace {
constexpr const wchar_t kNoHomeNetwork[] = L"network device discovery is not available";
}

bool CTvShimServices::GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) { return qelModule::Instance().GetCoreSdk(sdk); }
bool CTvShimServices::GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) { return qelModule::Instance().GetMsgSdk(sdk); }
bool CTvShimServices::GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) { return qelModule::Instance().GetCdcSdk(sdk); }
bool CTvShimServices::GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) { return qelModule::Instance().GetCacheSdk(sdk); }

void CTvShimServices::GetDiscoveredDevices(const std::wstring&, const std::wstring&, std::wstring&) {
    throw CTvCDCException(kNoHomeNetwork);
}

void CTvShimServices::StartDiscovery(const std::wstring&) { throw CTvCDCException(kNoHomeNetwork); }

void CTvShimServices::StopDiscovery(const std::wstring&) { throw CTvCDCException(kNoHomeNetwork); }

}  // namespace Torvan::TVQEL
