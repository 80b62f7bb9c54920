// The service object as the host program and the host command objects see it. The slot order is
// fixed: the host program reaches Initialize and Run through this table after loading the library.
#pragma once

#include <cstdint>

namespace Torvan::TVQEL {

class ITvQELService {
public:
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // A power broadcast of the control handler (event type, event data).
    virtual bool NotifyPowerEvents(std::uint32_t eventType, void* eventData) = 0;
    virtual ~ITvQELService() = default;
    virtual bool Initialize() = 0;
    virtual bool Reserved() = 0;
    virtual void NotifyDeviceIdChanged() = 0;
    virtual bool RunUninstallUpload() = 0;
    virtual bool UploadInstrumentation() = 0;
    virtual bool UpdateAppState(const wchar_t* appId) = 0;
    virtual bool ReportError(const wchar_t* message, const wchar_t* module, std::int64_t time) = 0;
    virtual std::int32_t CallbackPP(const wchar_t* sharedMemoryName, std::uint32_t size) = 0;
    virtual bool ApplyEnvironment() = 0;
    // The process's role by its command line; the process exit code.
    virtual std::int32_t Run() = 0;
    // Why the last Start gave up and took down what it had started: 0 when it did not (it ran,
    // or it waits at the battery gate for the power to come back). Reported to the service
    // control manager as the service-specific exit code.
    virtual std::uint32_t GetStartFailureCode() = 0;
    // The installation's database keeping: move the files aside into the folder, then build
    // fresh ones from those copies.
    virtual bool BackupDatabases(const wchar_t* folder) = 0;
    virtual bool RestoreDatabases(const wchar_t* folder) = 0;
};

class ITvQELServiceImpl : public ITvQELService {
protected:
    ~ITvQELServiceImpl() override = default;
};

// The service-specific exit codes of a Start that gave up.
enum TvStartFailure : std::uint32_t {
    kStartOk = 0,
    kStartNoCoreSetup = 1,
    kStartDatabaseCheck = 2,
    kStartSdkObject = 3,
    kStartClassObjects = 4,
    kStartCoreServices = 5,
};

}  // namespace Torvan::TVQEL
