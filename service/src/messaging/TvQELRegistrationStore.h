// The registrations of client applications for server commands (tb_appregistration in pp.db).
// The table has no key; a row identical in application, event, library and method is never
// stored twice. None of the operations logs: callers report what failed.
#pragma once

#include "messaging/TvQELRegistrationRequest.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

class CTvDatabase;

class CTvQELRegistrationStore {
public:
    static constexpr const wchar_t* kDefaultMethodName = L"QELEventCallback";

    // True when the row exists already or was inserted.
    static bool Store(const CTvQELRegistrationRequest& request);
    // True only when at least one row was deleted.
    static bool DeleteApp(const std::wstring& appId);
    // The application's timed registrations that have run out by `now` (seconds since 1970); true
    // only when at least one was deleted.
    static bool DeleteExpired(const std::wstring& appId, std::int64_t now);
    // The application's registrations stamped `registered` get `settled` as their time instead.
    static bool MoveRegisteredTime(const std::wstring& appId, std::int64_t registered, std::int64_t settled);
    static std::vector<std::wstring> GetAppIds();
    // One entry per (appid, timeout, registeredtime) of the timed registrations.
    static std::vector<CTvQELRegistrationRequest> GetTimedRegistrations();
    static std::int64_t GetTimedRegistrationCount();
    // (library path, method name) of every registration for the command type, in row order.
    static std::vector<std::pair<std::wstring, std::wstring>> GetCallbacksForEvent(const std::wstring& eventId);
    // The same; false when the registrations could not be read (none is not the same as unknown).
    static bool GetCallbacksForEvent(const std::wstring& eventId,
                                     std::vector<std::pair<std::wstring, std::wstring>>& callbacks);

private:
    static bool Exists(CTvDatabase& db, const std::wstring& appId, const std::wstring& eventId,
                       const std::wstring& libPath, const std::wstring& methodName);
};

}  // namespace Torvan::TVQEL
