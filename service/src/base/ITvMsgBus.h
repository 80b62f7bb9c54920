// Publication of the service's events onto the module-core message bus, as the event
// dispatcher reaches it through the module configuration.
#pragma once

namespace Torvan {
namespace TVQEL {

namespace QELEvent {
struct Packet;
}

// The service object owns the one publisher by value; nobody deletes it through this interface.
class ITvMsgBus {
public:
    // True when the bus accepted the event.
    virtual bool Publish(const QELEvent::Packet& packet) = 0;

protected:
    ~ITvMsgBus() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
