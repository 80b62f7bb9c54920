// What the scheduled tasks use of enrollment, which sits above them: a basic-enrollment client
// for the device id and enrollment state, and the context-enrollment upload.
#pragma once

#include <memory>
#include <string>

namespace Torvan {
namespace TVQEL {

class TvComponent;
struct CTvErrorInfo;
struct DeviceInfo;

// One basic-enrollment web client (BasicEnrollment::WebClient); owned by whoever created it.
class ITvBasicEnrollmentClient {
public:
    virtual ~ITvBasicEnrollmentClient() = default;
    // Loads or obtains the device's enrollment (enrolling or syncing unless the client is cache only).
    virtual bool GetDeviceId(std::wstring& deviceId) = 0;
    virtual bool GetEnrollInfo(DeviceInfo& info) = 0;
    // A copy of the client's last error record; false when none was set.
    virtual bool GetLastError(CTvErrorInfo& error) = 0;
};

// Implemented by the enrollment subsystem; the holder does not own it.
class ITvEnrollmentAccess {
public:
    // An empty application id means the core application. `parent` (may be null): the client's
    // component takes its module text and flag.
    virtual std::unique_ptr<ITvBasicEnrollmentClient> CreateBasicEnrollmentClient(const std::wstring& appId,
                                                                                   bool cacheOnly,
                                                                                   bool offlineAllowed,
                                                                                   const TvComponent* parent) = 0;
    // ContextEnrollment::Model::ForceSync: uploads the device's context data with the trigger flag;
    // false with the error record on failure.
    virtual bool ForceSync(CTvErrorInfo& error, const std::wstring& triggerFlag, const TvComponent* parent) = 0;

protected:
    ~ITvEnrollmentAccess() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
