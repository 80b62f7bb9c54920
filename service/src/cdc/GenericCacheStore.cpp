/*
 * Reads and writes the cache rows, opening the database anew in each operation so that no handle
 * is kept between calls. All row access goes through Key, which folds the service name's case.
 * Load, Save and Delete take no entry lock themselves: a caller that changes a row holds LockEntry
 * from before its Load until after its Save, as SettleExpiry does.
 */
#include "cdc/GenericCacheStore.h"

#include "base/JsonUtils.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "cdc/CdcJson.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <windows.h>


namespace Torvan::TVQEL {

namespace {

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(L"tb_genericcachestore"), false, true, L"", false, true);
}

CdcEntryLocks& EntryLocks() {
    // One lock table serves the whole process; C++ makes the first-use construction of a local
    // static thread-safe.
    static CdcEntryLocks locks;
    return locks;
}

}  // namespace

std::wstring GenericCacheStore::UpperInvariant(const std::wstring& text) {
    // LCMapStringEx rejects a source length of zero, so empty text returns early.
    if (text.empty()) return text;
    std::wstring upper(text.size(), L'\0');
    const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(),
                                      static_cast<int>(text.size()), upper.data(), static_cast<int>(upper.size()),
                                      nullptr, nullptr, 0);
    // A failed or short mapping falls back to raising only a to z, so a key can still be formed.
    if (written != static_cast<int>(text.size())) {
        upper = text;
        for (wchar_t& c : upper)
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return upper;
}

std::wstring GenericCacheStore::Key(const std::wstring& appId, const std::wstring& service) {
    // For example, application A1 and service Weather give A1#WEATHER.
    return appId + L"#" + UpperInvariant(service);
}

std::wstring GenericCacheStore::StoredInitParams(const std::wstring& text) {
    std::wstring stored = text;
    jsonutils::RemoveMembers(stored, {L"del_cache_data"});
    return stored;
}

bool GenericCacheStore::SameInitParams(const std::wstring& stored, const std::wstring& text) {
    // Only the incoming text is stripped, since a stored one is expected to have been through
    // StoredInitParams already.
    return stringutils::EqualsNoCase(stored, StoredInitParams(text));
}

CdcEntryLocks::Guard GenericCacheStore::LockEntry(const std::wstring& appId, const std::wstring& service) {
    return EntryLocks().Lock(Key(appId, service));
}

std::size_t GenericCacheStore::LockedEntries() { return EntryLocks().Size(); }

std::int64_t GenericCacheEntry::ExpiresAt(std::int64_t now) const {
    const std::int64_t lifetime = CdcJson::LeadingInt64(dataExpiryInterval);
    // Without a usable lifetime the stored expiry stands. The check also keeps the base below from
    // going negative.
    if (lifetime <= 0 || lifetime > ttl) return ttl;
    // With ttl 5000 and lifetime 1000 the base is 4000: at now 4500 the expiry stays 5000, at now
    // 3000 it becomes 4000.
    return TvClock::ExpiryFrom(ttl - lifetime, ttl, now);
}

void GenericCacheStore::SettleExpiry(const std::wstring& appId, const std::wstring& service, std::int64_t now) {
    auto lock = LockEntry(appId, service);
    GenericCacheEntry entry;
    if (!Load(appId, service, entry)) return;
    const std::int64_t expiry = entry.ExpiresAt(now);
    // After one settling the base equals that now, so later looks find nothing to change and skip
    // the write.
    if (expiry == entry.ttl) return;
    entry.ttl = expiry;
    Save(entry, appId, service);
}

bool GenericCacheStore::Load(const std::wstring& appId, const std::wstring& service, GenericCacheEntry& entry) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT svc_type, init_params, svc_data, ttl, data_expiry_interval FROM "
                                L"tb_genericcachestore WHERE app_id_svc_name=?;",
                                {Key(appId, service)}) ||
        !statement.Step())
        return false;
    // The entry gets the caller's spelling of the service, not the upper-cased one in the key.
    // When no row is found, the entry is left untouched.
    entry.appId = appId;
    entry.service = service;
    statement.GetText(0, entry.svcType);
    statement.GetText(1, entry.initParams);
    statement.GetText(2, entry.svcData);
    std::int64_t ttl = 0;
    if (statement.GetInt64(3, ttl)) entry.ttl = ttl;
    statement.GetText(4, entry.dataExpiryInterval);
    return true;
}

bool GenericCacheStore::Save(const GenericCacheEntry& entry, const std::wstring& appId, const std::wstring& service) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // The row is chosen by the two arguments; the entry's own appId and service are not consulted.
    return db.ExecuteBound(L"INSERT OR REPLACE INTO tb_genericcachestore(app_id_svc_name, svc_type, init_params, "
                           L"svc_data, ttl, data_expiry_interval) VALUES(?,?,?,?,?,?);",
                           {Key(appId, service), entry.svcType, entry.initParams, entry.svcData,
                            std::to_wstring(entry.ttl), entry.dataExpiryInterval});
}

bool GenericCacheStore::Delete(const std::wstring& appId, const std::wstring& service) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    return db.ExecuteBound(L"DELETE from tb_genericcachestore WHERE app_id_svc_name=?;", {Key(appId, service)});
}

bool GenericCacheStore::ListKeys(std::vector<std::wstring>& keys) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"select app_id_svc_name from tb_genericcachestore")) return false;
    while (statement.Step()) {
        std::wstring key;
        statement.GetText(0, key);
        // Keys are appended; what the vector held before stays.
        keys.push_back(std::move(key));
    }
    return true;
}

}  // namespace Torvan::TVQEL
