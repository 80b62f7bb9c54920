// The one service object of the service library: it gathers the configuration, starts and stops
// the service's components under the service lock, reacts to power and network changes, answers
// the SDKs as their store and sink, and runs the host's command line.
#pragma once

#include "base/ITvOSFactory.h"
#include "base/ITvQELSettingsBaseCallBack.h"
#include "base/ITvQELStore.h"
#include "cdc/CdcRecords.h"
#include "FT/FTCache.h"
#include "core/ITvQELService.h"
#include "core/TvCheckConnection.h"
#include "core/TvPowerProfile.h"
#include "core/TvServiceLock.h"
#include "core/TvServiceModule.h"
#include "base/IFtNotification.h"
#include "base/ILumoListener.h"
#include "core/TvServiceSeams.h"
#include "core/TvShimServices.h"
#include "homenetwork/LumoEventHandler.h"
#include "network/ActiveNetwork.h"
#include "network/ITvNetworkEvents.h"
#include "network/TvNetworkManager.h"
#include "runtime/QelMsgBusImpl.h"
#include "web/TvQELBaseWebService.h"
#include "web/TvWinProxyRetriever.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct DefaultRoute;

namespace Torvan::TVQEL {

class CTvQELServiceImpl : public ITvQELServiceImpl,
                          public ITvOSFactory,
                          public ITvQELSettingsBaseCallBack,
                          public IFtNotification,
                          public ITvNetworkEvents,
                          public ILumoListener,
                          public ITvQELStore {
public:
    // `module` outlives the object; the process's module root unless a test gives its own.
    explicit CTvQELServiceImpl(ITvServiceModule* module = nullptr);
    ~CTvQELServiceImpl() override;
    CTvQELServiceImpl(const CTvQELServiceImpl&) = delete;
    CTvQELServiceImpl& operator=(const CTvQELServiceImpl&) = delete;

    // ITvQELServiceImpl, in slot order.
    bool Start() override;
    bool Stop() override;
    bool NotifyPowerEvents(std::uint32_t eventType, void* eventData) override;
    bool Initialize() override;
    bool Reserved() override { return false; }
    void NotifyDeviceIdChanged() override;
    bool RunUninstallUpload() override;
    bool UploadInstrumentation() override;
    bool UpdateAppState(const wchar_t* appId) override;
    bool ReportError(const wchar_t* message, const wchar_t* module, std::int64_t time) override;
    std::int32_t CallbackPP(const wchar_t* sharedMemoryName, std::uint32_t size) override;
    bool ApplyEnvironment() override;
    std::int32_t Run() override;
    std::uint32_t GetStartFailureCode() override { return m_startFailure; }

    // ITvOSFactory
    bool CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>& callback) override;
    // ITvQELSettingsBaseCallBack
    bool GetPartnerValues(const std::wstring& appId,
                          std::vector<std::pair<std::wstring, std::wstring>>& values) override;
    // IFtNotification
    bool OnDeviceDataCollected(const std::map<std::wstring, std::wstring>& items) override;
    // ITvNetworkEvents
    void onRefresh(std::uint32_t flags) override;
    // ILumoListener
    void OnEvent(std::int32_t type, SAFEARRAY* data) override;
    // ITvQELStore
    bool Set(std::wstring name, std::wstring value) override;
    bool Get(std::wstring name, std::wstring& value) override;

