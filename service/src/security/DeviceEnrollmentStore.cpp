/*
 * Persists the device's identity, its nonce pairs and the callback registrations, each in its own
 * table. The identity goes through a row cache shared by Load and Save: Load asks the cache before
 * the database and fills it from what it reads, while Save writes the database first and then the
 * cache. The nonce and callback functions have no cache and go to the database on each call. Every
 * operation opens its own connection, and a failed open is reported as false unless the function
 * says otherwise.
 */
#include "security/DeviceEnrollmentStore.h"

#include "storage/DbSchema.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "storage/TvDatabase.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <ctime>

namespace Torvan::TVQEL {

namespace {

bool Open(CTvQELDatabase& database, const wchar_t* table, bool readOnly = false) {
    return database.OpenV2(GetDatabaseForTable(table), readOnly, true, L"", false, true);
}

}  // namespace

void DeviceInfo::Clear() {
    deviceid.clear();
    tempid.clear();
    ttl.clear();
    lastEnrollmentTime.clear();
    enrollstatus.clear();
}

// The cache gives one of three answers: known absent ends here without opening the database,
// unknown leads to a read whose outcome is cached, and otherwise the row is already filled in.
// Since the record is cleared first, a false return leaves no old identity behind.
bool DeviceInfo::Load() {
    Clear();
    CTvDbRowCache& cache = CTvDbRowCache::DeviceInfoCache();
    CTvDbRowCache::Row row;
    const CTvDbRowCache::Answer cached = cache.Lookup(Constants::TB_DEVICEINFO, kDeviceInfoRowKey, row);
    if (cached == CTvDbRowCache::Answer::kAbsent) return false;
    if (cached == CTvDbRowCache::Answer::kUnknown) {
        CTvQELDatabase database;
        if (!Open(database, Constants::TB_DEVICEINFO)) return false;
        CTvDbStatement statement(database);
        if (!statement.Prepare(L"SELECT deviceid,tempid,ttl,lastEnrollmentTime,enrollstatus FROM tb_deviceinfo"))
            return false;
        if (!statement.Step()) {
            // Only a table read to its end says there is no row; a failed read says nothing.
            if (statement.ReachedEnd()) cache.MarkAbsent(Constants::TB_DEVICEINFO, kDeviceInfoRowKey);
            return false;
        }
        const int columns = statement.GetColumnCount();
        for (int i = 0; i < columns; ++i) {
            std::wstring value;
            statement.GetText(i, value);
            row.push_back(value);
        }
        cache.Set(Constants::TB_DEVICEINFO, kDeviceInfoRowKey, row);
    }
    // This order must match the SELECT above and the row built in Save, because cached rows carry
    // no column names. The double bound lets a shorter row leave the remaining fields empty.
    std::wstring* fields[] = {&deviceid, &tempid, &ttl, &lastEnrollmentTime, &enrollstatus};
    for (std::size_t i = 0; i < 5 && i < row.size(); ++i) *fields[i] = row[i];
    return true;
}

bool DeviceInfo::Save() {
    if (deviceid.empty()) return false;
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICEINFO)) return false;
    // One transaction: a failed insert must not leave the device without its identity.
    CTvDbTransaction transaction(database);
    if (!transaction.IsActive()) return false;
    // The table holds one identity, so the old row goes whatever its device id. Until the commit
    // below, each early return abandons this delete together with the insert.
    if (!database.ExecuteBound(L"DELETE FROM tb_deviceinfo", {})) return false;
    const std::vector<std::wstring> row = {deviceid, tempid, ttl, lastEnrollmentTime, enrollstatus};
    if (!database.ExecuteBound(
            L"INSERT INTO tb_deviceinfo(deviceid,tempid,ttl,lastEnrollmentTime,enrollstatus) VALUES(?,?,?,?,?)", row))
        return false;
    if (!transaction.Commit()) return false;
    // Set only after the commit; caching earlier would let Load return an identity that a failed
    // write never stored.
    CTvDbRowCache::DeviceInfoCache().Set(Constants::TB_DEVICEINFO, kDeviceInfoRowKey, row);
    return true;
}

