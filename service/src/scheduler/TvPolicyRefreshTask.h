// Keeps the stored policy of every application the service serves fresh, once per
// "policyrefresh_task_interval" of the core policy.
#pragma once

#include "scheduler/TvCoreTask.h"

namespace Torvan::TVQEL {

class CTvPolicyRefreshTask : public CTvCoreTask {
public:
    explicit CTvPolicyRefreshTask(const TvCoreTaskContext& context) : CTvCoreTask(context) {}

    std::int64_t GetFrequency() override;
    // Always 0: an application whose refresh failed is tried again at the next run.
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"PolicyRefreshTask"; }
};

}  // namespace Torvan::TVQEL
