// Registers the core scheduled tasks with a scheduler in the order that breaks the scheduler's
// ties: analytics upload, enrollment, context upload, policy refresh, custom-policy refresh,
// instrumentation upload.
#pragma once

#include "scheduler/TvCoreTaskContext.h"

namespace Torvan::TVQEL {

class ITvTaskScheduler;

void AddCoreScheduledTasks(ITvTaskScheduler& scheduler, const TvCoreTaskContext& context);

}  // namespace Torvan::TVQEL
