// The process-wide places where the service object plugs in the higher layers that telemetry
// and analytics call (policy, service discovery and enrollment). Set at start-up before the
// telemetry and analytics threads run, cleared at shut-down after they end; not owned.
#pragma once

#include "base/ITvAnalyticsPolicy.h"
#include "base/ITvServiceLocator.h"

namespace Torvan::TVQEL {

class ServiceHooks {
public:
    static Analytics::ITvAnalyticsPolicy* Policy();
    static void SetPolicy(Analytics::ITvAnalyticsPolicy* policy);
    static ITvServiceLocator* Locator();
    static void SetLocator(ITvServiceLocator* locator);
};

}  // namespace Torvan::TVQEL
