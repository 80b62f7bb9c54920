// The cloud-data cache SDK as the service core, its COM shim and the home-network integration
// call it. Operations report failure by throwing CTvCDCException unless noted.
#pragma once

#include "base/TvBase.h"
#include "cdc/CdcRecords.h"
#include "cdc/ITvCdcCallback.h"
#include "cdc/TvCDCException.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Torvan::TVQEL {

class ITvCdcSdk : public ITvBase {
public:
    virtual void Initialize(const std::wstring& initJson) = 0;
    virtual void GetData(const std::wstring& appId, const std::wstring& serviceName, std::wstring& data) = 0;
    virtual void SetData(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& data,
                         const std::wstring& initParams, std::int32_t refreshInterval,
                         const std::wstring& actionType) = 0;
    virtual void Subscribe(const std::wstring& appId, const std::wstring& serviceName,
                           std::shared_ptr<ITvCdcCallback> callback) = 0;
    virtual void Unsubscribe(const std::wstring& appId, const std::wstring& serviceName) = 0;
    virtual void ResetTTLForService(const std::wstring& appId, const std::wstring& serviceName) = 0;
    virtual void StartDiscovery(const std::wstring& appId) = 0;
    virtual void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                                      const std::wstring& deviceId, std::wstring& deviceList) = 0;
    virtual bool StopDiscovery(const std::wstring& appId) = 0;
    virtual bool HasDiscoveryApps() = 0;                          // never throws
    virtual void RefreshDiscovery(std::int32_t interval) = 0;     // never throws
    virtual bool UpdateDevice(const CdcDeviceRecord& device) = 0;
    virtual bool UpdateNetworkAndDevice(const CdcNetworkRecord& network, const CdcDeviceRecord& device) = 0;
    virtual bool RemoveDevice(const CdcDeviceRecord& device) = 0;  // never throws
    // This machine's record in place of its old one, all or nothing; never throws.
    virtual bool ReplaceLocalDevice(const CdcDeviceRecord& device) = 0;

protected:
    virtual ~ITvCdcSdk() = default;
};

}  // namespace Torvan::TVQEL
