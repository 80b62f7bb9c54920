// The basic-enrollment client as the scheduler and its tasks reach it (ITvBasicEnrollmentClient).
#pragma once

#include "base/ITvEnrollmentAccess.h"
#include "enrollment/BasicEnroll_client.h"

#include <memory>

namespace Torvan::TVQEL::BasicEnrollment {

// Each override forwards to the one owned client, so GetLastError speaks of requests made through
// this same adapter. A caller that wants the error must keep the adapter it called, not create a
// second one.
class ClientAdapter : public ITvBasicEnrollmentClient {
public:
    ClientAdapter(std::wstring appId, bool cacheOnly, bool offlineAllowed, const TvComponent* parent);

    bool GetDeviceId(std::wstring& deviceId) override { return m_client.GetDeviceId(deviceId); }
    bool GetEnrollInfo(DeviceInfo& info) override { return m_client.GetEnrollInfo(info); }
    bool GetLastError(CTvErrorInfo& error) override { return m_client.GetLastError(error); }

    // What ITvEnrollmentAccess::CreateBasicEnrollmentClient hands out.
    static std::unique_ptr<ITvBasicEnrollmentClient> Create(const std::wstring& appId, bool cacheOnly,
                                                            bool offlineAllowed, const TvComponent* parent);

private:
    // Held by value. WebClient deletes its copy operations, so the adapter cannot be copied
    // either.
    WebClient m_client;
};

}  // namespace Torvan::TVQEL::BasicEnrollment