    void OnPowerNotification(eQELPowerEvent event);
    bool HasNetworkChanged(const ActiveNetwork& network, const DefaultRoute& route);
    void PerformSilentEnrollment();
    // The cloud data COM object's discovery operations; each throws CTvCDCException on failure.
    void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId, std::wstring& deviceList);
    void StartDiscovery(const std::wstring& appId);
    void StopDiscovery(const std::wstring& appId);
    bool BackupDatabases(const wchar_t* folder) override;
    bool RestoreDatabases(const wchar_t* folder) override;

    bool IsRunning() const { return m_running; }
    bool AreNetworkEventsAllowed() const { return m_networkEventsAllowed; }

    // Test seams: the device-data worker (tests put a stand-in or none), the device-data cache, the
    // clock of the network rule, the last reported network, and the power profile.
    void SetDeviceDataWorker(std::unique_ptr<ITvBackgroundWorker> worker) { m_ftWorker = std::move(worker); }
    void SetHomeNetworkWorker(std::unique_ptr<ITvBackgroundWorker> worker) { m_lumoWorker = std::move(worker); }
    LumoEventHandler& HomeNetworkEvents() { return m_lumoEvents; }
    DAClient::FTCache& DeviceData() { return m_contextData; }
    void SetClockForTest(std::int64_t (*now)()) { m_now = now; }
    void SetLastReportedNetworkForTest(CdcNetworkRecord network) { m_lastReported = std::move(network); }
    CPowerProfile& PowerProfile() { return m_powerProfile; }
    TvNetworkManager& NetworkManager() { return m_networkManager; }
    CTvServiceLock& ServiceLock() { return m_serviceLock; }
    bool HasPendingPowerEvent() { return m_serviceLock.HasDeferred(); }

private:
    bool _RegisterClassObjects();
    void RevokeClassObjects();
    bool StartIpChangeWatcher();
    // Applies the power events in order under the service lock, or leaves them with the lock for
    // its holder, whose release hands them back here.
    void ApplyDeferredPowerEvents(std::vector<std::int32_t> events);
    // The body of a power notification, under the service lock.
    void ApplyPowerEvent(eQELPowerEvent event);
    void TearDownAfterFailedStart();
    void StopComponents(bool serviceStop);
    ITvServiceModule& Module() { return *m_module; }
    void ReportNetwork(const ActiveNetwork& network, const DefaultRoute& route);
    TSafePtr<ITvCdcSdk> CdcSdk();

    ITvServiceModule* m_module;
    // 1
    CPowerProfile m_powerProfile;
    // 2
    std::unique_ptr<CTvCheckConnectionVistaAndAbove> m_ipWatcher;
    std::mutex m_ipWatcherLock;
    // 3
    CTvServiceLock m_serviceLock;
    // 4
    std::unique_ptr<TvWinProxyRetriever> m_proxyRetriever;
    // 5
    CTvQELBaseWebService m_webService;
    // 6
    std::atomic<bool> m_running{false};
    // 7
    std::vector<DWORD> m_classObjectCookies;
    CTvShimServices m_shimServices;
    // 8: the device-data worker, which hands the silent enrollment's items to this object.
    std::unique_ptr<ITvBackgroundWorker> m_ftWorker;
    // 9
    std::atomic<bool> m_deviceDataReady{false};
    // 10: guards 14 and 15.
    std::mutex m_networkRecordLock;
    // 11: the device-data cache, the module configuration's context data provider.
    DAClient::FTCache m_contextData;
    // 12
    TvNetworkManager m_networkManager;
    // 13
    std::atomic<bool> m_silentEnrollmentStarted{false};
    // 14, 15
    ActiveNetwork m_activeNetwork;
    std::wstring m_bluetoothMac;
    // 16
    std::atomic<bool> m_networkEventsAllowed{true};
    // 17
    // The last network reported to the cloud data side, compared by HasNetworkChanged.
    CdcNetworkRecord m_lastReported;
    // 18: the home-network worker, which hands the product's events to this object, and the
    // handler that turns them into cloud-data records.
    std::unique_ptr<ITvBackgroundWorker> m_lumoWorker;
    LumoEventHandler m_lumoEvents;
    // 19
    std::atomic<bool> m_firstDeviceUploadStarted{false};
    // 20
    std::atomic<bool> m_discoveryEnabled{false};
    // 21
    QelMsgBusImpl m_msgBus;

    // One silent enrollment at a time: the network monitor's threads and the device-data worker
    // may both ask for one.
    std::mutex m_silentEnrollmentLock;
    std::atomic<std::uint32_t> m_startFailure{kStartOk};
    static std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }
    std::int64_t (*m_now)() = &SystemNow;
};

}  // namespace Torvan::TVQEL
