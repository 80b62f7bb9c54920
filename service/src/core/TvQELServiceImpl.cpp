/*
 * Puts the service together and runs it: module configuration, SDK objects, COM classes, workers,
 * network and power watching. Initialize configures the module from which Start and most later
 * calls draw their objects. Start and Stop hold m_serviceLock while they work, and a failed Start
 * is undone by the same StopComponents that Stop uses. Power events pass from m_powerProfile to
 * ApplyPowerEvent, which runs under that lock, so they cannot cut into a start or stop. Network
 * refreshes and collected device data both lead to PerformSilentEnrollment, whose last reported
 * network decides whether to enroll again.
 */
#include "core/TvQELServiceImpl.h"

#include "Logging/SaturatingMath.h"
#include "com/TvComServer.h"

#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/RegUtils.h"
#include "callback/TvCallbackProcess.h"
#include "callback/TvEventRouter.h"
#include "cdc/TvCDCException.h"
#include "core/TvConsoleCommands.h"
#include "core/TvPowerPlatform.h"
#include "core/TvServiceControl.h"
#include "discovery/TvServiceDiscoveryAccess.h"
#include "etwlogging/TvQELLogger.h"
#include "FT/FTWorker.h"
#include "etwlogging/qelETWLoggingHelpers.h"
#include "homenetwork/LumoWorker.h"
#include "moduletrust/ModuleTrust.h"
#include "network/InternetConnectivity.h"
#include "network/TvNetworkUtil.h"
#include "network/TvNetworkingCallback.h"
#include "security/DeviceEnrollmentStore.h"
#include "storage/TvQELSettings.h"
#include "util/NetworkText.h"
#include "util/TvWbemMgr.h"

#include <chrono>
#include <ctime>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kStart = L"CTvQELServiceImpl::Start";
constexpr const wchar_t* kStop = L"CTvQELServiceImpl::Stop";
constexpr const wchar_t* kPower = L"CTvQELServiceImpl::OnPowerNotification";
constexpr const wchar_t* kRefresh = L"CTvQELServiceImpl::onRefresh";
constexpr const wchar_t* kSilent = L"CTvQELServiceImpl::PerformSilentEnrollment";
constexpr const wchar_t* kNetworkChanged = L"CTvQELServiceImpl::HasNetworkChanged";
constexpr const wchar_t* kOnEvent = L"CTvQELServiceImpl::OnEvent";
constexpr const wchar_t* kDevices = L"CTvQELServiceImpl::GetDiscoveredDevices";
constexpr const wchar_t* kStartDiscovery = L"CTvQELServiceImpl::StartDiscovery";
constexpr const wchar_t* kStopDiscovery = L"CTvQELServiceImpl::StopDiscovery";
constexpr const wchar_t* kStoreKey = L"Software\\Torvan\\QEL\\Store";
constexpr std::int64_t kNetworkSameSeconds = 3600;
constexpr std::int32_t kResumePauseSeconds = 180;


// Major and minor version of the running Windows, as the build information reports them (the
// compatibility shims of GetVersionEx do not apply to RtlGetVersion).
bool ReadOsVersion(DWORD& major, DWORD& minor) {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll.dll is mapped into every Windows process, so a handle without a reference of its own
    // is enough and nothing has to be freed.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto rtlGetVersion =
        ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    OSVERSIONINFOW info{};
    // RtlGetVersion expects the size to be filled in beforehand. On a failure `major` and `minor`
    // are left untouched, so callers have to look at the result.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!rtlGetVersion || rtlGetVersion(&info) != 0) return false;
    major = info.dwMajorVersion;
    minor = info.dwMinorVersion;
    return true;
}

std::wstring OsVersionText() {
    DWORD major = 0, minor = 0;
    if (!ReadOsVersion(major, minor)) return L"";
    return std::to_wstring(major) + L"." + std::to_wstring(minor);
}

// Windows 8 is version 6.2, so 6.1 gives false while 6.2 and 10.0 give true. An unreadable version
// also gives false, which sends Start to RegisterWin7orLesser.
bool IsWindows8OrLater() {
    DWORD major = 0, minor = 0;
    if (!ReadOsVersion(major, minor)) return false;
    return major > 6 || (major == 6 && minor >= 2);
}

// SecureZeroMemory is used because an ordinary memset just before the text is dropped may be
// optimised away. The zeroing has to precede clear(), which sets size() to 0.
void Wipe(std::wstring& text) {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
    text.shrink_to_fit();
}

}  // namespace

// A null `module` selects the process-wide one. The workers, the shim services and the
// m_lumoEvents lambda all receive `this` while the object is still being built; the workers are
// only created here and Start runs them.
CTvQELServiceImpl::CTvQELServiceImpl(ITvServiceModule* module)
    : m_module(module ? module : &ProcessServiceModule()),
      m_webService(Constants::CoreAppId, L"", L""),
      m_shimServices(this),
      m_ftWorker(std::make_unique<CTvThreadWorker<DAClient::FTWorker, IFtNotification>>(this)),
      m_lumoWorker(std::make_unique<CTvThreadWorker<LumoWorker, ILumoListener>>(this)),
      m_lumoEvents([this] { return CdcSdk(); }) {
    m_networkManager.SetListener(this);
}

