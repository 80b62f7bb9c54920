// What the service object needs of the module root and its SDK objects, one small interface per
// object. Each getter hands out a holder that keeps one reference for as long as the caller
// keeps it (null when the object is not available), so an operation takes the object for its
// own length only. The production implementation sits over the module root; tests put a fake
// in its place to reach the start and stop paths the real SDKs rarely take.
#pragma once

#include "base/TvBase.h"
#include "cdc/ITvCdcSdk.h"
#include "network/ActiveNetwork.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Torvan::TVQEL {

struct ModuleConfig;

class ITvCoreSetupOps {
public:
    virtual ~ITvCoreSetupOps() = default;
    virtual bool PerformDBIntegrityCheck() = 0;
    virtual bool SyncClientIdFromSparrowSDK() = 0;
    virtual bool UpdateAppState(const std::wstring& appId) = 0;
    virtual bool ForceContextSync(const std::wstring& reason) = 0;
    virtual bool UploadInstruData() = 0;
    virtual bool UploadUninstallData() = 0;
    virtual bool SetEnvironment(const std::wstring& environment) = 0;
    virtual bool BackupDB(const std::wstring& folder) = 0;
    virtual bool RestoreDB(const std::wstring& folder) = 0;
    virtual bool ReportCriticalError(const std::wstring& message, const std::wstring& module, std::int64_t time) = 0;
};

class ITvCoreSdkOps {
public:
    virtual ~ITvCoreSdkOps() = default;
    virtual bool EnrollSelf(ActiveNetwork network) = 0;
};

// The cloud data SDK as far as the service object uses it.
class ITvCdcSdkOps {
public:
    virtual ~ITvCdcSdkOps() = default;
    virtual bool IsDiscoveryEnabled() = 0;
    // The SDK itself, for the discovery operations and this machine's and the home network's
    // records; empty when there is none.
    virtual TSafePtr<ITvCdcSdk> Sdk() { return nullptr; }
};

class ITvServiceControlOps {
public:
    virtual ~ITvServiceControlOps() = default;
    virtual bool StartServices() = 0;
    virtual void StopServices() = 0;
    virtual void PauseScheduler(std::int32_t seconds) = 0;
    // The message service's set-enabled operation; false when there is no message service.
    virtual bool SetMessageServiceEnabled(bool enabled) = 0;
};

// A reference to an SDK object that the service only keeps alive (the cache and messaging SDKs).
class ITvSdkReference {
public:
    virtual ~ITvSdkReference() = default;
};

class ITvServiceModule {
public:
    virtual ~ITvServiceModule() = default;
    // Copies the record; true also when the module was initialised already.
    virtual bool Init(const ModuleConfig& config) = 0;
    virtual void Deinit() = 0;
    virtual std::shared_ptr<ITvCoreSetupOps> GetCoreSetup() = 0;
    virtual std::shared_ptr<ITvCoreSdkOps> GetCoreSdk() = 0;
    virtual std::shared_ptr<ITvSdkReference> GetMsgSdk() = 0;
    virtual std::shared_ptr<ITvCdcSdkOps> GetCdcSdk() = 0;
    virtual std::shared_ptr<ITvSdkReference> GetCacheSdk() = 0;
    virtual std::shared_ptr<ITvServiceControlOps> GetServiceControl() = 0;
};

// The module root of the process, over qelModule.
ITvServiceModule& ProcessServiceModule();

}  // namespace Torvan::TVQEL
