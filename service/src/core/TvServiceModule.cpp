/*
 * Puts the module root's SDK objects behind the small interfaces that the service object works
 * with. A call goes from ProcessServiceModule to a getter of the adapter, which asks qelModule for
 * the object and wraps it in a new holder; the holder forwards its operations and drops its
 * reference when the last shared pointer to it goes. The adapter's own state is the factory table
 * that Init fills and the messaging, cloud data and cache getters consult, so Init has to run
 * before them.
 */
#include "core/TvServiceModule.h"

#include "base/ITvMsgService.h"
#include "qelmodule/qelModule.h"

namespace Torvan::TVQEL {

namespace {

// Forwards to the core setup object and passes its answers back unchanged. m_setup is used without
// a check, which holds because GetCoreSetup builds this holder for a non-empty object only.
class CoreSetupOps final : public ITvCoreSetupOps {
public:
    explicit CoreSetupOps(TSafePtr<ITvCoreSetUp> setup) : m_setup(std::move(setup)) {}
    bool PerformDBIntegrityCheck() override { return m_setup->PerformDBIntegrityCheck(); }
    bool SyncClientIdFromSparrowSDK() override { return m_setup->SyncClientIdFromSparrowSDK(); }
    // The interface offers just the app id; the two further arguments are fixed to false here for
    // every caller.
    bool UpdateAppState(const std::wstring& appId) override { return m_setup->UpdateAppState(appId, false, false); }
    bool ForceContextSync(const std::wstring& reason) override { return m_setup->ForceContextSync(reason); }
    bool UploadInstruData() override { return m_setup->UploadInstruData(); }
    bool UploadUninstallData() override { return m_setup->UploadUninstallData(); }
    bool SetEnvironment(const std::wstring& environment) override { return m_setup->SetEnvironment(environment); }
    bool BackupDB(const std::wstring& folder) override { return m_setup->BackupDB(folder); }
    bool RestoreDB(const std::wstring& folder) override { return m_setup->RestoreDB(folder); }
    bool ReportCriticalError(const std::wstring& message, const std::wstring& module, std::int64_t time) override {
        return m_setup->ReportCriticalError(message, module, time);
    }

private:
    TSafePtr<ITvCoreSetUp> m_setup;
};

// Like CoreSetupOps, relies on its getter to refuse an empty object.
class CoreSdkOps final : public ITvCoreSdkOps {
public:
    explicit CoreSdkOps(TSafePtr<ITvCoreSdk> sdk) : m_sdk(std::move(sdk)) {}
    // The record arrives by value, so it can be moved on without touching the caller's copy.
    bool EnrollSelf(ActiveNetwork network) override { return m_sdk->EnrollSelf(std::move(network)); }

private:
    TSafePtr<ITvCoreSdk> m_sdk;
};

class CdcSdkOps final : public ITvCdcSdkOps {
public:
    explicit CdcSdkOps(TSafePtr<ITvCdcSdk> sdk) : m_sdk(std::move(sdk)) {}
    // The one forwarding operation that checks its object first, since GetCdcSdk may build this
    // holder around nothing. Discovery then counts as disabled.
    bool IsDiscoveryEnabled() override { return m_sdk && m_sdk->HasDiscoveryApps(); }
    TSafePtr<ITvCdcSdk> Sdk() override { return m_sdk; }

private:
    TSafePtr<ITvCdcSdk> m_sdk;  // empty when the module root could not create the cloud data SDK
};

// Offers no way to reach the object: holding it is the whole purpose, and the interface's virtual
// destructor releases the typed pointer when the holder goes.
template <class I>
class Reference final : public ITvSdkReference {
public:
    explicit Reference(TSafePtr<I> object) : m_object(std::move(object)) {}

private:
    TSafePtr<I> m_object;
};

class ServiceControlOps final : public ITvServiceControlOps {
public:
    explicit ServiceControlOps(TSafePtr<ITvServiceControl> control) : m_control(std::move(control)) {}
    bool StartServices() override { return m_control->StartServices(); }
    void StopServices() override { m_control->StopServices(); }
    void PauseScheduler(std::int32_t seconds) override { m_control->PauseScheduler(seconds); }
    bool SetMessageServiceEnabled(bool enabled) override {
        // A raw pointer, used within this call and not stored. The message service may be missing
        // even though the service control object exists, hence the check.
        ITvMsgService* service = m_control->GetMessageService();
        if (!service) return false;
        // The flag is handed over as 1 or 0. The true that follows means that a message service
        // was there to be told.
        service->SetEnabled(enabled ? 1 : 0);
        return true;
    }

private:
    TSafePtr<ITvServiceControl> m_control;
};

// The module root of the process. The cloud data, generic cache and messaging SDKs join the
// factory table when their subsystems are part of the build; until then the service runs
// without them, so their getters answer with an empty reference instead of failing the start.
class QelModuleAdapter final : public ITvServiceModule {
public:
    bool Init(const ModuleConfig& config) override {
        // Kept as a member because the optional getters ask it later which factories are complete.
        // It must be filled before the module root receives it in the next line.
        m_factories = SdkFactories::WithCore();
        return qelModule::Instance().Init(config, m_factories);
    }
    void Deinit() override { qelModule::Instance().Deinit(); }

