// The routing procedure the event dispatcher calls for every event that matches an application's
// registration: it hands the event to the application's library as a type-2 callback.
#pragma once

#include "base/QELEvent.h"

namespace Torvan::TVQEL::CallbackRouting {

// True when the event was handed on or skipped (an unknown packet version); false when the
// registration data does not parse.
bool OnNewEventRouter(QELEvent::Packet packet, QELEvent::Context context);

}  // namespace Torvan::TVQEL::CallbackRouting
