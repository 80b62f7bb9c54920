// Basic enrollment of the device: enrolls or syncs its client identity with the cloud when it is
// due, at least an hour apart, and while the device has no registered identity once per
// "enrollment_sync_interval" of the core policy.
#pragma once

#include "scheduler/TvCoreTask.h"

#include <atomic>

namespace Torvan::TVQEL {

class CTvEnrollmentTask : public CTvCoreTask {
public:
    explicit CTvEnrollmentTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"TvEnrollmentTask"; }

private:
    std::atomic<std::int64_t> m_executeStartTime{0};
    std::atomic<bool> m_hourGiven{false};
};

}  // namespace Torvan::TVQEL
