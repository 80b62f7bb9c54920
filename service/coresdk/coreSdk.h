// The core API object: owns the task scheduler, event dispatcher, analytics model and telemetry
// SDK, publishes them in the module configuration, and serves the client requests that the
// service's client shim forwards, each inside one telemetry session.
#pragma once

#include "Logging/LockedStringMap.h"
#include "base/ModuleConfig.h"
#include "base/QELEvent.h"
#include "base/TvBase.h"
#include "coresdk/CoreSdkServices.h"
#include "coresdk/ITvCoreSdk.h"
#include "runtime/QelEventDispatcher.h"
#include "runtime/TvComponent.h"
#include "scheduler/TvTaskScheduler.h"
#include "scheduler/TvTimeKeeper.h"

#include <memory>
#include <shared_mutex>
#include <string>

namespace Torvan::TVQEL {

namespace Telemetry {
// A forward declaration is enough here because Report takes the session by reference; code that
// builds a session or calls into it needs the full header.
class SessionWrap;
}

// Members are destroyed in reverse order of declaration: the time keeper, telemetry and analytics
// go before the dispatcher and scheduler, and the services bundle outlives them all. Keep that
// order in mind when adding or moving a field.
class coreSdk : public TBase<ITvCoreSdk>, public TvComponent {
public:
    // The default argument supplies the process-wide services, while a caller such as a test can
    // pass its own bundle. Being explicit, the constructor never turns a services object into a
    // coreSdk silently.
    explicit coreSdk(const CoreSdkServices& services = CoreSdkServices::Process());
    ~coreSdk() override;

    bool Init(ModuleConfig& config);
    void Deinit();
    bool IsInitialised() const { return m_initialised; }

    bool GetAppInfo(const std::wstring& requestJson, std::wstring& answerJson, TvSdkError& error) override;
    bool ReportClientEvent(const std::wstring& eventJson, TvSdkError& error) override;
    bool GetPolicy(const std::wstring& appId, std::wstring& policyJson, TvSdkError& error) override;
    bool SetEnrollmentData(const std::wstring& appId, const std::wstring& dataJson, TvSdkError& error,
                           bool forceReplace) override;
    bool GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson, TvSdkError& error) override;
    bool Register(const std::wstring& appId, const std::wstring& registrationJson, const std::wstring& contextData,
                  TvSdkError& error) override;
    bool Unregister(const std::wstring& appId, const std::wstring& unregistrationJson, TvSdkError& error) override;
    bool SetParamsForApp(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& paramsJson,
                         TvSdkError& error, bool forceReplace) override;
    bool GetClientId(const std::wstring& appId, std::wstring& clientId, TvSdkError& error) override;
    bool GetSecurityTokens(const std::wstring& method, const std::wstring& body, const std::wstring& appKey,
                           const std::wstring& sharedKey, const std::wstring& vendorId, stringutils::PairList& tokens,
                           TvSdkError& error) override;
    bool GetTokens(const std::wstring& requestJson, stringutils::PairList& tokens, TvSdkError& error) override;
    bool EnrollSelf(ActiveNetwork network) override;
    bool CreateSmartLookup(const std::wstring& data, const std::wstring& type,
                           TSafePtr<ITvSmartLookup>& lookup) override;
    bool GetPolicyItem(const std::wstring& appId, const std::wstring& key, std::wstring& value,
                       TvSdkError& error) override;
    bool ReportRawEvent(const std::wstring& headerJson, const std::wstring& rawData, TvSdkError& error) override;
    bool ConfigureEndpoint(const std::wstring& requestJson, std::wstring& response, TvSdkError& error) override;
    bool GetEndPoints(const std::wstring& appId, const std::wstring& serviceName,
                      std::vector<std::wstring>& urls) override;
    bool GetCustomPolicy(const std::wstring& requestJson, std::vector<std::wstring>& result,
                         TvSdkError& error) override;
    void OnUploadComplete(std::wstring tokenId, TvUploadResult result) override;

    // Static and taking a pointer to const, so a configuration can be checked before any coreSdk
    // exists and is not changed through this parameter.
    static bool ValidateConfig(const ModuleConfig* config);
    bool FillHardwareAndSoftwareID(ModuleConfig* config);
    void RegisterScheduledTasks();
    void UpdateQELStoreIfEmpty(ModuleConfig& config);
    // Packet and context arrive by value, so the handler works on its own copies and does not
    // depend on the sender's objects staying alive.
    bool OnPolicyRefresh(QELEvent::Packet packet, QELEvent::Context context);

    // For tests: whether the application's next policy read goes to the server.
    bool IsRefreshPending(const std::wstring& appId) const { return m_refreshPending.Contains(appId); }
    // Returns a reference to a member, valid only while this coreSdk lives; the same holds for
    // Dispatcher().
    CTvTaskScheduler& Scheduler() { return m_scheduler; }
    QelEventDispatcher& Dispatcher() { return m_dispatcher; }

private:
    bool ReadPolicy(const std::wstring& appId, std::wstring& policy, TvSdkError& error, const wchar_t* method);
    bool Report(EventRecord& record, Telemetry::SessionWrap& session, TvSdkError& error, const wchar_t* method);
    void StopStarted();
    ITvPropertyStore* PropertyStore() const;

    bool m_initialised = false;
    CoreSdkServices m_services;
    CTvTaskScheduler m_scheduler;
    QelEventDispatcher m_dispatcher;
    // Sole ownership: the analytics model is deleted with this object or when the pointer is
    // reset, so raw pointers handed out from it must not be used after that.
    std::unique_ptr<ITvCoreAnalytics> m_analytics;
    TSafePtr<ITvTelemetrySdk> m_telemetry;
    CTvTimeKeeper m_timeKeeper;
    // Mutable so that const methods can lock it too. A shared_mutex admits many shared holders or
    // one exclusive holder and is not recursive: a thread that already holds it must not lock it
    // again, not even in shared mode, for instance through a nested call.
    mutable std::shared_mutex m_requestLock;
    std::wstring m_subscriptionToken;
    // Keyed by application id; IsRefreshPending answers from the presence of the key alone.
    LockedStringMap m_refreshPending;
    // A plain pointer that owns nothing and starts as null. A configuration it points to has to
    // outlive its use here.
    ModuleConfig* m_config = nullptr;
};

// The factory pair the module root receives.
bool CreateCoreSdk(ModuleConfig& config, TSafePtr<ITvCoreSdk>& sdk,
                   const CoreSdkServices& services = CoreSdkServices::Process());
bool DestroyCoreSdk(TSafePtr<ITvCoreSdk>& sdk);

}  // namespace Torvan::TVQEL
