// The event hub's interface: applications register for events, components post them, and
// in-process listeners are called back directly on the dispatcher thread.
#pragma once

#include <string>

#include "base/QELEvent.h"

namespace Torvan {
namespace TVQEL {

// Not reference counted: the core API object owns the dispatcher by value.
class ITvEventDispatcher {
public:
    // Persists the registration; the reason of a failure is kept as the dispatcher's last error.
    virtual bool Register(const QELEvent::Registration& registration) = 0;
    virtual bool Unregister(const QELEvent::Registration& registration) = 0;
    // Stores the packet and wakes the dispatcher thread; delivery happens later on that thread.
    virtual bool Post(const QELEvent::Packet& packet) = 0;
    // On success `token` names the listener for InternalUnregister.
    virtual bool InternalRegister(const QELEvent::InternalListener& listener, std::wstring& token) = 0;
    virtual bool InternalUnregister(const std::wstring& token) = 0;
    virtual ~ITvEventDispatcher() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
