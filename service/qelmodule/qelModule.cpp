/*
 * Creates the SDK objects on demand and keeps one of each for later callers. Init stores the
 * configuration and factory table; until then, and after Deinit, the getters return false. The
 * cloud data, cache and messaging objects and the service control first make sure that the core
 * object exists, then take the mutex for their own work. Deinit stops the services, destroys the
 * objects and clears the active configuration last.
 */
#include "qelmodule/qelModule.h"

#include "etwlogging/TvQELLogger.h"
#include "qelmodule/serviceControl.h"

namespace Torvan::TVQEL {

namespace {
constexpr wchar_t kInit[] = L"Torvan::TVQEL::qelModule::Init";
constexpr wchar_t kGetCoreSdk[] = L"Torvan::TVQEL::qelModule::GetCoreSdk";
constexpr wchar_t kGetCoreSetup[] = L"Torvan::TVQEL::qelModule::GetCoreSetup";
constexpr wchar_t kGetCdcSdk[] = L"Torvan::TVQEL::qelModule::GetCdcSdk";
constexpr wchar_t kGetCacheSdk[] = L"Torvan::TVQEL::qelModule::GetCacheSdk";
constexpr wchar_t kGetMsgSdk[] = L"Torvan::TVQEL::qelModule::GetMsgSdk";
constexpr wchar_t kDeinit[] = L"Torvan::TVQEL::qelModule::Deinit";
}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and destroyed at
// process exit, when the destructor runs Deinit.
qelModule& qelModule::Instance() {
    static qelModule module;
    return module;
}

qelModule::~qelModule() {
    Deinit();
    m_serviceControl.Reset();
    m_msgSdk.Reset();
    m_cacheSdk.Reset();
    m_cdcSdk.Reset();
    m_coreSetup.Reset();
    m_coreSdk.Reset();
}

bool qelModule::Init(const ModuleConfig& config, const SdkFactories& factories) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Init returns true but ignores its arguments: the first configuration and factories
    // stay in force until Deinit.
    if (m_initialised) {
        QELLOG_INFO(kInit, L"already initialized");
        return true;
    }
    m_config = config;
    m_factories = factories;
    // The holder is given the address of the member, not of the argument, so the published
    // configuration lasts as long as the module and not just for this call.
    ModuleConfigHolder::Instance().Set(&m_config, false);
    m_initialised = true;
    return true;
}

bool qelModule::GetCoreSdk(TSafePtr<ITvCoreSdk>& sdk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised) {
        QELLOG_INFO(kGetCoreSdk, L"call initialize before this");
        return false;
    }
    // After a failed creation the member stays empty, so the next call tries the factory again.
    if (!m_coreSdk && m_factories.coreSdk.IsComplete()) {
        if (m_factories.coreSdk.create(m_config, m_coreSdk))
            QELLOG_INFO(kGetCoreSdk, L"created core sdk");
        else
            QELLOG_INFO(kGetCoreSdk, L" core sdk factory failed");
    }
    if (!m_coreSdk) {
        QELLOG_ERROR(kGetCoreSdk, L"core sdk creation failed");
        return false;
    }
    sdk = m_coreSdk;
    return true;
}

// Unlike the getters below, this one does not create the core object first.
bool qelModule::GetCoreSetup(TSafePtr<ITvCoreSetUp>& sdk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised)
        return false;
    if (!m_coreSetup && m_factories.coreSetup.IsComplete()) {
        if (m_factories.coreSetup.create(m_config, m_coreSetup))
            QELLOG_INFO(kGetCoreSetup, L"created core setup sdk");
        else
            QELLOG_INFO(kGetCoreSetup, L" core setup  factory failed");
    }
    if (!m_coreSetup)
        return false;
    sdk = m_coreSetup;
    return true;
}

template <class I>
bool qelModule::GetDependentSdk(SdkFactoryPair<I>& pair, TSafePtr<I>& object, TSafePtr<I>& out,
                                const wchar_t* created, const wchar_t* failed, const wchar_t* method) {
    // The core API publishes the scheduler, dispatcher, telemetry SDK and analytics model in the
    // configuration, which the other objects read when they are built.
    {
        // GetCoreSdk locks m_mutex itself, so this has to finish before the lock below; calling it
        // with the mutex held would deadlock. The scope also drops the temporary reference.
        TSafePtr<ITvCoreSdk> core;
        if (!GetCoreSdk(core))
            return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked again because Deinit may have run between the two locks.
    if (!m_initialised)
        return false;
    // If two threads get here together, the first to hold the mutex builds the object and the
    // second finds it present.
    if (!object && pair.IsComplete()) {
        if (pair.create(m_config, object))
            QELLOG_INFO(method, L"%s", created);
        else
            QELLOG_INFO(method, L"%s", failed);
    }
    if (!object)
        return false;
    out = object;
    return true;
}

bool qelModule::GetCdcSdk(TSafePtr<ITvCdcSdk>& sdk) {
    return GetDependentSdk(m_factories.cdcSdk, m_cdcSdk, sdk, L"created cdc sdk", L" cdc sdk factory failed",
                           kGetCdcSdk);
}

bool qelModule::GetCacheSdk(TSafePtr<ITvCacheSdk>& sdk) {
    return GetDependentSdk(m_factories.cacheSdk, m_cacheSdk, sdk, L"created cache sdk",
                           L" x=cache sdk factory failed", kGetCacheSdk);
}

bool qelModule::GetMsgSdk(TSafePtr<ITvMsgSdk>& sdk) {
    return GetDependentSdk(m_factories.msgSdk, m_msgSdk, sdk, L"created msg sdk", L" msg sdk factory failed",
                           kGetMsgSdk);
}

bool qelModule::GetServiceControl(TSafePtr<ITvServiceControl>& control) {
    {
        TSafePtr<ITvCoreSdk> core;
        if (!GetCoreSdk(core))
            return false;
        // The messaging object publishes its message service when it is built; without one the
        // service control runs the scheduler alone.
        TSafePtr<ITvMsgSdk> messaging;
        GetMsgSdk(messaging);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised)
        return false;
    if (!m_serviceControl)
        m_serviceControl = new serviceControl();
    control = m_serviceControl;
    return true;
}

template <class I>
void qelModule::DestroyObject(SdkFactoryPair<I>& pair, TSafePtr<I>& object) {
    if (!object)
        return;
    if (pair.destroy) {
        // The destroy function consumes the reference it is given, so it gets a copy; the module's
        // own reference is dropped by the Reset below. A pair without a destroy function gets only
        // that Reset.
        TSafePtr<I> copy(object);
        pair.destroy(copy);
    }
    object.Reset();
}

void qelModule::Deinit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised)
        return;
    QELLOG_INFO(kDeinit, L"unloading qelmodule");
    if (m_serviceControl) {
        // Services stop first, while the scheduler and message service are still published,
        // because StopServices finds them through the configuration.
        m_serviceControl->StopServices();
        m_serviceControl.Reset();
    }
    DestroyObject(m_factories.cdcSdk, m_cdcSdk);
    DestroyObject(m_factories.cacheSdk, m_cacheSdk);
    DestroyObject(m_factories.msgSdk, m_msgSdk);
    // The core object goes after the three objects that were built on what it publishes.
    DestroyObject(m_factories.coreSdk, m_coreSdk);
    DestroyObject(m_factories.coreSetup, m_coreSetup);
    m_initialised = false;
    // Cleared last, since destroying the messaging object still reads the active configuration.
    ModuleConfigHolder::Instance().Clear();
}

}  // namespace Torvan::TVQEL
