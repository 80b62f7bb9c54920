// The module root: builds each SDK object once, on the first request for it, through the
// factory table the service object handed over, and tears them down in a fixed order.
#pragma once

#include "base/ModuleConfig.h"
#include "base/TvBase.h"
#include "qelmodule/ITvQELModule.h"

#include <mutex>

namespace Torvan::TVQEL {

class qelModule : public TBase<ITvQELModule> {
public:
    // The process-wide module; its reference count does not govern its life.
    static qelModule& Instance();

    // Public so that tests can run a module of their own; the service uses Instance().
    qelModule() = default;
    ~qelModule() override;

    bool Init(const ModuleConfig& config, const SdkFactories& factories) override;
    bool GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) override;
    bool GetCoreSetup(TSafePtr<ITvCoreSetUp>& sdk) override;
    bool GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) override;
    bool GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) override;
    bool GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) override;
    bool GetServiceControl(TSafePtr<ITvServiceControl>& control) override;
    void Deinit() override;

    // The module's copy of the configuration, which every SDK object is created with.
    ModuleConfig& Config() { return m_config; }

private:
    template <class I>
    bool GetDependentSdk(SdkFactoryPair<I>& pair, TSafePtr<I>& object, TSafePtr<I>& out, const wchar_t* created,
                         const wchar_t* failed, const wchar_t* method);
    template <class I>
    static void DestroyObject(SdkFactoryPair<I>& pair, TSafePtr<I>& object);

    ModuleConfig m_config;
    SdkFactories m_factories;
    bool m_initialised = false;
    // Not recursive: the getters that need the core API obtain it before they take the mutex.
    std::mutex m_mutex;
    TSafePtr<ITvCoreSdk> m_coreSdk;
    TSafePtr<ITvCoreSetUp> m_coreSetup;
    TSafePtr<ITvCdcSdk> m_cdcSdk;
    TSafePtr<ITvCacheSdk> m_cacheSdk;
    TSafePtr<ITvMsgSdk> m_msgSdk;
    TSafePtr<ITvServiceControl> m_serviceControl;
};

}  // namespace Torvan::TVQEL
