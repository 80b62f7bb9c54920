// The scheduled task that tells the applications about a changed device id: it restarts
// messaging, calls "QELDeviceIdChanged" of every registered library through the callback process,
// drops registrations whose library is unusable, posts "deviceidflip" and removes itself.
#pragma once

#include "runtime/TvScheduledTask.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

class CTvQELDeviceCallbackTask : public CTvScheduledTask {
public:
    CTvQELDeviceCallbackTask() = default;

    std::int64_t GetFrequency() override { return 0; }
    // Always 5: the task is removed after one run.
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"DeviceCallbackTask"; }
    bool UsesPersistedLastExecution() override { return false; }

    // The device id of the last run, for tests.
    const std::wstring& DeviceId() const { return m_deviceId; }

private:
    std::wstring m_deviceId;
};

}  // namespace Torvan::TVQEL
