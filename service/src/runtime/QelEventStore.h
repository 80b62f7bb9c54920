// The event dispatcher's persistence: posted events wait in tb_qeleventcache until they have been
// delivered, and applications' registrations live in tb_qeleventcontext across restarts. Also
// the two identity checks the dispatcher applies. No state: every operation opens its table's
// database file, does its work and closes it.
#pragma once

#include "base/QELEvent.h"

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

// Orders row-id texts by their number, which is the order the events were stored in ("9"
// before "10"); texts that are not plain decimals come last, by text.
struct RowIdOrder {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class QelEventStore {
public:
    using EventMap = std::map<std::wstring, QELEvent::Packet, RowIdOrder>;

    // Refuses a packet without event id or category, or whose ppAppid is set and differs from
    // its eventAppid. The identity texts are stored lower-cased.
    static bool StoreEvent(const QELEvent::Packet& packet);
    // Every stored event under its row id; false when there is none.
    static bool GetEvents(EventMap& events);
    // True only when every listed row was there and is gone; the others are deleted regardless.
    static bool RemoveEventsById(const std::vector<std::wstring>& ids);
    // Writes or replaces the registration of the (lower-cased) identity; on failure `error`
    // holds the reason.
    static bool RegisterAppToEvent(const QELEvent::Registration& registration, std::wstring& error);
    // True when a stored registration was deleted.
    static bool UnregisterAppFromEvent(const QELEvent::Identity& identity);
    // Every stored registration; a row without event application counts for its own appid.
    static bool GetAppRegistration(std::vector<QELEvent::Registration>& registrations);
    // Gives rows written without event application their own appid as one.
    static void FillEmptyEventAppIds();

    // All four texts set; otherwise `error` names the empty ones.
    static bool IsEventIdentityValid(const QELEvent::Identity& identity, std::wstring& error);
    // Event id and category equal without regard to case, and the packet's event application
    // empty or equal; ppAppid takes no part.
    static bool IsIdentityMatch(const QELEvent::Identity& registered, const QELEvent::Identity& packet);
};

}  // namespace Torvan::TVQEL