CTvQELServiceImpl::~CTvQELServiceImpl() {
    // The listener is taken off before the manager stops, because onRefresh uses members that are
    // about to be destroyed.
    m_networkManager.SetListener(nullptr);
    m_networkManager.Stop();
    // The worker's sink reaches the event handler through this object: both must still exist.
    if (m_lumoWorker) m_lumoWorker->Stop();
    if (m_ftWorker) m_ftWorker->Stop();
    std::lock_guard<std::mutex> lock(m_ipWatcherLock);
    m_ipWatcher.reset();
}

bool CTvQELServiceImpl::Initialize() {
    ModuleConfig config;
    config.m_dataFolder = CTvQELSettings::GetDataDir();
    config.m_databasePath = CTvQELSettings::GetDatabasePath();
    config.m_deviceIdFilePath = CTvQELSettings::GetDeviceIdFilePath();
    config.m_installFolder = CTvQELSettings::GetInstallDir();
    config.m_computerName = CTvQELSettings::GetComputerName();
    config.m_deviceType = CTvQELSettings::GetDeviceType();
    config.m_locale = CTvQELSettings::GetLocaleName();
    config.m_osName = CTvQELSettings::GetOSName();
    config.m_osVersion = OsVersionText();
    config.m_logLevelMask = CTvQELSettings::GetLogFlag();
    config.m_logSize = CTvQELSettings::GetLogSize();
    config.m_logFilePath = CTvQELSettings::GetLogFilePath();
    config.m_messagingType = 0;
    config.m_retryInterval = static_cast<std::uint32_t>(CTvQELSettings::GetRetryInterval());
    config.m_instrumentationEnabled = CTvQELSettings::IsInstrumentationEnabled();
    config.m_instrumentationFrequency = CTvQELSettings::GetInstrumentationFrequency();
    config.m_batteryCheck = CTvQELSettings::IsBatteryCheckOn();
    // These are bare pointers to this object and its members, so the object has to stay alive for
    // as long as the module uses them.
    config.m_pFactory = this;
    config.m_pSettingsCallback = this;
    config.m_pStore = this;
    config.m_pContextDataProvider = &m_contextData;
    config.m_routingProcedure = &CallbackRouting::OnNewEventRouter;
    config.m_databaseCacheDisabled = CTvQELSettings::IsDBCacheDisabled();
    config.m_pMsgBus = &m_msgBus;
    config.m_pServiceUrlLookup = &CTvServiceDiscoveryAccess::Instance();
    return Module().Init(config);
}

bool CTvQELServiceImpl::_RegisterClassObjects() {
    // The shims find the SDK objects through these services for as long as the classes are offered.
    ComServer::SetShimServices(&m_shimServices);
    return ComServer::RegisterClassObjects(m_classObjectCookies);
}

void CTvQELServiceImpl::RevokeClassObjects() {
    ComServer::RevokeClassObjects(m_classObjectCookies);
    // Waits for the shim calls in progress, so the SDK objects can go next.
    ComServer::SetShimServices(nullptr);
}

bool CTvQELServiceImpl::StartIpChangeWatcher() {
    // The lock is shared with StopComponents and the destructor, so the watcher cannot be created,
    // cancelled and destroyed at the same time.
    std::lock_guard<std::mutex> lock(m_ipWatcherLock);
    if (m_ipWatcher) return true;
    m_ipWatcher = std::make_unique<CTvCheckConnectionVistaAndAbove>();
    return m_ipWatcher->Initialize();
}

