/*
 * Each method holds the one mutex for its whole body and gives values out by copy, so another
 * thread may change the map between two calls, such as Contains and then Get.
 */
#include "Logging/LockedStringMap.h"

void LockedStringMap::Set(const std::wstring& key, const std::wstring& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map[key] = value;
}

bool LockedStringMap::Get(const std::wstring& key, std::wstring& value) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    value = it->second;
    return true;
}

bool LockedStringMap::Contains(const std::wstring& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map.find(key) != m_map.end();
}

bool LockedStringMap::Erase(const std::wstring& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map.erase(key) != 0;
}
