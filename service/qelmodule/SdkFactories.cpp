/*
 * Builds the table of create and destroy functions that the module root calls. The core, setup and
 * messaging functions already take a smart pointer, so their entries only forward. The two
 * cloud-data pairs work on raw pointers and go through two templates that hand the reference over
 * between raw and smart pointer.
 */
#include "qelmodule/SdkFactories.h"

#include "cdc/CdcServices.h"
#include "cdc/TvCDCObjectImpl.h"
#include "cdc/TvGenericCacheImpl.h"
#include "coresdk/coreSdk.h"
#include "coresdk/coreSetup.h"
#include "msgsdk/msgSdk.h"

namespace Torvan::TVQEL {

namespace {
// The cloud-data factories hand out a raw pointer holding one reference.
template <class I, class Create>
bool CreateCounted(ModuleConfig& config, TSafePtr<I>& sdk, Create create) {
    // Released before creation, so the pointer is empty if the factory fails.
    sdk.Reset();
    I* raw = nullptr;
    if (!create(&config, raw, CdcServices::ForService(config)))
        return false;
    // Attach takes over the reference that the factory already counted; a plain assignment would
    // be the wrong choice for a pointer that arrives with its own reference.
    sdk.Attach(raw);
    return true;
}

// Detach empties the smart pointer first, so it holds nothing whatever the destroy function
// returns. An empty pointer is passed on as null, and the destroy function decides the result.
template <class I, class Destroy>
bool DestroyCounted(TSafePtr<I>& sdk, Destroy destroy) {
    I* raw = sdk.Detach();
    return destroy(raw);
}
}  // namespace

SdkFactories SdkFactories::WithCore() {
    SdkFactories table;
    table.coreSdk.create = [](ModuleConfig& config, TSafePtr<ITvCoreSdk>& sdk) { return CreateCoreSdk(config, sdk); };
    table.coreSdk.destroy = [](TSafePtr<ITvCoreSdk>& sdk) { return DestroyCoreSdk(sdk); };
    table.coreSetup.create = [](ModuleConfig& config, TSafePtr<ITvCoreSetUp>& sdk) {
        return CreateCoreSetup(config, sdk);
    };
    table.coreSetup.destroy = [](TSafePtr<ITvCoreSetUp>& sdk) { return DestroyCoreSetup(sdk); };
    table.cdcSdk.create = [](ModuleConfig& config, TSafePtr<ITvCdcSdk>& sdk) {
        return CreateCounted(config, sdk, [](ModuleConfig* c, ITvCdcSdk*& raw, const CdcServices& s) {
            return CreateCdcSdk(c, raw, s);
        });
    };
    table.cdcSdk.destroy = [](TSafePtr<ITvCdcSdk>& sdk) {
        return DestroyCounted(sdk, [](ITvCdcSdk*& raw) { return DestroyCdcSdk(raw); });
    };
    table.cacheSdk.create = [](ModuleConfig& config, TSafePtr<ITvCacheSdk>& sdk) {
        return CreateCounted(config, sdk, [](ModuleConfig* c, ITvCacheSdk*& raw, const CdcServices& s) {
            return CreateCacheSdk(c, raw, s);
        });
    };
    table.cacheSdk.destroy = [](TSafePtr<ITvCacheSdk>& sdk) {
        return DestroyCounted(sdk, [](ITvCacheSdk*& raw) { return DestroyCacheSdk(raw); });
    };
    table.msgSdk.create = [](ModuleConfig& config, TSafePtr<ITvMsgSdk>& sdk) { return CreateMsgSdk(config, sdk); };
    table.msgSdk.destroy = [](TSafePtr<ITvMsgSdk>& sdk) { return DestroyMsgSdk(sdk); };
    return table;
}

}  // namespace Torvan::TVQEL