bool CTvQELServiceImpl::Start() {
    m_serviceLock.Acquire();
    m_startFailure = kStartOk;
    std::uint32_t failure = kStartOk;
    bool result = false;
    // The steps run in a lambda so that each can give up with a plain return, while the code after
    // it still tears down, records the failure and releases the lock.
    [&] {
        CTvQELLogger& logger = CTvQELLogger::Instance();
        if (InitializeETWLogging()) {
            logger.EnableETW();
        } else {
            logger.Enable();
            logger.SetConfig(CTvQELSettings::GetLogFlag(), CTvQELSettings::GetLogFilePath());
        }
        QELLOG_INFO(kStart, L"Starting service Product version: %d.%d.%d.%d", 3, 3, 122, 0);
        CTvWbemMgr::LoadWmiLibrary();

        std::shared_ptr<ITvCoreSetupOps> coreSetup = Module().GetCoreSetup();
        if (!coreSetup) {
            failure = kStartNoCoreSetup;
            return;
        }
        if (!coreSetup->PerformDBIntegrityCheck()) {
            QELLOG_ERROR(kStart, L"DB not in proper state, so quitting.");
            failure = kStartDatabaseCheck;
            return;
        }
        coreSetup->SyncClientIdFromSparrowSDK();
        // Set ahead of the workers and the network manager, because onRefresh, OnEvent and
        // ApplyPowerEvent drop what they receive while this is false.
        m_running = true;

        // Each object is requested only when the one before it exists, so the order of creation is
        // fixed and the single test of `control` covers all five. That is also why cdcSdk can be
        // used below without a test of its own.
        std::shared_ptr<ITvCoreSdkOps> coreSdk = Module().GetCoreSdk();
        std::shared_ptr<ITvSdkReference> msgSdk = coreSdk ? Module().GetMsgSdk() : nullptr;
        std::shared_ptr<ITvCdcSdkOps> cdcSdk = msgSdk ? Module().GetCdcSdk() : nullptr;
        std::shared_ptr<ITvSdkReference> cacheSdk = cdcSdk ? Module().GetCacheSdk() : nullptr;
        std::shared_ptr<ITvServiceControlOps> control = cacheSdk ? Module().GetServiceControl() : nullptr;
        if (!control) {
            failure = kStartSdkObject;
            return;
        }
        if (!_RegisterClassObjects()) {
            QELLOG_ERROR(kStart, L"_RegisterClassObjects() Failed.");
            failure = kStartClassObjects;
            return;
        }
        if (!m_proxyRetriever) m_proxyRetriever = std::make_unique<TvWinProxyRetriever>(1800);
        if (m_ftWorker) m_ftWorker->Start();
        // With discovery off the Lumo worker stays idle; StartDiscovery can still start it later.
        m_discoveryEnabled = cdcSdk->IsDiscoveryEnabled();
        if (m_discoveryEnabled && m_lumoWorker) m_lumoWorker->Start();
        m_networkManager.Start();
        ResetEvent(m_networkManager.SignalEvent());

        SYSTEM_POWER_STATUS status{};
        const BOOL powerRead = CurrentPowerStatusSource().GetSystemPowerStatus(status);
        QELLOG_INFO(kStart, L"isPowerCallSuccess=%d GetLastError()=%d", powerRead ? 1 : 0,
                    powerRead ? 0 : static_cast<int>(GetLastError()));
        // Initialize returns 1 only when the battery test did not end it and the power library is
        // usable. An event that arrives while Start still holds m_serviceLock waits with the lock
        // and is applied by the call at the end of Start.
        if (powerRead && m_powerProfile.Initialize() == 1) {
            auto callback = [this](eQELPowerEvent event) { OnPowerNotification(event); };
            if (IsWindows8OrLater())
                m_powerProfile.Register(callback);
            else
                m_powerProfile.RegisterWin7orLesser(ServiceControlState::Instance().StatusHandle(), callback);
            QELLOG_INFO(kStart, L"Registered for Connected Standby notifications.");
        } else {
            QELLOG_INFO(kStart, L"Connected Standby not supported.");
        }
        StartIpChangeWatcher();

        // Read after m_powerProfile.Initialize, which switches the battery check off on a machine
        // without a battery.
        const bool batteryCheck = CTvQELSettings::IsBatteryCheckOn();
        if (powerRead && status.ACLineStatus == 0 && batteryCheck) {
            QELLOG_INFO(kStart, L"Battery Mode. Disabling logging...");
            logger.Disable();
            // With a critical level of 10, a battery at 10 percent ends the start here, while 11
            // percent goes on to StartServices with logging off. Start then returns false although
            // m_startFailure stays kStartOk, so a caller has to read the two together; what was
            // started so far keeps running.
            if (status.BatteryLifePercent <= CTvQELSettings::GetCriticalBatteryPercent()) {
                QELLOG_INFO(kStart, L"Battery life is in critical state so not starting internal service threads");
                control->SetMessageServiceEnabled(false);
                return;  // not a failure: a later power notification starts the core services
            }
        } else {
            QELLOG_INFO(kStart, L"Either power is on or battery check =%d or isPowerCallSuccess =%d",
                        batteryCheck ? 1 : 0, powerRead ? 1 : 0);
        }
        if (!control->StartServices()) {
            QELLOG_ERROR(kStart, L"Failed to start core service");
            failure = kStartCoreServices;
            return;
        }
        result = true;
    }();
    // The teardown runs while m_serviceLock is still held, so no power event is applied to a
    // half-stopped service. m_startFailure gets its code only once the teardown is done.
    if (failure != kStartOk) {
        QELLOG_ERROR(kStart, L"Start failed (service-specific code %u); stopping what it had started",
                     static_cast<unsigned>(failure));
        TearDownAfterFailedStart();
        m_startFailure = failure;
    }
    ApplyDeferredPowerEvents(m_serviceLock.Release());
    return result;
}

void CTvQELServiceImpl::TearDownAfterFailedStart() { StopComponents(false); }

