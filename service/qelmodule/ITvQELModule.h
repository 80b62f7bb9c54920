// The module root as the service object, its COM shims and the home-network integration reach
// the SDK objects.
#pragma once

#include "base/ModuleConfig.h"
#include "base/TvBase.h"
#include "qelmodule/ITvServiceControl.h"
#include "qelmodule/SdkFactories.h"

namespace Torvan::TVQEL {

// Every getter is false while the module is not initialised or its object cannot be created.
class ITvQELModule : public ITvBase {
public:
    virtual bool Init(const ModuleConfig& config, const SdkFactories& factories) = 0;
    virtual bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) = 0;
    virtual bool GetCoreSetup(TSafePtr<ITvCoreSetUp>& sdk) = 0;
    virtual bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) = 0;
    virtual bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) = 0;
    virtual bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) = 0;
    virtual bool GetServiceControl(TSafePtr<ITvServiceControl>& control) = 0;
    virtual void Deinit() = 0;

protected:
    virtual ~ITvQELModule() = default;
};

}  // namespace Torvan::TVQEL
