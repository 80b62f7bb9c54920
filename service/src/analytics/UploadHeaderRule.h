// Whether the values of a stored event can travel as upload request headers. Values of stored
// events become headers of the batches (the event type as "QEL-EventType", "sourceid",
// "fieldnames", "storage_code", "rawversion"), so an event is checked once, when it is stored,
// against the web layer's header rule; one that fails is blocked there instead of failing its
// batch at every upload.
#pragma once

#include "base/EventRecord.h"

#include <array>
#include <string>

namespace Torvan::TVQEL::Analytics {

// The rule's last answer for each header: events of one source repeat the same few values, and
// the rule gives the same answer for the same name and value. The caller owns it and uses it
// from one thread at a time; it is no thread_local, because this toolchain frees a thread's
// thread-local storage before it runs the destructors of what lives there.
class HeaderVerdicts {
public:
    // The rule's reason against the value of the header in the slot; empty when it may travel.
    const std::wstring& Check(std::size_t slot, const wchar_t* name, const std::wstring& value);

    static constexpr std::size_t kSlots = 5;

private:
    struct LastVerdict {
        bool known = false;
        std::wstring value;
        std::wstring reason;
    };
    std::array<LastVerdict, kSlots> m_last;
};

// False names the first offending header and the rule's reason.
bool EventHeadersSendable(const EventRecord& event, HeaderVerdicts& verdicts, std::wstring& badKey,
                          std::wstring& reason);

}  // namespace Torvan::TVQEL::Analytics