// What Stop takes down, in its order; a failed Start has no requests in flight and no home-network
// events to silence, so it skips those two steps.
void CTvQELServiceImpl::StopComponents(bool serviceStop) {
    // Clearing m_running first makes incoming events return early. The COM classes go next, while
    // the SDK objects their shims use still exist, followed by the sources of network and power
    // events.
    m_running = false;
    RevokeClassObjects();
    m_networkManager.Stop();
    m_powerProfile.Unregister();
    if (serviceStop) {
        CTvQELBaseWebService::StopAll();
        m_lumoEvents.SetRunning(0);
    }
    if (m_lumoWorker) m_lumoWorker->Stop();
    if (m_ftWorker) m_ftWorker->Stop();
    {
        std::lock_guard<std::mutex> lock(m_ipWatcherLock);
        if (m_ipWatcher) m_ipWatcher->Cancel();
    }
    // Comes after the workers and event sources, because their handlers fetch objects from
    // Module() and would otherwise ask a module that is already shut down.
    Module().Deinit();
    if (m_proxyRetriever) {
        m_proxyRetriever->Stop();
        m_proxyRetriever.reset();
        if (serviceStop) QELLOG_INFO(kStop, L"Stopped proxy Service");
    }
    CTvWbemMgr::UnLoadWmiLibrary();
}

bool CTvQELServiceImpl::Stop() {
    QELLOG_INFO(kStop, L"Stopping TVQEL Service");
    m_serviceLock.Acquire();
    StopComponents(true);
    QELLOG_INFO(kStop, L"Stopped TVQEL Service");
    // m_running is false by now, so ApplyPowerEvent discards the events that came in during the
    // stop.
    ApplyDeferredPowerEvents(m_serviceLock.Release());
    return true;
}

void CTvQELServiceImpl::ApplyDeferredPowerEvents(std::vector<std::int32_t> events) {
    // Events that arrive while this thread holds the lock come back from Release and get another
    // round, until a release returns none. An empty list takes no lock at all. The wait is one
    // millisecond, so a Windows power callback is not held up by a long start or stop.
    while (!events.empty()) {
        // A busy lock keeps the events for its holder, whose release hands them back to be
        // applied in order: a lost "power normal" must never leave the core services stopped.
        if (!m_serviceLock.TryAcquireUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1), events)) {
            QELLOG_INFO(kPower, L"service lock is already acquired.so we should not try start or stop the core now");
            return;
        }
        for (const std::int32_t event : events) ApplyPowerEvent(static_cast<eQELPowerEvent>(event));
        events = m_serviceLock.Release();
    }
}

// Takes a raw broadcast as a service control handler receives it. It goes through the same
// translation as the power library's callbacks and comes back as OnPowerNotification once a
// callback is set.
bool CTvQELServiceImpl::NotifyPowerEvents(std::uint32_t eventType, void* eventData) {
    QELLOG_TRACK(L"CTvQELServiceImpl::NotifyPowerEvents", L"Power Event Triggered...");
    m_powerProfile.PowerChangeNotification(eventType, eventData);
    return true;
}

void CTvQELServiceImpl::OnPowerNotification(eQELPowerEvent event) { ApplyDeferredPowerEvents({event}); }

