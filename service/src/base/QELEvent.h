// Records of the in-process event hub: who posts or registers for an event, the event itself,
// the data an application registered with, and the callable that receives deliveries.
#pragma once

#include <functional>
#include <string>

namespace Torvan {
namespace TVQEL {
namespace QELEvent {

// A valid registration has all four texts set; a valid posted packet needs at least eventid
// and category. ppAppid plays no part in matching a packet to a registration.
struct Identity {
    std::wstring ppAppid;     // the application that registers or posts
    std::wstring eventid;
    std::wstring category;
    std::wstring eventAppid;  // the application the event concerns
};

struct Packet : Identity {
    std::wstring version;
    std::wstring eventdata;  // opaque to the dispatcher
};

// Handed back unchanged with every delivery to the registration it belongs to.
struct Context {
    std::wstring registrationdata;
    std::wstring passthrudata;  // at most 1024 characters
};

struct Registration : Identity, Context {};

// Called on the dispatcher thread with copies of the packet and of the registration's
// context; false means processing failed (the event is not retried either way).
using RoutingProc = std::function<bool(Packet, Context)>;

struct InternalListener : Registration {
    RoutingProc callback;
};

}  // namespace QELEvent
}  // namespace TVQEL
}  // namespace Torvan
