// The five create/destroy pairs through which the module root builds the SDK objects. The
// service object hands the table over once, at service initialisation.
#pragma once

#include "base/ModuleConfig.h"
#include "base/TvBase.h"
#include "cdc/ITvCacheSdk.h"
#include "cdc/ITvCdcSdk.h"
#include "coresdk/ITvCoreSdk.h"
#include "coresdk/ITvCoreSetUp.h"
#include "msgsdk/ITvMsgSdk.h"

#include <functional>

namespace Torvan::TVQEL {

// create: releases what the out pointer holds, builds the object and initialises it with the
// configuration; true with one reference in the out pointer, false (and nothing kept) when the
// initialisation fails. destroy: false for an empty pointer, otherwise de-initialises the object
// and drops the reference it was given. A pair with either half missing is never used.
template <class I>
struct SdkFactoryPair {
    std::function<bool(ModuleConfig&, TSafePtr<I>&)> create;
    std::function<bool(TSafePtr<I>&)> destroy;

    bool IsComplete() const { return create && destroy; }
};

struct SdkFactories {
    SdkFactoryPair<ITvCoreSdk> coreSdk;
    SdkFactoryPair<ITvCoreSetUp> coreSetup;
    SdkFactoryPair<ITvCdcSdk> cdcSdk;
    SdkFactoryPair<ITvCacheSdk> cacheSdk;
    SdkFactoryPair<ITvMsgSdk> msgSdk;

    // The service's own table: the core API, core setup, cloud data cache, generic cache and
    // messaging factories.
    static SdkFactories WithCore();
};

}  // namespace Torvan::TVQEL
