/*
 * Stores pending events in tb_qeleventcache and application registrations in tb_qeleventcontext,
 * and decides whether an event fits a registration. An event enters through StoreEvent, comes out
 * of GetEvents keyed by its row id and is deleted by that id after delivery. Functions that touch
 * the database open it anew for each call, so they share no connection or cached state. Identity
 * texts are lower-cased before they are written, looked up or compared, while event data,
 * registration data and passthrough data are kept as given.
 */
#include "runtime/QelEventStore.h"

#include "storage/DbSchema.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "storage/TvQELDatabase.h"
#include "etwlogging/TvQELLogger.h"

#include <cwctype>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kStoreEvent = L"Torvan::TVQEL::QelEventStore::StoreEvent";
constexpr const wchar_t* kGetEvents = L"Torvan::TVQEL::QelEventStore::GetEvents";
constexpr const wchar_t* kRemoveEvents = L"Torvan::TVQEL::QelEventStore::RemoveEventsById";
constexpr const wchar_t* kRegister = L"Torvan::TVQEL::QelEventStore::RegisterAppToEvent";
constexpr const wchar_t* kUnregister = L"Torvan::TVQEL::QelEventStore::UnregisterAppFromEvent";
constexpr const wchar_t* kGetRegistrations = L"Torvan::TVQEL::QelEventStore::GetAppRegistration";
constexpr const wchar_t* kIsValid = L"Torvan::TVQEL::QelEventStore::IsEventIdentityValid";
constexpr const wchar_t* kIsMatch = L"Torvan::TVQEL::QelEventStore::IsIdentityMatch";

constexpr const wchar_t* kInsertEvent =
    L"INSERT INTO \"tb_qeleventcache\" (\"appid\", \"eventid\", \"category\", \"eventdata\", \"version\") "
    L"VALUES (?, ?, ?, ?, ?)";
constexpr const wchar_t* kSelectEvents =
    L"SELECT rowid, \"appid\", \"eventid\", \"category\", \"eventdata\", \"version\" FROM \"tb_qeleventcache\"";
constexpr const wchar_t* kDeleteEvent = L"DELETE FROM \"tb_qeleventcache\" WHERE rowid = ?";
constexpr const wchar_t* kUpdateContext =
    L"UPDATE \"tb_qeleventcontext\" SET \"registrationdata\" = ?, \"passthrudata\" = ? "
    L"WHERE \"appid\" = ? AND \"eventid\" = ? AND \"category\" = ? AND \"eventappid\" = ?";
// The columns are listed in the order in which kUpdateContext binds its parameters, data first and
// identity last, so that one value list serves both statements. Changing the order in one of them
// means changing the other and the list in RegisterAppToEvent.
constexpr const wchar_t* kInsertContext =
    L"INSERT INTO \"tb_qeleventcontext\" (\"registrationdata\", \"passthrudata\", \"appid\", \"eventid\", "
    L"\"category\", \"eventappid\") VALUES (?, ?, ?, ?, ?, ?)";
constexpr const wchar_t* kDeleteContext =
    L"DELETE FROM \"tb_qeleventcontext\" "
    L"WHERE \"appid\" = ? AND \"eventid\" = ? AND \"category\" = ? AND \"eventappid\" = ?";
constexpr const wchar_t* kSelectContexts =
    L"SELECT \"appid\", \"eventid\", \"category\", \"eventappid\", \"registrationdata\", \"passthrudata\" "
    L"FROM \"tb_qeleventcontext\"";
constexpr const wchar_t* kFillEventAppIds =
    L"UPDATE \"tb_qeleventcontext\" SET \"eventappid\" = \"appid\" "
    L"WHERE \"eventappid\" IS NULL OR \"eventappid\" = ''";

// Accepts packets and registrations as well and keeps only their four identity texts. The braces
// fill the fields by position, so this order has to follow the declaration of Identity.
QELEvent::Identity Lowered(const QELEvent::Identity& identity) {
    return {ToLower(identity.ppAppid), ToLower(identity.eventid), ToLower(identity.category),
            ToLower(identity.eventAppid)};
}

// The store pattern's open: the table's file, read-write, repaired when damaged, checked.
bool OpenFor(CTvQELDatabase& db, const wchar_t* table) {
    return db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true);
}

// Digits only: an empty text, a sign or a space makes it false, so "-5" does not count as decimal.
bool IsDecimal(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9') return false;
    return true;
}

}  // namespace