void CTvQELServiceImpl::ApplyPowerEvent(eQELPowerEvent event) {
    // Checked under m_serviceLock, so Start or Stop cannot change the state halfway through an
    // event.
    if (!m_running) {
        QELLOG_INFO(kPower, L"service is not running right now");
        return;
    }
    std::shared_ptr<ITvServiceControlOps> control = Module().GetServiceControl();
    if (!control) {
        QELLOG_ERROR(kPower, L"unable to get service control object");
        return;
    }
    QELLOG_TRACK(kPower, L"On battery callback : %d ", static_cast<int>(event));
    CTvQELLogger& logger = CTvQELLogger::Instance();
    switch (event) {
    case kPowerSuspend:
        QELLOG_TRACK(kPower, L"Entering system suspend...");
        return;
    case kPowerResume:
        QELLOG_TRACK(kPower, L"Entering system resume...");
        // After a resume the scheduler and the network manager both get a pause of 180 seconds,
        // three minutes. The period is stored before the event is signalled, so a thread woken by
        // it finds the new value.
        control->PauseScheduler(kResumePauseSeconds);
        m_networkManager.m_pausePeriod = kResumePauseSeconds;
        SetEvent(m_networkManager.SignalEvent());
        return;
    case kPowerMonitorOn:
        m_networkEventsAllowed = true;
        QELLOG_TRACK(kPower, L"Entering MonitorOn...");
        return;
    case kPowerMonitorOff:
        // onRefresh ignores network changes while this is false, until the monitor comes on or
        // connected standby is left.
        m_networkEventsAllowed = false;
        QELLOG_TRACK(kPower, L"Entering MonitorOff...");
        return;
    default:
        break;
    }
    // Suspend, resume and the monitor events were dealt with above whatever this setting says.
    // Everything below, connected standby included, depends on it.
    if (!CTvQELSettings::IsBatteryCheckOn()) return;
    if (event == kPowerBatteryLow) {
        QELLOG_TRACK(kPower, L"Battery Low...");
        logger.Disable();
        control->StopServices();
        return;
    }
    if (event == kPowerNormal) {
        QELLOG_TRACK(kPower, L"Connected to Power. Battery Normal...");
        logger.Resume();
        control->StartServices();
        return;
    }
    // Low and normal were settled without a reading. The remaining events depend on the current
    // charge, so a failed reading drops them.
    SYSTEM_POWER_STATUS status{};
    if (!CurrentPowerStatusSource().GetSystemPowerStatus(status)) {
        QELLOG_INFO(kPower, L"GetSystemPowerStatus Failed %d", static_cast<int>(GetLastError()));
        return;
    }
    const int critical = CTvQELSettings::GetCriticalBatteryPercent();
    const int percent = status.BatteryLifePercent;
    if (event == kPowerBatteryMode) {
        QELLOG_TRACK(kPower, L"Entered Battery mode...");
        // The two limits are independent. With a normal level of 50 and a critical level of 10,
        // logging goes off at 20 percent or less (0.4 * 50), and the services stop as well at 10
        // or less: 15 percent only ends logging, 8 percent ends both.
        if (percent <= 0.4 * CTvQELSettings::GetNormalBatteryPercent()) {
            QELLOG_TRACK(kPower, L"Battery Mode. Disabling logging...");
            logger.Disable();
        }
        if (critical >= percent) {
            QELLOG_INFO(kPower, L"Battery Mode. But critical condition.so stop everything.");
            control->StopServices();
        }
    } else if (event == kPowerEnterConnectedStandby) {
        m_networkEventsAllowed = false;
        QELLOG_TRACK(kPower, L"Entering Connected Standby...");
        QELLOG_TRACK(kPower, L"Battery Mode. Disabling logging...");
        logger.Disable();
        // Bit 8 means the battery is charging. The services stop only when the machine is neither
        // known to be on mains power nor charging; an unknown flag of 255 has this bit set and
        // counts as charging.
        if (status.ACLineStatus != 1 && (status.BatteryFlag & 8) == 0) control->StopServices();
    } else if (event == kPowerLeaveConnectedStandby) {
        QELLOG_TRACK(kPower, L"Leaving Connected Standby...");
        // The exact opposite of the `critical >= percent` test above: with a critical level of 10,
        // 11 percent starts the services and 10 stops them. Windows reports an unknown charge as
        // 255, which counts as enough.
        if (percent > critical) {
            logger.Resume();
            control->StartServices();
        } else {
            logger.Disable();
            control->StopServices();
        }
        m_networkEventsAllowed = true;
    }
}

void CTvQELServiceImpl::onRefresh(std::uint32_t flags) {
    if (!m_running) {
        QELLOG_INFO(kRefresh, L"service is not running right now");
        return;
    }
    if (!m_networkEventsAllowed) {
        QELLOG_INFO(kRefresh, L"system is not in a state to handle network events");
        return;
    }
    // OnDeviceDataCollected sets this flag after its own first enrollment, so a refresh that
    // arrives earlier is dropped here and made up for there.
    if (!m_deviceDataReady) {
        QELLOG_INFO(kRefresh, L"CTvQELServiceImpl::onRefresh:FT is not yet ready.So we cannot do much");
        return;
    }
    // Only this bit leads to an enrollment; a refresh without it does nothing.
    if (flags & 0x40) {
        QELLOG_INFO(kRefresh, L"CTvQELServiceImpl::onRefresh:connected to internet.so PerformSilentEnrollment ");
        PerformSilentEnrollment();
    }
}

bool CTvQELServiceImpl::HasNetworkChanged(const ActiveNetwork& network, const DefaultRoute& route) {
    QELLOG_INFO(kNetworkChanged, L"checking if network has changed or not");
    // The network counts as unchanged only if its id, this machine's MAC and its address all match
    // the last report and that report is under an hour old. Before the first successful report
    // there are no entries, so the result is true.
    if (network.GetNetworkId() == m_lastReported.networkId) {
        const std::int64_t now = m_now();
        for (const auto& entry : m_lastReported.entries) {
            if (entry.deviceMac != route.m_interfaceMac || entry.ipAddress != route.m_interfaceAddress) continue;
            const std::int64_t lastSeen = _wtoi64(entry.lastSeen.c_str());
            QELLOG_INFO(kNetworkChanged,
                        L"ipaddress and gateway match.So going to check time. lastseen=%s currenttime=%s",
                        entry.lastSeen.c_str(), std::to_wstring(now).c_str());
            // With a last report at 10000, a check at 13599 finds the same network and one at
            // 13600 a changed one. The saturating sum keeps a very large stored time from
            // overflowing.
            if (now < Ostrel::SaturatingAdd<std::int64_t>(lastSeen, kNetworkSameSeconds)) {
                QELLOG_INFO(kNetworkChanged, L"network is same as last %s", network.m_gatewayMac.c_str());
                return false;
            }
        }
    }
    QELLOG_INFO(kNetworkChanged, L"Looks like network changed");
    return true;
}

