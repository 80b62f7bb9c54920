// Whether a text may travel as an upload request header. Values of stored events become headers
// of the batches ("sourceid", "fieldnames", "storage_code", "rawversion"), so an event is checked
// once, when it is stored, and one that fails is blocked there instead of failing its batch at
// every upload.
#pragma once

#include "base/EventRecord.h"

#include <string>

namespace Torvan::TVQEL::Analytics {

// The web layer's rule for header names and values: printable ASCII without separators in the
// name; no control character (CR, LF, NUL, ...) in the value and a bounded length.
bool IsSendableHeader(const std::wstring& name, const std::wstring& value);

// Checks the event values that become batch headers; false names the first offending key.
bool EventHeadersSendable(const EventRecord& event, std::wstring& badKey);

}  // namespace Torvan::TVQEL::Analytics