// Orders row ids by value without converting them, so no length of digits can overflow. Plain text
// order would put "10" before "9"; here the shorter number comes first, which keeps events in row
// id order. Texts that are not decimal sort after all numbers, by plain text comparison.
bool RowIdOrder::operator()(const std::wstring& a, const std::wstring& b) const {
    const bool aNumber = IsDecimal(a), bNumber = IsDecimal(b);
    if (aNumber != bNumber) return aNumber;
    if (!aNumber) return a < b;
    // For a text of zeros only, the search returns npos and std::min turns it into the size,
    // leaving zero significant digits: "000" ranks as 0, below "1".
    const std::size_t aStart = std::min(a.find_first_not_of(L'0'), a.size());
    const std::size_t bStart = std::min(b.find_first_not_of(L'0'), b.size());
    const std::size_t aDigits = a.size() - aStart, bDigits = b.size() - bStart;
    // Without leading zeros, more digits mean a larger number: "9" has one, "10" has two. Only
    // equal lengths need the digit comparison below, where text order and numeric order agree.
    if (aDigits != bDigits) return aDigits < bDigits;
    const int order = a.compare(aStart, aDigits, b, bStart, bDigits);
    return order != 0 ? order < 0 : a < b;  // "07" and "7" stay two keys
}

bool QelEventStore::StoreEvent(const QELEvent::Packet& packet) {
    QELLOG_TRACK(kStoreEvent, L"storing the event");
    if (packet.eventid.empty() || packet.category.empty()) return false;
    // The sender may leave ppAppid empty, but if given it must equal eventAppid. This compares the
    // texts before lower-casing, so "App1" and "app1" are refused as different.
    if (!packet.ppAppid.empty() && packet.ppAppid != packet.eventAppid) {
        QELLOG_ERROR(kStoreEvent, L"packet eventappid=%s not matching with ppAppid=%s", packet.eventAppid.c_str(),
                     packet.ppAppid.c_str());
        return false;
    }
    const QELEvent::Identity id = Lowered(packet);
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCACHE)) return false;
    // The "appid" column of this table takes the event's application id; ppAppid is not stored.
    return db.ExecuteBound(kInsertEvent, {id.eventAppid, id.eventid, id.category, packet.eventdata, packet.version});
}

// True only when at least one row was read; an empty table, a failed open and a failed prepare all
// give false. Rows are added to the map without clearing it first, so the caller passes an empty
// one.
bool QelEventStore::GetEvents(EventMap& events) {
    QELLOG_TRACK(kGetEvents, L"getting all contexts");
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCACHE)) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(kSelectEvents)) return false;
    bool read = false;
    while (statement.Step()) {
        std::int64_t rowId = 0;
        statement.GetInt64(0, rowId);
        QELEvent::Packet packet;
        statement.GetText(1, packet.eventAppid);
        statement.GetText(2, packet.eventid);
        statement.GetText(3, packet.category);
        statement.GetText(4, packet.eventdata);
        statement.GetText(5, packet.version);
        // The table holds a single application id, so both fields get it, which agrees with the
        // equality StoreEvent demands.
        packet.ppAppid = packet.eventAppid;
        events[std::to_wstring(rowId)] = std::move(packet);
        read = true;
    }
    return read;
}

// True only when every id deleted a row. An id that fails or is already gone does not stop the
// loop, and the other deletions are still committed. An empty list returns false without opening
// the database.
bool QelEventStore::RemoveEventsById(const std::vector<std::wstring>& ids) {
    QELLOG_TRACK(kRemoveEvents, L"removing the event");
    if (ids.empty()) return false;
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCACHE)) return false;
    // One commit for the pass instead of one per row: the posting threads wait for this file's
    // lock meanwhile.
    CTvDbTransaction transaction(db);
    bool all = true;
    for (const std::wstring& id : ids) {
        int changes = 0;
        if (!db.ExecuteBound(kDeleteEvent, {id}, &changes) || changes == 0) all = false;
    }
    if (transaction.IsActive() && !transaction.Commit()) return false;
    return all;
}

bool QelEventStore::RegisterAppToEvent(const QELEvent::Registration& registration, std::wstring& error) {
    QELLOG_INFO(kRegister, L"storing the context");
    if (!IsEventIdentityValid(registration, error)) return false;
    const QELEvent::Identity id = Lowered(registration);
    // Data first, identity last, as both statements bind them. Only the identity is lower-cased.
    const std::vector<std::wstring> values = {registration.registrationdata, registration.passthrudata, id.ppAppid,
                                              id.eventid, id.category, id.eventAppid};
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCONTEXT)) {
        error = db.GetLastErrorText();
        return false;
    }
    // Update and insert are one record: another writer must not slip in between and add a
    // second row for the same identity.
    CTvDbTransaction transaction(db);
    // Without an active transaction there is nothing left to commit, so the write counts as done.
    // The error text is filled only when a commit was tried and failed.
    const auto commit = [&] {
        if (!transaction.IsActive() || transaction.Commit()) return true;  // without one, each write stood alone
        error = db.GetLastErrorText();
        return false;
    };
    if (!db.UpdateOrInsert(kUpdateContext, kInsertContext, values)) {
        error = db.GetLastErrorText();
        return false;
    }
    return commit();
}