// Any text other than the two tested, including an empty one, counts as enrolled, so a cleared
// record reports kEnrollEnrolled.
EnrollStatus DeviceInfo::GetEnrollStatus() const {
    if (stringutils::EqualsNoCase(enrollstatus, L"offline")) return kEnrollOffline;
    if (stringutils::EqualsNoCase(enrollstatus, L"registered")) return kEnrollRegistered;
    return kEnrollEnrolled;
}

void DeviceInfo::SetEnrollStatus(int status) {
    switch (status) {
    case kEnrollOffline:
        enrollstatus = L"offline";
        break;
    case kEnrollRegistered:
        enrollstatus = L"registered";
        break;
    case kEnrollEnrolled:
        enrollstatus = L"enrolled";
        break;
    default:
        break;
    }
}

std::int64_t DeviceInfo::GetTtl() const { return WStringToInt64(ttl); }

std::int64_t DeviceInfo::GetLastEnrollmentTime() const { return WStringToInt64(lastEnrollmentTime); }

// The comparison is strict: a ttl of "1000" is still valid at second 1000 and expired at 1001. An
// empty ttl reads as -1 and therefore lies in the past.
bool DeviceInfo::IsExpired() const { return GetTtl() < static_cast<std::int64_t>(std::time(nullptr)); }

namespace DeviceNonceStore {

bool Add(const std::wstring& tempid1, const std::wstring& tempid2) {
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICENONCEINFO)) return false;
    return database.ExecuteBound(L"INSERT INTO tb_devicenonceinfo(tempid1, tempid2) VALUES(?,?)", {tempid1, tempid2});
}

// Read appends, so a match shows as growth and not as a non-empty list: with two entries passed in
// and no match, the size stays 2 and the result is false.
bool GetByTempId(const std::wstring& tempid1, std::vector<std::wstring>& tempids) {
    const std::size_t before = tempids.size();
    return Read(tempid1, tempids) && tempids.size() > before;
}

bool Read(const std::wstring& tempid1, std::vector<std::wstring>& tempids) {
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICENONCEINFO)) return false;
    CTvDbStatement statement(database);
    if (!statement.PrepareBound(L"SELECT tempid2 FROM tb_devicenonceinfo where tempid1=?", {tempid1})) return false;
    while (statement.Step()) {
        std::wstring value;
        statement.GetText(0, value);
        tempids.push_back(value);
    }
    // Tells a finished list from a read that broke off. On false, values found before the failure
    // remain in the caller's vector.
    return statement.ReachedEnd();
}

bool DeleteAll() {
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICENONCEINFO)) return false;
    return database.ExecuteBound(L"DELETE from tb_devicenonceinfo", {});
}

}  // namespace DeviceNonceStore

namespace DeviceCallbackStore {

bool Store(const std::wstring& appId, const std::wstring& libraryPath) {
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICECALLBACK)) return false;
    // The two statements name their columns in opposite order, so each needs its own value list.
    return database.UpdateOrInsert(L"UPDATE tb_devicecallback SET dllpath=? where appid=?", {libraryPath, appId},
                                   L"INSERT INTO tb_devicecallback(appid,dllpath) VALUES(?,?)", {appId, libraryPath});
}

// Failures to open or prepare are not reported separately; the result depends only on the vector,
// so entries the caller passed in also make it true.
bool GetAll(std::vector<Registration>& registrations) {
    CTvQELDatabase database;
    if (Open(database, Constants::TB_DEVICECALLBACK, true)) {
        CTvDbStatement statement(database);
        if (statement.Prepare(L"SELECT * FROM tb_devicecallback")) {
            while (statement.Step()) {
                Registration registration;
                // SELECT * ties these indexes to the table's column order: the application id must
                // come first and the library path second.
                statement.GetText(0, registration.first);
                statement.GetText(1, registration.second);
                registrations.push_back(std::move(registration));
            }
        }
    }
    return !registrations.empty();
}

bool Delete(const std::wstring& appId) {
    CTvQELDatabase database;
    if (!Open(database, Constants::TB_DEVICECALLBACK)) return false;
    int changes = 0;
    // Deleting an unknown application is a statement that succeeds with zero changes, hence the
    // extra test of the count.
    return database.ExecuteBound(L"DELETE FROM tb_devicecallback WHERE appid=?", {appId}, &changes) && changes > 0;
}

}  // namespace DeviceCallbackStore

}  // namespace Torvan::TVQEL
