// What the service's COM shims reach of the running service: the module root's SDK objects, and
// the service object's home-network discovery operations.
#pragma once

#include "com/ITvShimServices.h"

namespace Torvan::TVQEL {

class CTvQELServiceImpl;

class CTvShimServices : public ITvShimServices {
public:
    // Without a service object (null) the discovery operations refuse with CTvCDCException.
    explicit CTvShimServices(CTvQELServiceImpl* service = nullptr) : m_service(service) {}

    bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) override;
    bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) override;
    bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) override;
    bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) override;

    void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                              std::wstring& deviceList) override;
    void StartDiscovery(const std::wstring& appId) override;
    void StopDiscovery(const std::wstring& appId) override;

private:
    CTvQELServiceImpl* m_service;
};

}  // namespace Torvan::TVQEL
