// What the service's COM shims need of the running service: the SDK objects of the module root,
// taken anew for each call, and the service object's home-network discovery operations. The
// service object plugs in an implementation while its class objects are registered; tests plug
// in fakes.
#pragma once

#include "base/TvBase.h"
#include "cdc/ITvCacheSdk.h"
#include "cdc/ITvCdcSdk.h"
#include "coresdk/ITvCoreSdk.h"
#include "msgsdk/ITvMsgSdk.h"

#include <string>

namespace Torvan::TVQEL {

class ITvShimServices {
public:
    virtual ~ITvShimServices() = default;

    // False (and the holder empty) when the module root cannot give the object: not initialised,
    // or the object cannot be created.
    virtual bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) = 0;
    virtual bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) = 0;
    virtual bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) = 0;
    virtual bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) = 0;

    // The service object's discovery operations; each throws CTvCDCException on failure.
    virtual void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                                      std::wstring& deviceList) = 0;
    virtual void StartDiscovery(const std::wstring& appId) = 0;
    virtual void StopDiscovery(const std::wstring& appId) = 0;
};

}  // namespace Torvan::TVQEL
