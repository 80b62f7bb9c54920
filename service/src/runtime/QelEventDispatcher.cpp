/*
 * Queues events in the database on the posting thread and delivers them from one worker thread.
 * Post writes a row through QelEventStore and signals; run wakes, reads the pending rows, offers
 * each packet to the internal listeners, the registered applications and the message bus, then
 * deletes the rows it handled. Registrations are kept both in the database and in m_registrations,
 * the copy that delivery reads, while internal listeners live in memory only. Registering,
 * unregistering and posting are refused until Init has started the thread.
 */
#include "runtime/QelEventDispatcher.h"

#include "base/ITvMsgBus.h"
#include "base/ModuleConfig.h"
#include "runtime/QelEventStore.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kInit = L"Torvan::TVQEL::QelEventDispatcher::Init";
constexpr const wchar_t* kDeinit = L"Torvan::TVQEL::QelEventDispatcher::Deinit";
constexpr const wchar_t* kRegister = L"Torvan::TVQEL::QelEventDispatcher::Register";
constexpr const wchar_t* kUnregister = L"Torvan::TVQEL::QelEventDispatcher::Unregister";
constexpr const wchar_t* kPost = L"Torvan::TVQEL::QelEventDispatcher::Post";
constexpr const wchar_t* kInternalRegister = L"Torvan::TVQEL::QelEventDispatcher::InternalRegister";
constexpr const wchar_t* kInternalUnregister = L"Torvan::TVQEL::QelEventDispatcher::InternalUnregister";
constexpr const wchar_t* kRun = L"Torvan::TVQEL::QelEventDispatcher::run";
constexpr const wchar_t* kInternalListeners = L"Torvan::TVQEL::QelEventDispatcher::ForwardtoInternalListeners";
constexpr const wchar_t* kExternalListeners = L"Torvan::TVQEL::QelEventDispatcher::ForwardtoExternalListeners";

// Counted in wchar_t units, not bytes: 1024 characters are accepted, 1025 are refused.
constexpr std::size_t kMaxPassthruData = 1024;

}  // namespace

// Deinit has to run here: base class destructors run only after this class's maps, mutexes and
// routing procedure are destroyed, and run() uses all of them.
QelEventDispatcher::~QelEventDispatcher() { Deinit(); }

// Lower-casing follows the store, which writes identities in lower case, so a registration
// reloaded by Init gets the same key as the one first registered. For example App1, Login,
// Session, App2 gives "app1_login_session_app2" in whatever case the caller writes it.
std::wstring QelEventDispatcher::RegistrationKey(const QELEvent::Identity& identity) {
    return ToLower(identity.ppAppid) + L"_" + ToLower(identity.eventid) + L"_" + ToLower(identity.category) + L"_" +
           ToLower(identity.eventAppid);
}

bool QelEventDispatcher::Init(QELEvent::RoutingProc routingProc) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (IsInitialised()) return true;
    if (!routingProc) {
        QELLOG_ERROR(kInit, L"routingProc is empty");
        return false;
    }
    QELLOG_INFO(kInit, L"Init event disptacher");
    // Comes before the load so that the rows read below already have their event application id
    // filled in.
    QelEventStore::FillEmptyEventAppIds();
    m_routingProc = std::move(routingProc);
    std::vector<QELEvent::Registration> stored;
    // False also means that no registration is stored, so it does not fail Init: the thread starts
    // and applications can register later.
    if (QelEventStore::GetAppRegistration(stored)) {
        std::lock_guard<std::mutex> lock(m_registrationsMutex);
        // std::move is only a cast here; the key is built from the intact registration before the
        // assignment moves its texts out.
        for (auto& registration : stored) m_registrations[RegistrationKey(registration)] = std::move(registration);
    }
    // Set before Start because run() tests the flag first and would leave at once if it still read
    // false.
    m_running = true;
    if (!Start()) {
        m_running = false;
        QELLOG_ERROR(kInit, L"event dispatcher thread could not be started");
        return false;
    }
    return true;
}

void QelEventDispatcher::Deinit() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (!IsInitialised()) return;
    QELLOG_INFO(kDeinit, L"stopping event disptacher");
    // Cleared before Stop so that a pass under way ends at its next check of the flag instead of
    // working through the remaining events. The maps are cleared only after Stop, since delivery
    // reads them.
    m_running = false;
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_registrationsMutex);
        m_registrations.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        m_listeners.clear();
    }
    QELLOG_INFO(kDeinit, L"shutdown event disptacher");
}

void QelEventDispatcher::SetLastError(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_lastErrorMutex);
    m_lastError = text;
}

// Reads and clears under one lock, so two callers cannot both receive the same error.
std::wstring QelEventDispatcher::GetLastError() {
    std::lock_guard<std::mutex> lock(m_lastErrorMutex);
    return std::exchange(m_lastError, std::wstring());
}

