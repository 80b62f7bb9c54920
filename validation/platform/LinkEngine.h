// The driver-link engines: each owns one open link to the validation driver through the link
// library "vesmar.dll", sends the driver's request records, grows replies the link reports too
// small, presents the replies and passes the link's notifications to one sink.
#pragma once

#include <windows.h>

#include <cstdint>

#include "validation/platform/DriverLinkInterfaces.h"

namespace validation {

// Factories: the object with 0 in `code`, or null with the failing step's code (14 without
// memory, the loader's code, or the link's open code).
IVldTrustQuery* CreateVldTrustQuery(DWORD* code);
IVldTrustControl* CreateVldTrustControl(DWORD* code);
IVldTrustControl* CreateVldTrustControl2(DWORD* code);

// The tag every request carries: the calling process and thread.
uint64_t LinkRequestTag();

// Test seam: called on the thread that clears an engine's sink when it starts waiting for a
// delivery in progress. Production never sets it.
using DeliveryWaitHook = void (*)(void* context);
void SetDeliveryWaitHook(DeliveryWaitHook hook, void* context);

}  // namespace validation
