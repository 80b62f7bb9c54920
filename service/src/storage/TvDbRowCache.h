// A process-wide copy of rows that are read far more often than they change (device identity,
// discovery answers, policies), keyed by table and row key, so their stores can skip opening the
// database on a hit.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

// The row key of the device-information cache (table tb_deviceinfo).
inline constexpr const wchar_t* kDeviceInfoRowKey = L"deviceid";

class CTvDbRowCache {
public:
    using Row = std::vector<std::wstring>;

    // What the cache knows of a row: its copy, that the table holds none, or nothing.
    enum class Answer { kRow, kAbsent, kUnknown };

    // False for an empty table or key, or when nothing is cached; `row` is left as it is then.
    bool Get(const std::wstring& table, const std::wstring& key, Row& row) const;
    // Setting a row also ends a remembered absence.
    bool Set(const std::wstring& table, const std::wstring& key, const Row& row);
    // Forgets the row and any remembered absence; false when no row was cached.
    bool Remove(const std::wstring& table, const std::wstring& key);

    // A read that also remembers when the table holds no row, so that a missing row does not cost a
    // database open on every read: kUnknown means the caller reads the table. With cache reads
    // turned off ("disabledbcache") the answer is always kUnknown.
    Answer Lookup(const std::wstring& table, const std::wstring& key, Row& row) const;
    // Records that the table holds no row, unless a row has been cached meanwhile. Called while the
    // reader still holds the file, so no writer can slip in between its read and this mark.
    void MarkAbsent(const std::wstring& table, const std::wstring& key);
    // Every writer of the table calls this (or Set) once its write is committed.
    void ForgetAbsence(const std::wstring& table, const std::wstring& key);

    // The read of a cached row: the cache first unless the module configuration turns cache
    // reads off, else `readFromDatabase`, whose row is cached either way.
    bool ReadThrough(const std::wstring& table, const std::wstring& key, Row& row,
                     const std::function<bool(Row&)>& readFromDatabase);

    static std::wstring MakeKey(const std::wstring& table, const std::wstring& key);

    // The three process-wide caches.
    static CTvDbRowCache& DeviceInfoCache();
    static CTvDbRowCache& ServiceDiscoveryCache();
    static CTvDbRowCache& PolicyCache();

private:
    std::map<std::wstring, Row> m_rows;
    std::set<std::wstring> m_absent;
    mutable std::mutex m_mutex;
};

}  // namespace TVQEL
}  // namespace Torvan