// Writes the database first and the map second, so a failed write never leaves an application
// receiving events through a registration that was not stored. Registering the same identity again
// replaces its registration and passthrough data in both places.
bool QelEventDispatcher::Register(const QELEvent::Registration& registration) {
    if (!IsInitialised()) {
        SetLastError(L"Event Dispatcher Init not called");
        QELLOG_ERROR(kRegister, L"Event Dispatcher Init not called");
        return false;
    }
    if (registration.passthrudata.size() > kMaxPassthruData) {
        QELLOG_ERROR(kRegister, L"maximum context data size is %d", static_cast<int>(kMaxPassthruData));
        SetLastError(L"Maximum context data size exceeded");
        return false;
    }
    // ppAppid is taken as the caller states it: any client may register for another
    // application's events. Who the caller is gets checked at the COM boundary, where the
    // calling application is known; this is where a mismatch would be refused.
    std::wstring error;
    const bool stored = QelEventStore::RegisterAppToEvent(registration, error);
    // Runs on success too: the error is then empty and wipes the reason left by an earlier
    // failure.
    SetLastError(error);
    if (!stored) {
        QELLOG_ERROR(kRegister, L"Failed to register for ppappid=%s eventid=%s category=%s eventappid=%s",
                     registration.ppAppid.c_str(), registration.eventid.c_str(), registration.category.c_str(),
                     registration.eventAppid.c_str());
        return false;
    }
    QELLOG_INFO(kRegister, L" register successfull for ppappid=%s eventid=%s category=%s eventappid=%s",
                registration.ppAppid.c_str(), registration.eventid.c_str(), registration.category.c_str(),
                registration.eventAppid.c_str());
    std::lock_guard<std::mutex> lock(m_registrationsMutex);
    m_registrations[RegistrationKey(registration)] = registration;
    return true;
}

// The map decides whether the identity is registered; one it lacks is refused before the database
// is touched. A delivery pass that has already copied the map can still reach the application once
// for its current packet.
bool QelEventDispatcher::Unregister(const QELEvent::Registration& registration) {
    if (!IsInitialised()) {
        QELLOG_ERROR(kUnregister, L"call Init first");
        return false;
    }
    std::size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(m_registrationsMutex);
        removed = m_registrations.erase(RegistrationKey(registration));
    }
    if (removed == 0) {
        QELLOG_ERROR(kUnregister, L" unregister failed for ppappid=%s eventid=%s category=%s  eventappid=%s",
                     registration.ppAppid.c_str(), registration.eventid.c_str(), registration.category.c_str(),
                     registration.eventAppid.c_str());
        return false;
    }
    QELLOG_INFO(kUnregister, L" unregister successfull for ppappid=%s eventid=%s category=%s  eventappid=%s",
                registration.ppAppid.c_str(), registration.eventid.c_str(), registration.category.c_str(),
                registration.eventAppid.c_str());
    return QelEventStore::UnregisterAppFromEvent(registration);
}

// True means stored and signalled, not delivered: delivery happens later on the dispatcher thread,
// and its outcome is not reported back to the caller.
bool QelEventDispatcher::Post(const QELEvent::Packet& packet) {
    if (!IsInitialised()) {
        QELLOG_ERROR(kPost, L"QelEventDispatcher Init not called");
        return false;
    }
    if (!QelEventStore::StoreEvent(packet)) {
        QELLOG_ERROR(kPost, L"Post even failed eventappid=%s eventid=%s category=%s", packet.eventAppid.c_str(),
                     packet.eventid.c_str(), packet.category.c_str());
        return false;
    }
    QELLOG_INFO(kPost, L"Post even successfull eventappid=%s eventid=%s category=%s", packet.eventAppid.c_str(),
                packet.eventid.c_str(), packet.category.c_str());
    // One wakeup may stand for several posts, because a pass reads every pending row and not just
    // the newest.
    Signal(STATE_WAKEUP);
    return true;
}

// All four identity texts must be filled, ppAppid included, although matching does not compare it.
// The token is written only on success and is the sole handle for removal; registering the same
// identity twice gives two tokens and two calls per matching event. The reason for a refusal is
// logged but does not reach GetLastError.
bool QelEventDispatcher::InternalRegister(const QELEvent::InternalListener& listener, std::wstring& token) {
    if (!IsInitialised()) {
        QELLOG_ERROR(kInternalRegister, L"call Init first");
        return false;
    }
    std::wstring error;
    if (!QelEventStore::IsEventIdentityValid(listener, error)) {
        QELLOG_ERROR(kInternalRegister, L"event identity invalid");
        return false;
    }
    std::wstring newToken = stringutils::NewGuidString();
    if (newToken.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        m_listeners[newToken] = listener;
    }
    token = newToken;
    QELLOG_INFO(kInternalRegister, L"InternalRegister called for token %s", token.c_str());
    return true;
}

