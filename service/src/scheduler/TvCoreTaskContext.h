// What the core scheduled tasks reach beyond the scheduler library: policy, enrollment, a fresh
// analytics model for the uninstall upload, and the clock. The analytics model and the telemetry
// SDK in service come from the active module configuration.
#pragma once

namespace Torvan::TVQEL {

class ITvAnalyticsModelFactory;
class ITvEnrollmentAccess;
class ITvPolicyAccess;
class ITvSchedulerClock;

// Not owned. A null service behaves as one that cannot answer; a null clock means calendar time.
struct TvCoreTaskContext {
    ITvPolicyAccess* policy = nullptr;
    ITvEnrollmentAccess* enrollment = nullptr;
    ITvAnalyticsModelFactory* analyticsFactory = nullptr;
    ITvSchedulerClock* clock = nullptr;
};

}  // namespace Torvan::TVQEL
