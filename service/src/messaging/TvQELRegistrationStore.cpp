/*
 * Stores, expires and looks up application registrations in tb_appregistration. Each public
 * operation opens its own database object, so calls share no state in memory. Values are bound as
 * text, which is why the time arithmetic casts them to integers first. For expiry, a caller reads
 * the timed rows, may correct their stamps with MoveRegisteredTime, and removes those that ran out
 * with DeleteExpired; for delivery, GetCallbacksForEvent gives the libraries and methods to call.
 */
#include "messaging/TvQELRegistrationStore.h"

#include "base/QELConstants.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"


namespace Torvan::TVQEL {

namespace {

// A time-out of 0 or an empty one marks a registration that does not expire. The expiry delete,
// the listing and the count share this condition so that they agree on which rows are timed.
constexpr const wchar_t kTimed[] = L"timeout <> '0' and timeout <> ''";

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_APPREGISTRATION), false, true, L"", false, true);
}

}  // namespace

// The time-out is not compared: the same application, event and library with another method is a
// separate registration, but with another time-out it is not.
bool CTvQELRegistrationStore::Exists(CTvDatabase& db, const std::wstring& appId, const std::wstring& eventId,
                                     const std::wstring& libPath, const std::wstring& methodName) {
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(
            L"SELECT COUNT(*) FROM tb_appregistration WHERE appid=? AND eventid=? AND libpath=? AND methodname=?",
            {appId, eventId, libPath, methodName}) ||
        !statement.Step())
        return false;
    int count = 0;
    return statement.GetInt(0, count) && count > 0;
}

bool CTvQELRegistrationStore::Store(const CTvQELRegistrationRequest& request) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // The default is filled in before both the check and the insert, so a request without a method
    // and one naming QELEventCallback count as the same registration.
    const std::wstring method = request.methodname.empty() ? kDefaultMethodName : request.methodname;
    // A match leaves the row untouched, so the time-out and registered time of the first
    // registration stay in force.
    if (Exists(db, request.appid, request.eventid, request.libpath, method)) return true;
    return db.ExecuteBound(
        L"INSERT INTO tb_appregistration(appid,eventid,libpath,methodname,timeout,registeredtime) VALUES(?,?,?,?,?,?)",
        {request.appid, request.eventid, request.libpath, method,
         std::to_wstring(static_cast<std::uint32_t>(request.timeout)),
         std::to_wstring(static_cast<long long>(TvClock::Now()))});
}

bool CTvQELRegistrationStore::DeleteApp(const std::wstring& appId) {
    CTvQELDatabase db;
    int changes = 0;
    // The delete itself succeeds when no row matches, so the row count decides the result.
    return Open(db) && db.ExecuteBound(L"DELETE FROM tb_appregistration WHERE appid=?", {appId}, &changes) &&
           changes > 0;
}

// A row registered at 1000 with a time-out of 600 goes once `now` reaches 1600, not at 1599. The
// kTimed condition is essential: without it a time-out of 0 would count as run out immediately,
// since 0 + 1000 is below 1600.
bool CTvQELRegistrationStore::DeleteExpired(const std::wstring& appId, std::int64_t now) {
    CTvQELDatabase db;
    int changes = 0;
    return Open(db) &&
           db.ExecuteBound(std::wstring(L"DELETE FROM tb_appregistration WHERE appid=? AND ") + kTimed +
                               L" AND CAST(timeout AS INTEGER) + CAST(registeredtime AS INTEGER) <= CAST(? AS INTEGER)",
                           {appId, std::to_wstring(static_cast<long long>(now))}, &changes) &&
           changes > 0;
}

// Matching on the old stamp leaves the application's other registrations alone. All rows with that
// stamp move together, whatever their time-out, so a repeated call for the same stamp finds
// nothing left to change.
bool CTvQELRegistrationStore::MoveRegisteredTime(const std::wstring& appId, std::int64_t registered,
                                                 std::int64_t settled) {
    CTvQELDatabase db;
    return Open(db) &&
           db.ExecuteBound(L"UPDATE tb_appregistration SET registeredtime=? WHERE appid=? AND "
                           L"CAST(registeredtime AS INTEGER) = CAST(? AS INTEGER)",
                           {std::to_wstring(static_cast<long long>(settled)), appId,
                            std::to_wstring(static_cast<long long>(registered))});
}

std::vector<std::wstring> CTvQELRegistrationStore::GetAppIds() {
    std::vector<std::wstring> ids;
    CTvQELDatabase db;
    if (!Open(db)) return ids;
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"SELECT DISTINCT appid from tb_appregistration")) return ids;
    while (statement.Step()) {
        std::wstring id;
        statement.GetText(0, id);
        ids.push_back(std::move(id));
    }
    return ids;
}

// Registrations that differ only in event, library or method collapse into one entry, as expiry
// depends on the three selected columns alone; the other fields of each entry stay empty.
std::vector<CTvQELRegistrationRequest> CTvQELRegistrationStore::GetTimedRegistrations() {
    std::vector<CTvQELRegistrationRequest> rows;
    CTvQELDatabase db;
    if (!Open(db)) return rows;
    CTvDbStatement statement(db);
    if (!statement.Prepare(std::wstring(L"SELECT DISTINCT appid, timeout, registeredtime from tb_appregistration where ") +
                           kTimed))
        return rows;
    while (statement.Step()) {
        CTvQELRegistrationRequest row;
        int timeout = 0;
        statement.GetText(0, row.appid);
        statement.GetInt(1, timeout);
        statement.GetInt64(2, row.registeredtime);
        row.timeout = timeout;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::int64_t CTvQELRegistrationStore::GetTimedRegistrationCount() {
    CTvQELDatabase db;
    if (!Open(db)) return 0;
    CTvDbStatement statement(db);
    if (!statement.Prepare(std::wstring(L"SELECT count(*) from tb_appregistration where ") + kTimed) ||
        !statement.Step())
        return 0;
    std::int64_t count = 0;
    return statement.GetInt64(0, count) ? count : 0;
}

// For callers that need not tell an empty result from a failed read.
std::vector<std::pair<std::wstring, std::wstring>> CTvQELRegistrationStore::GetCallbacksForEvent(
    const std::wstring& eventId) {
    std::vector<std::pair<std::wstring, std::wstring>> callbacks;
    GetCallbacksForEvent(eventId, callbacks);
    return callbacks;
}

bool CTvQELRegistrationStore::GetCallbacksForEvent(const std::wstring& eventId,
                                                   std::vector<std::pair<std::wstring, std::wstring>>& callbacks) {
    callbacks.clear();
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT libPath, methodname FROM tb_appregistration WHERE eventid = ?", {eventId}))
        return false;
    while (statement.Step()) {
        std::wstring path, method;
        statement.GetText(0, path);
        statement.GetText(1, method);
        callbacks.emplace_back(std::move(path), std::move(method));
    }
    // Step returns false both at the end of the rows and on an error, so only ReachedEnd shows
    // that the list is complete.
    if (statement.ReachedEnd()) return true;
    QELLOG_ERROR(L"Torvan::TVQEL::CTvQELRegistrationStore::GetCallbacksForEvent",
                 L"the registrations for %s could not be read: %d", eventId.c_str(), statement.LastResult());
    // Rows read before the error are dropped, so a caller does not take a partial list for the
    // full set of callbacks.
    callbacks.clear();
    return false;
}

}  // namespace Torvan::TVQEL
