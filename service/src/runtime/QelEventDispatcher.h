// The service's in-process event hub: applications register for events, components post them,
// and the dispatcher thread delivers every stored event to the matching in-process listeners,
// then to the registered applications through the routing procedure, then to the message bus.
#pragma once

#include "base/ITvEventDispatcher.h"
#include "base/QELEvent.h"
#include "base/TvBase.h"
#include "runtime/safethread.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class QelEventDispatcher : public safethread, public TBase<ITvEventDispatcher> {
public:
    QelEventDispatcher() = default;
    ~QelEventDispatcher() override;

    // Loads the stored registrations and starts the dispatcher thread. A second Init while the
    // thread runs keeps the first procedure; an empty procedure is refused.
    bool Init(QELEvent::RoutingProc routingProc);
    // Stops the thread and forgets registrations and listeners; what is stored stays stored.
    void Deinit();

    bool Register(const QELEvent::Registration& registration) override;
    bool Unregister(const QELEvent::Registration& registration) override;
    bool Post(const QELEvent::Packet& packet) override;
    bool InternalRegister(const QELEvent::InternalListener& listener, std::wstring& token) override;
    bool InternalUnregister(const std::wstring& token) override;

    // The reason of the last failed Register; reading it clears it.
    std::wstring GetLastError();

    // The map key of an identity: its four texts lower-cased, joined by "_".
    static std::wstring RegistrationKey(const QELEvent::Identity& identity);

protected:
    void run() override;

private:
    bool IsInitialised() const { return IsStarted(); }
    void SetLastError(const std::wstring& text);
    void ForwardtoInternalListeners(const QELEvent::Packet& packet);
    void ForwardtoExternalListeners(const QELEvent::Packet& packet);
    void Publish(const QELEvent::Packet& packet);

    QELEvent::RoutingProc m_routingProc;  // written only while the thread is not running

    std::map<std::wstring, QELEvent::Registration> m_registrations;
    std::mutex m_registrationsMutex;
    std::map<std::wstring, QELEvent::InternalListener> m_listeners;
    std::mutex m_listenersMutex;
    // Neither map mutex is ever held together with the other, nor while a callback runs.

    std::atomic<bool> m_running{false};
    std::wstring m_lastError;
    std::mutex m_lastErrorMutex;
    std::mutex m_lifeMutex;  // serialises Init and Deinit
};

}  // namespace Torvan::TVQEL