// The delete needs all four texts to match, so an incomplete identity is refused up front. False
// also when no row matched, which the change count shows, since a delete that finds nothing is no
// SQL error.
bool QelEventStore::UnregisterAppFromEvent(const QELEvent::Identity& identity) {
    QELLOG_INFO(kUnregister, L"removing the context");
    std::wstring error;
    if (!IsEventIdentityValid(identity, error)) return false;
    const QELEvent::Identity id = Lowered(identity);
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCONTEXT)) return false;
    int changes = 0;
    return db.ExecuteBound(kDeleteContext, {id.ppAppid, id.eventid, id.category, id.eventAppid}, &changes) &&
           changes > 0;
}

// False for an empty table as well as for a failed open or prepare. Rows are appended to what the
// vector already holds.
bool QelEventStore::GetAppRegistration(std::vector<QELEvent::Registration>& registrations) {
    QELLOG_INFO(kGetRegistrations, L"getting all contexts");
    CTvQELDatabase db;
    if (!OpenFor(db, Constants::TB_QELEVENTCONTEXT)) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(kSelectContexts)) return false;
    bool read = false;
    while (statement.Step()) {
        QELEvent::Registration registration;
        statement.GetText(0, registration.ppAppid);
        statement.GetText(1, registration.eventid);
        statement.GetText(2, registration.category);
        statement.GetText(3, registration.eventAppid);
        statement.GetText(4, registration.registrationdata);
        statement.GetText(5, registration.passthrudata);
        // The same rule as FillEmptyEventAppIds, applied again because the result of that update
        // is not checked: an application registered without an event application id listens to its
        // own events.
        if (registration.eventAppid.empty()) registration.eventAppid = registration.ppAppid;
        registrations.push_back(std::move(registration));
        read = true;
    }
    return read;
}

// Identity checks refuse an empty eventAppid, and the update and delete statements compare the
// column for equality, so a row with NULL or empty text there could not be replaced or
// unregistered until this fills it.
void QelEventStore::FillEmptyEventAppIds() {
    CTvQELDatabase db;
    if (OpenFor(db, Constants::TB_QELEVENTCONTEXT)) db.Execute(kFillEventAppIds);
}

// Leaves the error untouched when the identity is complete. Otherwise it names the empty fields:
// with category and eventid missing, the text becomes "category id :empty". Only a missing ppAppid
// overwrites earlier text, so callers pass in an empty string.
bool QelEventStore::IsEventIdentityValid(const QELEvent::Identity& identity, std::wstring& error) {
    if (!identity.ppAppid.empty() && !identity.eventid.empty() && !identity.category.empty() &&
        !identity.eventAppid.empty())
        return true;
    if (identity.ppAppid.empty()) error = L"ppAppid ";
    if (identity.category.empty()) error += L"category ";
    if (identity.eventid.empty()) error += L"id ";
    if (identity.eventAppid.empty()) error += L"eventAppid ";
    QELLOG_ERROR(kIsValid, L"identity is not valid ppappid=%s category=%s id=%s eventappid=%s",
                 identity.ppAppid.c_str(), identity.category.c_str(), identity.eventid.c_str(),
                 identity.eventAppid.c_str());
    error += L":empty";
    return false;
}

// The arguments are not interchangeable, because only an empty event application id on the packet
// side acts as a wildcard. ppAppid is not compared: it says who registered, not which events are
// wanted.
bool QelEventStore::IsIdentityMatch(const QELEvent::Identity& registered, const QELEvent::Identity& packet) {
    const QELEvent::Identity r = Lowered(registered), p = Lowered(packet);
    if (r.eventid != p.eventid) {
        QELLOG_TRACK(kIsMatch, L"event id mismatch registered:%s packet:%s", r.eventid.c_str(), p.eventid.c_str());
        return false;
    }
    if (r.category != p.category) {
        QELLOG_TRACK(kIsMatch, L"category mismatch registered:%s packet:%s", r.category.c_str(), p.category.c_str());
        return false;
    }
    // A packet that names no application fits every registration for its event id and category.
    // One from "app2" fits only those registered with eventAppid "app2", in any case.
    if (p.eventAppid.empty()) return true;
    if (r.eventAppid != p.eventAppid) {
        QELLOG_TRACK(kIsMatch, L"eventappid mismatch registered::%s packet:%s", r.eventAppid.c_str(),
                     p.eventAppid.c_str());
        return false;
    }
    return true;
}

}  // namespace Torvan::TVQEL
