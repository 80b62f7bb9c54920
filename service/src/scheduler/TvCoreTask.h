// The common ground of the core scheduled tasks: their context, the clock, and reading the core
// application's policy in mode 3.
#pragma once

#include "runtime/TvScheduledTask.h"
#include "scheduler/TvCoreTaskContext.h"

#include <cstdint>

namespace Torvan::TVQEL {

struct PolicyGeneralSettings;

class CTvCoreTask : public CTvScheduledTask {
public:
    explicit CTvCoreTask(const TvCoreTaskContext& context) : m_context(context) {}

protected:
    std::int64_t Now();
    // The core application's settings: cache, then stale cache, then the built-in default.
    bool LoadCorePolicy(PolicyGeneralSettings& settings);
    // The one-shot delay when one is set; else the core policy's `interval` (named `setting`) as
    // PolicyPeriod takes it, or `defaultPeriod` without a policy.
    std::int64_t OverrideOrPolicyPeriod(const wchar_t* method, const wchar_t* setting,
                                        int PolicyGeneralSettings::*interval, std::int64_t defaultPeriod);

    TvCoreTaskContext m_context;
};

}  // namespace Torvan::TVQEL
