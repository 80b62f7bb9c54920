// Publishes the service's events onto the module-core message bus through the message-bus
// library, which it loads from the install folder on first use, and only once that file has
// passed the module trust check.
#pragma once

#include "base/ITvMsgBus.h"
#include "base/QELEvent.h"

#include <windows.h>

#include <mutex>
#include <string>

class ITvQELMsgBusInstance;

namespace Torvan::TVQEL {

// The service object owns the one publisher by value.
class QelMsgBusImpl : public ITvMsgBus {
public:
    QelMsgBusImpl() = default;
    ~QelMsgBusImpl();
    QelMsgBusImpl(const QelMsgBusImpl&) = delete;
    QelMsgBusImpl& operator=(const QelMsgBusImpl&) = delete;

    // False while "MessageBusEnabled" is off, when the library could not be loaded or has no
    // instance, and when the bus refused the message. The library is loaded at most once.
    bool Publish(const QELEvent::Packet& packet) override;

    // "QEL.<category>.<eventid>", followed by ".<eventAppid>" when there is one.
    static std::wstring Topic(const QELEvent::Packet& packet);

private:
    void Load();

    HMODULE m_module = nullptr;  // owned: freed by the destructor
    std::mutex m_mutex;          // held for the whole of Publish, the one load included
    bool m_loadPending = true;
    bool m_loaded = false;
    ITvQELMsgBusInstance* m_instance = nullptr;  // owned by the library: ended with DestroyInstance
};

}  // namespace Torvan::TVQEL
