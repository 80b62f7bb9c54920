// A process-wide copy of rows that are read far more often than they change (device identity,
// discovery answers, policies), keyed by table and row key, so their stores can skip opening the
// database on a hit.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

class CTvDbRowCache {
public:
    using Row = std::vector<std::wstring>;

    // False for an empty table or key, or when nothing is cached; `row` is left as it is then.
    bool Get(const std::wstring& table, const std::wstring& key, Row& row) const;
    bool Set(const std::wstring& table, const std::wstring& key, const Row& row);
    bool Remove(const std::wstring& table, const std::wstring& key);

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
    mutable std::mutex m_mutex;
};

}  // namespace TVQEL
}  // namespace Torvan