// False for an empty or unknown token. Delivery works on a copy of the listeners, so a callback
// may still run once after its removal; whatever it uses has to live that long.
bool QelEventDispatcher::InternalUnregister(const std::wstring& token) {
    if (!IsInitialised()) {
        QELLOG_ERROR(kInternalUnregister, L"call Init first");
        return false;
    }
    if (token.empty()) return false;
    QELLOG_INFO(kInternalUnregister, L"InternalUnregister called for token %s", token.c_str());
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    return m_listeners.erase(token) > 0;
}

void QelEventDispatcher::run() {
    while (m_running) {
        if (WaitForSignal({STATE_WAKEUP, STATE_STOP}) == STATE_STOP) {
            QELLOG_INFO(kRun, L"STATE_STOP is signalled.so exiting");
            break;
        }
        QELLOG_INFO(kRun, L"STATE_WAKEUP is signalled");
        // Reset before the read: a Post that comes after the read sets the signal again and brings
        // another pass. Resetting after the read could wipe that signal and leave the new row
        // waiting for some later Post.
        ResetSignal(STATE_WAKEUP);

        // Posting stores before it wakes us and only the rows read here are removed, so an
        // event posted during the pass is found by the next one.
        QelEventStore::EventMap events;
        // An empty result is normal here: if two posts signal separately, the first pass may take
        // both rows and the second finds none. A failed read ends the same way, with nothing
        // removed.
        if (!QelEventStore::GetEvents(events)) {
            QELLOG_INFO(kRun, L"No pending events");
            continue;
        }
        std::vector<std::wstring> processed;
        for (const auto& [rowId, packet] : events) {
            // Events not reached keep their rows. With rows 1, 2 and 3 and a stop noticed before
            // row 3, only 1 and 2 are in the list to remove.
            if (!m_running) break;
            processed.push_back(rowId);
            // The data is the event's own document (an enrollment request carries the client id):
            // its size tells enough.
            QELLOG_INFO(kRun, L"processing packet : eventid:%s category:%s appid:%s data:%d characters",
                        packet.eventid.c_str(), packet.category.c_str(), packet.eventAppid.c_str(),
                        static_cast<int>(packet.eventdata.size()));
            ForwardtoInternalListeners(packet);
            ForwardtoExternalListeners(packet);
            Publish(packet);
        }
        // One delivery pass per event, whatever its deliveries answered.
        QelEventStore::RemoveEventsById(processed);
    }
    QELLOG_INFO(kRun, L"Exiting event disptacher thread");
}

void QelEventDispatcher::ForwardtoInternalListeners(const QELEvent::Packet& packet) {
    std::vector<QELEvent::InternalListener> listeners;
    {
        // Copied under the lock and called without it, so a callback may itself register or
        // unregister a listener without blocking on this non-recursive mutex. A listener added
        // meanwhile is first considered for the next packet.
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        for (const auto& entry : m_listeners) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) {
        if (!m_running) break;
        if (QelEventStore::IsIdentityMatch(listener, packet)) {
            QELLOG_INFO(kInternalListeners, L"match detected");
            if (listener.callback) listener.callback(packet, listener);
        } else {
            QELLOG_TRACK(kInternalListeners, L"match failed");
        }
    }
}

void QelEventDispatcher::ForwardtoExternalListeners(const QELEvent::Packet& packet) {
    std::vector<QELEvent::Registration> registrations;
    {
        std::lock_guard<std::mutex> lock(m_registrationsMutex);
        for (const auto& entry : m_registrations) registrations.push_back(entry.second);
    }
    for (const auto& registration : registrations) {
        if (!m_running) break;
        if (!QelEventStore::IsIdentityMatch(registration, packet)) {
            QELLOG_TRACK(kExternalListeners, L"match failed");
            continue;
        }
        // Opened only after a match, one session per delivery, with the registration's event
        // application as its origin.
        Telemetry::SessionWrap session;
        session.SetOrigin(registration.eventAppid, L"core", L"eventdispatcher", kExternalListeners);
        QELLOG_INFO(kExternalListeners, L"match detected");
        // A refusal is logged and the loop goes on, so one failing application does not keep the
        // event from the others. The event is not offered to it again, since the pass removes the
        // row.
        if (m_routingProc(packet, registration)) {
            session.AddEvent(L"named",
                             stringutils::Format(L"Dispatched Event. Id:%s Category:%s", packet.eventid.c_str(),
                                                 packet.category.c_str()),
                             {});
        } else {
            QELLOG_ERROR(kExternalListeners, L"Processing failed");
        }
    }
}

void QelEventDispatcher::Publish(const QELEvent::Packet& packet) {
    // The exact comparison is enough because StoreEvent lower-cases the category: an event posted
    // as "Internal" is read back as "internal" and stays off the bus.
    if (packet.category == L"internal") return;
    ITvMsgBus* bus = ModuleConfigHolder::Instance().Get().m_pMsgBus;
    if (bus) bus->Publish(packet);
}

}  // namespace Torvan::TVQEL