void CTvQELServiceImpl::PerformSilentEnrollment() {
    // onRefresh and OnDeviceDataCollected can both get here on different threads. One at a time,
    // the second can find what the first reported in m_lastReported and stop at the comparison
    // below.
    std::lock_guard<std::mutex> serialised(m_silentEnrollmentLock);
    bool connected = false;
    if (!isConnectedToInternet(connected) || !connected) {
        QELLOG_INFO(kSilent, L"CTvQELServiceImpl::PerformSilentEnrollment:isConnectedToInternet returned false");
        return;
    }
    ActiveNetwork network;
    DefaultRoute route;
    if (!TvNetworkUtil::getActiveNetworkPlusRoute(network, route)) {
        QELLOG_INFO(kSilent, L"CTvQELServiceImpl::PerformSilentEnrollment:getActiveNetwork returned false");
        return;
    }
    {
        // Stored even when no enrollment follows, because GetDiscoveredDevices takes its default
        // network id and its trust test from it. The separate lock is held only for the copy, so
        // that method does not wait for a whole enrollment.
        std::lock_guard<std::mutex> lock(m_networkRecordLock);
        m_activeNetwork = network;
    }
    if (!HasNetworkChanged(network, route)) {
        QELLOG_INFO(kSilent, L"No network change . So dont do enrollment  again");
        return;
    }
    QELLOG_INFO(kSilent, L"CTvQELServiceImpl::PerformSilentEnrollment:doing self enroll now");
    std::shared_ptr<ITvCoreSdkOps> coreSdk = Module().GetCoreSdk();
    if (!coreSdk || !coreSdk->EnrollSelf(network)) QELLOG_INFO(kSilent, L"self enroll failed");
    ReportNetwork(network, route);
}

// The network just enrolled, as the cloud data side records it: the network with this machine's
// entry in its map, and this machine's interface. Only a network the store took becomes the last
// reported one, which the one-hour rule compares with.
void CTvQELServiceImpl::ReportNetwork(const ActiveNetwork& network, const DefaultRoute& route) {
    try {
        TSafePtr<ITvCdcSdk> sdk = CdcSdk();
        if (!sdk) return;
        CdcNetworkRecord reported;
        reported.gatewayMac = network.m_gatewayMac;
        reported.routerMac = network.m_routerMac;
        reported.ssid = network.m_ssid;
        reported.networkId = network.GetNetworkId();
        // HasNetworkChanged searches for this entry later: the MAC and address of the interface,
        // with the time written as text.
        reported.entries.push_back({route.m_interfaceMac, L"", std::to_wstring(m_now()), route.m_interfaceAddress});
        CdcDeviceRecord device;
        device.macs.push_back({route.m_interfaceMac, NetworkTypeToString(network.m_connectionType)});
        sdk->UpdateNetworkAndDevice(reported, device);
        // An exception above skips this line, so the previous report stays the one to compare
        // with.
        m_lastReported = std::move(reported);
    } catch (...) {
        // The report is a courtesy to the cloud data side; the enrollment itself has happened.
    }
}

bool CTvQELServiceImpl::OnDeviceDataCollected(const std::map<std::wstring, std::wstring>& items) {
    stringutils::StringMap macTypes;
    bool stored = true;
    if (TSafePtr<ITvCdcSdk> sdk = CdcSdk()) {
        // A missing item becomes an empty text, so incomplete data still produces a record.
        auto item = [&items](const wchar_t* name) {
            const auto found = items.find(name);
            return found == items.end() ? std::wstring() : found->second;
        };
        const std::wstring macText = item(L"mac_types");
        if (!macText.empty()) jsonutils::ParseToMap(macText, macTypes);
        CdcDeviceRecord local;
        local.category = L"computer";
        local.os = L"windows";
        local.hostName = CTvQELSettings::GetComputerName();
        local.manufacturer = item(L"oem_manufacturer");
        local.model = item(L"oem_model");
        local.deviceType = item(L"pc_system_type");
        local.isLocal = true;
        for (const auto& [mac, type] : macTypes) local.macs.push_back({mac, type});
        // This machine is replaced as a whole, so adapters it no longer has leave the store; a
        // replacement refused (the file locked, say) keeps the old record whole and is tried again.
        stored = sdk->ReplaceLocalDevice(local);
    }
    {
        // GetDiscoveredDevices reads the Bluetooth MAC and the trust state under the same lock.
        std::lock_guard<std::mutex> lock(m_networkRecordLock);
        m_lumoEvents.SetLocalMacTypes(macTypes);
        // The first Bluetooth adapter found is kept, and later collections do not replace it.
        if (m_bluetoothMac.empty()) {
            for (const auto& [mac, type] : macTypes) {
                if (type == L"bluetooth") {
                    m_bluetoothMac = mac;
                    break;
                }
            }
        }
    }
    // The first collection enrolls by itself, since onRefresh refuses to until m_deviceDataReady
    // is set below. Later collections leave enrollment to the network refreshes.
    if (!m_silentEnrollmentStarted) {
        PerformSilentEnrollment();
        m_silentEnrollmentStarted = true;
    }
    m_deviceDataReady = true;
    // False only when ReplaceLocalDevice refused the record; the outcome of the enrollment does
    // not show in it.
    return stored;
}

