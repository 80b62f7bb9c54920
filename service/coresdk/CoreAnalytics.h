// The analytics model the core API owns and the telemetry objects it runs, as the analytics and
// telemetry subsystems build them.
#pragma once

#include "coresdk/CoreSdkServices.h"

#include <memory>

namespace Torvan::TVQEL {

// Analytics::analyticsModel with both of its switches on.
std::unique_ptr<ITvCoreAnalytics> CreateCoreAnalytics();

// Fills the analytics and telemetry entries of the services: the model, the telemetry SDK over
// the dispatcher, the one-shot upload SDK, the conversion of session events and the staging store;
// and puts the policy access and the service locator they ask through into ServiceHooks.
void WireAnalytics(CoreSdkServices& services);

}  // namespace Torvan::TVQEL
