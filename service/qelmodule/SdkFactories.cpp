#include "qelmodule/SdkFactories.h"

#include "coresdk/coreSdk.h"
#include "coresdk/coreSetup.h"

namespace Torvan::TVQEL {

SdkFactories SdkFactories::WithCore() {
    SdkFactories table;
    table.coreSdk.create = [](ModuleConfig& config, TSafePtr<ITvCoreSdk>& sdk) { return CreateCoreSdk(config, sdk); };
    table.coreSdk.destroy = [](TSafePtr<ITvCoreSdk>& sdk) { return DestroyCoreSdk(sdk); };
    table.coreSetup.create = [](ModuleConfig& config, TSafePtr<ITvCoreSetUp>& sdk) {
        return CreateCoreSetup(config, sdk);
    };
    table.coreSetup.destroy = [](TSafePtr<ITvCoreSetUp>& sdk) { return DestroyCoreSetup(sdk); };
    return table;
}

}  // namespace Torvan::TVQEL
