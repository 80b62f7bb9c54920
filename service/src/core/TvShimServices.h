// What the service's COM shims reach of the running service: the module root's SDK objects, and
// the home-network discovery operations, which this build does not have.
#pragma once

#include "com/ITvShimServices.h"

namespace Torvan::TVQEL {

class CTvShimServices : public ITvShimServices {
public:
    bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) override;
    bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) override;
    bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) override;
    bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) override;

    // No home-network product is driven here: each refuses with CTvCDCException.
    void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                              std::wstring& deviceList) override;
    void StartDiscovery(const std::wstring& appId) override;
    void StopDiscovery(const std::wstring& appId) override;
};

}  // namespace Torvan::TVQEL
