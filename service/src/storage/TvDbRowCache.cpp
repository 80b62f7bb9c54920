/*
 * Answers row reads from memory, with a map of row copies and a set of keys known to have no row.
 * A key is never in both: caching a row erases its mark, and a mark is added only while no row is
 * held. One mutex per cache guards the two together, and rows are copied in and out under it, so
 * callers hold no reference into the map.
 */
#include "storage/TvDbRowCache.h"

#include "base/ModuleConfig.h"

namespace Torvan {
namespace TVQEL {

// A table name must hold no bar, or two pairs could share a key: "a|b" with "c" and "a" with "b|c"
// both give "a|b|c".
std::wstring CTvDbRowCache::MakeKey(const std::wstring& table, const std::wstring& key) { return table + L"|" + key; }

bool CTvDbRowCache::Get(const std::wstring& table, const std::wstring& key, Row& row) const {
    if (table.empty() || key.empty()) return false;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_rows.find(k);
    if (it == m_rows.end()) return false;
    row = it->second;
    return true;
}

bool CTvDbRowCache::Set(const std::wstring& table, const std::wstring& key, const Row& row) {
    if (table.empty() || key.empty()) return false;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows[k] = row;
    m_absent.erase(k);
    return true;
}

bool CTvDbRowCache::Remove(const std::wstring& table, const std::wstring& key) {
    if (table.empty() || key.empty()) return false;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_absent.erase(k);
    return m_rows.erase(k) > 0;
}

CTvDbRowCache::Answer CTvDbRowCache::Lookup(const std::wstring& table, const std::wstring& key, Row& row) const {
    // Get does not look at this switch, and the cache is still filled while it is set.
    if (table.empty() || key.empty() || ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled)
        return Answer::kUnknown;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_rows.find(k);
    if (it != m_rows.end()) {
        row = it->second;
        return Answer::kRow;
    }
    return m_absent.count(k) ? Answer::kAbsent : Answer::kUnknown;
}

void CTvDbRowCache::MarkAbsent(const std::wstring& table, const std::wstring& key) {
    if (table.empty() || key.empty()) return;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_rows.count(k)) m_absent.insert(k);
}

void CTvDbRowCache::ForgetAbsence(const std::wstring& table, const std::wstring& key) {
    if (table.empty() || key.empty()) return;
    const std::wstring k = MakeKey(table, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_absent.erase(k);
}

bool CTvDbRowCache::ReadThrough(const std::wstring& table, const std::wstring& key, Row& row,
                                const std::function<bool(Row&)>& readFromDatabase) {
    if (!ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled && Get(table, key, row)) return true;
    Row fresh;
    // The mutex is not held during this call, so threads that miss together each read, and the
    // last Set wins. False caches nothing, not even an absence, as it carries no reason.
    if (!readFromDatabase(fresh)) return false;
    // Stores nothing for an empty table or key, yet the caller still gets the row.
    Set(table, key, fresh);
    row = std::move(fresh);
    return true;
}

CTvDbRowCache& CTvDbRowCache::DeviceInfoCache() {
    // Built on the first call, with its own mutex.
    static CTvDbRowCache cache;
    return cache;
}

CTvDbRowCache& CTvDbRowCache::ServiceDiscoveryCache() {
    static CTvDbRowCache cache;
    return cache;
}

CTvDbRowCache& CTvDbRowCache::PolicyCache() {
    static CTvDbRowCache cache;
    return cache;
}

}  // namespace TVQEL
}  // namespace Torvan