    std::shared_ptr<ITvCoreSetupOps> GetCoreSetup() override {
        TSafePtr<ITvCoreSetUp> setup;
        // A failed call and a call that succeeds with an empty object both answer null, so a
        // caller that gets a holder can use it without a further test.
        if (!qelModule::Instance().GetCoreSetup(setup) || !setup) return nullptr;
        return std::make_shared<CoreSetupOps>(std::move(setup));
    }
    std::shared_ptr<ITvCoreSdkOps> GetCoreSdk() override {
        TSafePtr<ITvCoreSdk> sdk;
        if (!qelModule::Instance().GetCoreSdk(sdk) || !sdk) return nullptr;
        return std::make_shared<CoreSdkOps>(std::move(sdk));
    }
    std::shared_ptr<ITvSdkReference> GetMsgSdk() override {
        TSafePtr<ITvMsgSdk> sdk;
        // Three outcomes are kept apart: without a complete factory the caller gets a holder
        // around nothing, with one it gets the object, and null is left for a module root that
        // failed to deliver. The factory test comes first so that a missing subsystem is not taken
        // for such a failure.
        if (!m_factories.msgSdk.IsComplete()) return std::make_shared<Reference<ITvMsgSdk>>(nullptr);
        if (!qelModule::Instance().GetMsgSdk(sdk) || !sdk) return nullptr;
        return std::make_shared<Reference<ITvMsgSdk>>(std::move(sdk));
    }
    std::shared_ptr<ITvCdcSdkOps> GetCdcSdk() override {
        TSafePtr<ITvCdcSdk> sdk;
        // The same three outcomes as in GetMsgSdk; the empty holder answers false to
        // IsDiscoveryEnabled and an empty pointer to Sdk.
        if (!m_factories.cdcSdk.IsComplete()) return std::make_shared<CdcSdkOps>(nullptr);
        if (!qelModule::Instance().GetCdcSdk(sdk) || !sdk) return nullptr;
        return std::make_shared<CdcSdkOps>(std::move(sdk));
    }
    std::shared_ptr<ITvSdkReference> GetCacheSdk() override {
        TSafePtr<ITvCacheSdk> sdk;
        // Follows GetMsgSdk as well: null means failure, an empty holder means no cache subsystem.
        if (!m_factories.cacheSdk.IsComplete()) return std::make_shared<Reference<ITvCacheSdk>>(nullptr);
        if (!qelModule::Instance().GetCacheSdk(sdk) || !sdk) return nullptr;
        return std::make_shared<Reference<ITvCacheSdk>>(std::move(sdk));
    }
    std::shared_ptr<ITvServiceControlOps> GetServiceControl() override {
        TSafePtr<ITvServiceControl> control;
        // No factory test here: a missing service control object is answered with null, as for the
        // core objects.
        if (!qelModule::Instance().GetServiceControl(control) || !control) return nullptr;
        return std::make_shared<ServiceControlOps>(std::move(control));
    }

private:
    SdkFactories m_factories;
};

}  // namespace

// Created on the first call and shared by all later ones, so the factory table set by Init is the
// one the getters see.
ITvServiceModule& ProcessServiceModule() {
    static QelModuleAdapter adapter;
    return adapter;
}

}  // namespace Torvan::TVQEL
