// The maintenance operations that the service's start and the host program's verbs need outside
// the request path, many of them before the core API exists.
#pragma once

#include "base/TvBase.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

// UpdateAppState, UploadInstruData, UploadUninstallData, PerformDBIntegrityCheck and
// ReportCriticalError answer false while the object is not initialised; the others always act.
class ITvCoreSetUp : public ITvBase {
public:
    virtual bool UpdateAppState(std::wstring appId, bool state, bool syncContext) = 0;
    virtual bool UploadInstruData() = 0;
    virtual bool UploadUninstallData() = 0;
    virtual bool SetEnvironment(std::wstring environment) = 0;
    virtual bool ForceContextSync(std::wstring trigger) = 0;
    virtual bool SyncClientIdFromSparrowSDK() = 0;
    virtual bool BackupDB(std::wstring folder) = 0;
    virtual bool RestoreDB(std::wstring folder) = 0;
    virtual bool PerformDBIntegrityCheck() = 0;
    virtual bool ReportCriticalError(std::wstring message, std::wstring module, std::int64_t time) = 0;

protected:
    virtual ~ITvCoreSetUp() = default;
};

}  // namespace Torvan::TVQEL