void CTvQELServiceImpl::OnEvent(std::int32_t type, SAFEARRAY* data) {
    if (!m_running) {
        QELLOG_INFO(kOnEvent, L"service is not running right now");
        return;
    }
    // StopDiscovery only clears this flag and lets the Lumo worker run on, so events can still
    // arrive and are discarded here.
    if (!m_discoveryEnabled) {
        QELLOG_INFO(kOnEvent, L"service discovery is disabled.");
        return;
    }
    QELLOG_INFO(kOnEvent, L"CTvQELServiceImpl::OnEvent:Geeting event from Lumo");
    m_lumoEvents.OnEvent(static_cast<std::uint32_t>(type), data);
    // The first event that gets this far triggers one upload. The member keeps later events from
    // repeating it, and DisableDeviceUpload at the end switches off the setting tested here.
    if (m_firstDeviceUploadStarted || !CTvQELSettings::IsDeviceUploadEnabled()) return;
    const auto ttl = static_cast<std::int32_t>(CTvQELSettings::GetDeviceUploadTTL());
    QELLOG_INFO(kOnEvent, L"Initiating first device upload ttl from registry : %d", static_cast<int>(ttl));
    m_firstDeviceUploadStarted = true;
    if (TSafePtr<ITvCdcSdk> sdk = CdcSdk()) sdk->RefreshDiscovery(ttl);
    CTvQELSettings::DisableDeviceUpload();
}

// The SDK is looked up on each call instead of being kept, so callers have to test for null every
// time.
TSafePtr<ITvCdcSdk> CTvQELServiceImpl::CdcSdk() {
    std::shared_ptr<ITvCdcSdkOps> ops = Module().GetCdcSdk();
    return ops ? ops->Sdk() : nullptr;
}

void CTvQELServiceImpl::GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                                             std::wstring& deviceList) {
    // An id of blanks only is trimmed to nothing and then counts as absent, which selects the id
    // of the active network.
    std::wstring requested = networkId;
    stringutils::Trim(requested);
    bool trusted = true;
    std::wstring currentId;
    std::wstring bluetoothMac;
    {
        // What is needed is copied under the lock, and the SDK is called after it is released, so
        // a slow query does not block enrollment or data collection.
        std::lock_guard<std::mutex> lock(m_networkRecordLock);
        currentId = m_activeNetwork.GetNetworkId();
        trusted = m_lumoEvents.IsNetworkTrusted(m_activeNetwork.m_gateway, m_activeNetwork.m_gatewayMac);
        bluetoothMac = m_bluetoothMac;
    }
    const std::wstring used = requested.empty() ? currentId : requested;
    QELLOG_INFO(kDevices, L"CTvQELServiceImpl::GetDiscoveredDevices:going to call with nwid=%s device=%s lastnwid=%s",
                networkId.c_str(), bluetoothMac.c_str(), used.c_str());
    // The caller gets no error here: `deviceList` simply stays as it was passed in, just as when
    // the SDK is missing.
    if (!trusted) {
        QELLOG_INFO(kDevices, L"network is not trusted");
        return;
    }
    TSafePtr<ITvCdcSdk> sdk = CdcSdk();
    if (!sdk) {
        QELLOG_ERROR(kDevices, L"Failed to create cdc sdk");
        return;
    }
    sdk->GetDiscoveredDevices(appId, used, bluetoothMac, deviceList);
}

void CTvQELServiceImpl::StartDiscovery(const std::wstring& appId) {
    // A missing Lumo is thrown to the caller, who has to be ready for it, whereas a missing SDK is
    // only logged.
    if (!LumoWorker::IsLumoInstalled()) {
        QELLOG_ERROR(kStartDiscovery, L"could not locate Lumo");
        throw CTvCDCException(L"could not locate Lumo");
    }
    TSafePtr<ITvCdcSdk> sdk = CdcSdk();
    if (!sdk) {
        QELLOG_ERROR(kStartDiscovery, L"Failed to create cdc sdk");
        return;
    }
    sdk->StartDiscovery(appId);
    // Asked after the app has been handed to the SDK, so the answer can take it into account. The
    // worker is started before the flag lets its events through.
    if (sdk->HasDiscoveryApps()) {
        QELLOG_INFO(kStartDiscovery, L"CTvQELServiceImpl::StartDiscovery:going to start lumo worker");
        if (m_lumoWorker) m_lumoWorker->Start();
        m_discoveryEnabled = true;
    }
}

void CTvQELServiceImpl::StopDiscovery(const std::wstring& appId) {
    TSafePtr<ITvCdcSdk> sdk = CdcSdk();
    if (!sdk) {
        QELLOG_ERROR(kStopDiscovery, L"Failed to create cdc sdk");
        return;
    }
    sdk->StopDiscovery(appId);
    // Other apps may still want discovery, so the flag falls only when none is left. The worker
    // keeps running and OnEvent drops its events.
    if (!sdk->HasDiscoveryApps()) {
        QELLOG_INFO(kStopDiscovery, L"CTvQELServiceImpl::StartDiscovery:set the flag to ignore Lumo messages");
        m_discoveryEnabled = false;
    }
}

