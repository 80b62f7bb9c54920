// The maintenance SDK object: database integrity check, backup and restore, the client-id sync
// from the companion SDK's client-info file, application state, the one-shot uploads and the
// critical error event.
#pragma once

#include "base/ModuleConfig.h"
#include "base/TvBase.h"
#include "coresdk/CoreSdkServices.h"
#include "coresdk/ITvCoreSetUp.h"

#include <atomic>
#include <string>

namespace Torvan::TVQEL {

class coreSetup : public TBase<ITvCoreSetUp> {
public:
    explicit coreSetup(const CoreSdkServices& services = CoreSdkServices::Process());
    ~coreSetup() override;

    // Makes the configuration the active one when none is; always true.
    bool Init(ModuleConfig& config);
    void Deinit() { m_initialised = false; }

    bool UpdateAppState(std::wstring appId, bool state, bool syncContext) override;
    bool UploadInstruData() override;
    bool UploadUninstallData() override;
    bool SetEnvironment(std::wstring environment) override;
    bool ForceContextSync(std::wstring trigger) override;
    bool SyncClientIdFromSparrowSDK() override;
    bool BackupDB(std::wstring folder) override;
    bool RestoreDB(std::wstring folder) override;
    bool PerformDBIntegrityCheck() override;
    bool ReportCriticalError(std::wstring message, std::wstring module, std::int64_t time) override;

    // Puts the instrumentation of a session into the upload path while no telemetry thread runs.
    bool StageSessionEvents(Telemetry::SessionPacket packet);

    // The client-info file's new name: only the file name's extension changes, so that folders
    // whose names hold ".txt" keep their names.
    static std::wstring RenamedClientInfoPath(const std::wstring& path, const std::wstring& suffix);

private:
    CoreSdkServices m_services;
    std::atomic<bool> m_initialised{false};
};

bool CreateCoreSetup(ModuleConfig& config, TSafePtr<ITvCoreSetUp>& sdk,
                     const CoreSdkServices& services = CoreSdkServices::Process());
bool DestroyCoreSetup(TSafePtr<ITvCoreSetUp>& sdk);

}  // namespace Torvan::TVQEL
