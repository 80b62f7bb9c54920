// Keeps every custom policy held in the custom-policy store fresh, once per
// "custompolicyrefresh_task_interval" of the core policy.
#pragma once

#include "scheduler/TvCoreTask.h"

namespace Torvan::TVQEL {

class CTvCustomPolicyRefreshTask : public CTvCoreTask {
public:
    explicit CTvCustomPolicyRefreshTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

    std::int64_t GetFrequency() override;
    // Always 0: a custom policy whose refresh failed is tried again at the next run.
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"CustomPolicyRefreshTask"; }
};

}  // namespace Torvan::TVQEL
