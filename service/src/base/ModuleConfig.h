// The process-wide configuration record that the service object builds at initialisation and
// that the logger, the database layer, the telemetry sessions and the SDKs read.
#pragma once

#include "base/QELEvent.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class ITvMsgBus;
class ITvQELSettingsBaseCallBack;
class ITvOSFactory;
class ITvContextDataProvider;
class ITvQELMessagingCallback;
class ITvQELStore;
class ITvTaskScheduler;
class ITvEventDispatcher;
class ITvMsgService;
class ITvAnalyticsModel;
class ITvTelemetrySdk;
class ITvServiceUrlLookup;
class ITvPolicyAccess;
class ITvPropertyStore;

// Everything a record copies; the task retry delay and the lock stay with each record.
struct ModuleConfigFields {
    std::wstring m_dataFolder;
    std::wstring m_databasePath;
    std::wstring m_installFolder;
    std::wstring m_locale;
    std::wstring m_osName;
    std::wstring m_osVersion;
    std::wstring m_deviceType;
    std::wstring m_hardwareId;
    std::wstring m_softwareId;
    bool m_instrumentationEnabled = true;
    std::int64_t m_instrumentationFrequency = 86400;
    bool m_batteryCheck = true;
    std::wstring m_computerName;
    std::uint32_t m_logLevelMask = 0;
    std::uint32_t m_logSize = 10485760;
    std::wstring m_logFilePath;
    // 0 real message service; 1 or 2 an idle one (2 also answers pending-command queries).
    std::uint32_t m_messagingType = 3;
    std::uint32_t m_retryInterval = 60;
    std::wstring m_networkId;
    std::wstring m_connectionType;
    bool m_databaseCacheDisabled = false;
    std::wstring m_deviceIdFilePath;
    // Not owned: the record never frees what these point to.
    ITvMsgBus* m_pMsgBus = nullptr;
    ITvQELSettingsBaseCallBack* m_pSettingsCallback = nullptr;
    ITvOSFactory* m_pFactory = nullptr;
    ITvContextDataProvider* m_pContextDataProvider = nullptr;
    ITvQELMessagingCallback* m_pEventRouter = nullptr;
    ITvQELStore* m_pStore = nullptr;
    ITvTaskScheduler* m_pTaskScheduler = nullptr;
    ITvEventDispatcher* m_pEventDispatcher = nullptr;
    ITvMsgService* m_pMessageService = nullptr;
    ITvTelemetrySdk* m_pTelemetrySdk = nullptr;
    ITvAnalyticsModel* m_pAnalyticsModel = nullptr;
    // The layers above the web layer, reached from below: service discovery, the policy client
    // and the property store.
    ITvServiceUrlLookup* m_pServiceUrlLookup = nullptr;
    ITvPolicyAccess* m_pPolicyAccess = nullptr;
    ITvPropertyStore* m_pPropertyStore = nullptr;
    // Delivers an event to the registered applications (set to the service object's router).
    QELEvent::RoutingProc m_routingProcedure;
};

struct ModuleConfig : ModuleConfigFields {
    ModuleConfig() = default;
    ModuleConfig(const ModuleConfig& other) : ModuleConfigFields(other) {}
    ModuleConfig& operator=(const ModuleConfig& other) {
        if (this != &other) ModuleConfigFields::operator=(other);
        return *this;
    }

    // Seconds before a failed task runs again when the core policy gives none.
    std::uint32_t m_taskRetryDelay = 300;
    // Guards the fields written after the record is published (ids, network, SDK interfaces).
    mutable std::mutex m_recordLock;
};

// Chooses the active record; hands out the built-in default record while none is active.
class ModuleConfigHolder {
public:
    static ModuleConfigHolder& Instance();

    ModuleConfig& Get();
    // True while a record, not the built-in default, is active.
    bool IsActive();
    // Makes `config` active when none is, or when `force` is set.
    void Set(ModuleConfig* config, bool force);
    // Back to the built-in default record (the module root's deinitialisation).
    void Clear();

private:
    ModuleConfigHolder() = default;

    std::mutex m_mutex;
    ModuleConfig* m_active = nullptr;
    ModuleConfig m_default;
};

}  // namespace Torvan::TVQEL
