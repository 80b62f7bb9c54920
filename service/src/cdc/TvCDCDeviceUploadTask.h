// The scheduled upload of the devices and networks seen around the PC to "CDC_UpdateDevice", at
// most once per policy interval and only while an application is registered for discovery.
#pragma once

#include "cdc/CdcServices.h"
#include "runtime/TvScheduledTask.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

inline constexpr const wchar_t* kFirstDeviceUploadTtlProperty = L"g_firstdeviceuploadttl";
inline constexpr const wchar_t* kLastDeviceUploadedTimeProperty = L"g_szLastDeviceUploadedTime";

class CTvCDCDeviceUploadTask : public CTvScheduledTask {
public:
    explicit CTvCDCDeviceUploadTask(CdcServices services = {});

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"CDCDeviceUploadTask"; }

    std::uint64_t ConsecutiveFailures() const { return m_failures; }

private:
    std::int32_t Failed();

    CdcServices m_services;
    // Posts that failed in a row; only Execute touches it.
    std::uint64_t m_failures = 0;
    std::uint64_t m_retryLimit = 0;
};

}  // namespace Torvan::TVQEL
