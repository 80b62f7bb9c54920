/*
 * Stores cloud data in tb_cdcstore, one row per application and service. Rows are written under a
 * key that contains the length of the app id, while Load and Delete also know the older key
 * without it. Load, Save and Delete open the database themselves and take no row lock. A caller
 * that loads, changes and saves an entry must hold the Guard from LockEntry over all three steps,
 * or a concurrent change can be lost.
 */
#include "cdc/CdcStore.h"

#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kTable = L"tb_cdcstore";

bool Open(CTvQELDatabase& db) { return db.OpenV2(GetDatabaseForTable(kTable), false, true, L"", false, true); }

bool ReadRow(CTvQELDatabase& db, const std::wstring& key, CdcStoreEntry& entry) {
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT svc_data, action, init_params, ttl, refresh_interval, protected FROM "
                                L"tb_cdcstore WHERE app_id_svc_name=?;",
                                {key}) ||
        !statement.Step())
        return false;
    statement.GetText(0, entry.svcData);
    statement.GetText(1, entry.action);
    statement.GetText(2, entry.initParams);
    std::int64_t ttl = 0;
    // A column that gives no number leaves the field as the caller passed it in; the same goes for
    // the interval below.
    if (statement.GetInt64(3, ttl)) entry.ttl = ttl;
    int interval = 0;
    if (statement.GetInt(4, interval)) entry.refreshInterval = interval;
    std::wstring isProtected;
    statement.GetText(5, isProtected);
    // Exactly the text that Save writes for a protected entry; anything else reads as not
    // protected.
    entry.isProtected = isProtected == L"true";
    return true;
}

}  // namespace

// A leading control character keeps the new keys apart from every key of the older form.
std::wstring CdcStore::Key(const std::wstring& appId, const std::wstring& serviceName) {
    // The length marks where the app id ends. "ab" with "c" and "a" with "bc" both run together to
    // "abc", but here they become "2:abc" and "1:abc" after the control character.
    return L"\x1F" + std::to_wstring(appId.size()) + L":" + appId + serviceName;
}

std::wstring CdcStore::LegacyKey(const std::wstring& appId, const std::wstring& serviceName) {
    return appId + serviceName;
}

CdcEntryLocks::Guard CdcStore::LockEntry(const std::wstring& appId, const std::wstring& serviceName) {
    // One set of locks for the whole process, because callers exclude each other only when they
    // share it. Keep the returned Guard in a named variable: a discarded one releases the lock at
    // once.
    static CdcEntryLocks locks;
    return locks.Lock(Key(appId, serviceName));
}

bool CdcStore::Load(CdcStoreEntry& entry, const std::wstring& appId, const std::wstring& serviceName) {
    entry.appId = appId;
    entry.serviceName = serviceName;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // The new key is tried first, so a row written by Save hides an older one, which itself stays
    // in the table until Delete. The names in the entry are set even when no row is found.
    return ReadRow(db, Key(appId, serviceName), entry) || ReadRow(db, LegacyKey(appId, serviceName), entry);
}

bool CdcStore::Save(const CdcStoreEntry& entry, const std::wstring& appId, const std::wstring& serviceName) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // REPLACE swaps the whole row, so every field of the entry must be filled, including those the
    // caller did not mean to change.
    return db.ExecuteBound(L"INSERT OR REPLACE INTO tb_cdcstore(app_id_svc_name, svc_data, action, init_params, ttl, "
                           L"refresh_interval, protected) VALUES(?,?,?,?,?,?,?);",
                           {Key(appId, serviceName), entry.svcData, entry.action, entry.initParams,
                            std::to_wstring(entry.ttl), std::to_wstring(entry.refreshInterval),
                            entry.isProtected ? L"true" : L"false"});
}

// True means that the statement ran; it is also true when neither key had a row.
bool CdcStore::Delete(const std::wstring& appId, const std::wstring& serviceName) {
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // An older row under the run-together key would otherwise show through again.
    return db.ExecuteBound(L"DELETE from tb_cdcstore WHERE app_id_svc_name=? OR app_id_svc_name=?;",
                           {Key(appId, serviceName), LegacyKey(appId, serviceName)});
}

}  // namespace Torvan::TVQEL
