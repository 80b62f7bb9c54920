// Whether the values of a stored event can travel as upload request headers. Values of stored
// events become headers of the batches (the event type as "QEL-EventType", "sourceid",
// "fieldnames", "storage_code", "rawversion"), so an event is checked once, when it is stored,
// against the web layer's header rule; one that fails is blocked there instead of failing its
// batch at every upload.
#pragma once

#include "base/EventRecord.h"

#include <string>

namespace Torvan::TVQEL::Analytics {

// False names the first offending header and the rule's reason.
bool EventHeadersSendable(const EventRecord& event, std::wstring& badKey, std::wstring& reason);

}  // namespace Torvan::TVQEL::Analytics