// Both texts are taken by value, so the wiping clears this function's copies and leaves the
// caller's strings alone. An empty name writes nothing and gives false, but is wiped all the same.
bool CTvQELServiceImpl::Set(std::wstring name, std::wstring value) {
    bool written = false;
    if (!name.empty()) written = regutils::WriteString(kStoreKey, name, value);
    Wipe(name);
    Wipe(value);
    return written;
}

bool CTvQELServiceImpl::Get(std::wstring name, std::wstring& value) {
    // An empty name is refused without touching the registry. Only the name is wiped, since
    // `value` belongs to the caller, who has to clear it.
    const bool read = !name.empty() && regutils::ReadString(kStoreKey, name, value, KEY_QUERY_VALUE);
    Wipe(name);
    return read;
}

bool CTvQELServiceImpl::CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>& callback) {
    callback = new TvNetworkingCallback();
    return true;
}

bool CTvQELServiceImpl::GetPartnerValues(const std::wstring& appId,
                                         std::vector<std::pair<std::wstring, std::wstring>>& values) {
    return CTvQELSettings::GetPartnerValues(appId, values);
}

bool CTvQELServiceImpl::UpdateAppState(const wchar_t* appId) {
    if (!appId) return false;
    auto setup = Module().GetCoreSetup();
    if (!setup) return false;
    // Both results are stored before they are combined, so the context sync runs even when the
    // update failed; `&&` on the calls themselves would skip it.
    const bool updated = setup->UpdateAppState(appId);
    const bool synced = setup->ForceContextSync(L"qel_uninstall");
    return updated && synced;
}

bool CTvQELServiceImpl::UploadInstrumentation() {
    auto setup = Module().GetCoreSetup();
    return setup && setup->UploadInstruData();
}

bool CTvQELServiceImpl::RunUninstallUpload() {
    auto setup = Module().GetCoreSetup();
    return setup && setup->UploadUninstallData();
}

bool CTvQELServiceImpl::ReportError(const wchar_t* message, const wchar_t* module, std::int64_t time) {
    if (!message || !module) return false;
    auto setup = Module().GetCoreSetup();
    return setup && setup->ReportCriticalError(message, module, time);
}

bool CTvQELServiceImpl::ApplyEnvironment() {
    auto setup = Module().GetCoreSetup();
    if (!setup) return false;
    std::wstring environment;
    // An unreadable value counts as empty, and clearing drops anything a failed read may have left
    // in the text. SetEnvironment is called in either case.
    if (!regutils::ReadString(Constants::kProductRegPath, L"env", environment, KEY_QUERY_VALUE)) environment.clear();
    return setup->SetEnvironment(environment);
}

bool CTvQELServiceImpl::BackupDatabases(const wchar_t* folder) {
    // A null or empty folder is refused before the setup object is fetched; RestoreDatabases keeps
    // the same rule.
    if (!folder || !*folder) return false;
    auto setup = Module().GetCoreSetup();
    return setup && setup->BackupDB(folder);
}

bool CTvQELServiceImpl::RestoreDatabases(const wchar_t* folder) {
    if (!folder || !*folder) return false;
    auto setup = Module().GetCoreSetup();
    return setup && setup->RestoreDB(folder);
}

std::int32_t CTvQELServiceImpl::CallbackPP(const wchar_t* sharedMemoryName, std::uint32_t size) {
    return CallbackProcess::CallbackPP(sharedMemoryName, size);
}

void CTvQELServiceImpl::NotifyDeviceIdChanged() {
    DeviceInfo device;
    device.Load();
    std::vector<DeviceCallbackStore::Registration> registrations;
    DeviceCallbackStore::GetAll(registrations);
    using DeviceIdChangedFn = void(__stdcall*)(const wchar_t*);
    // The loop runs over a local copy of the registrations, so deleting from the store does not
    // disturb it. A registration stays only if its file passes the trust check, loads and exports
    // QELDeviceIdChanged.
    for (const auto& [appId, library] : registrations) {
        if (ModuleTrust::IsFileTrusted(library.c_str()) != 0) {
            DeviceCallbackStore::Delete(appId);
            continue;
        }
        // The flags limit the search for dependent libraries to the library's own folder and the
        // default directories, which leaves out the current directory.
        // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path in `library`.
        HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                                                      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (!module) {
            DeviceCallbackStore::Delete(appId);
            continue;
        }
        auto function = reinterpret_cast<DeviceIdChangedFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "QELDeviceIdChanged")));
        // The callback gets a pointer into `device`, which lives until this method returns. The
        // library is unloaded right after the call, so it must not leave anything running that
        // needs its code.
        if (function) function(device.deviceid.c_str());
        FreeLibrary(module);
        if (!function) DeviceCallbackStore::Delete(appId);
    }
}

std::int32_t CTvQELServiceImpl::Run() { return MainServiceThread(*this); }

}  // namespace Torvan::TVQEL
