// A sorted map with its own mutex, taken for one lookup, insertion, assignment or removal at a
// time: the scheduler's maps are read and written from several threads, never two locks at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>

namespace Torvan::TVQEL {

template <class Key, class Value>
class LockedMap {
public:
    std::optional<Value> Find(const Key& key) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_map.find(key);
        if (it == m_map.end()) return std::nullopt;
        return it->second;
    }
    Value Get(const Key& key, const Value& absent) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_map.find(key);
        return it == m_map.end() ? absent : it->second;
    }
    void Set(const Key& key, const Value& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map[key] = value;
    }
    void Erase(const Key& key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map.erase(key);
    }
    void Replace(std::map<Key, Value> content) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map = std::move(content);
    }
    std::map<Key, Value> Copy() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map;
    }

private:
    mutable std::mutex m_mutex;
    std::map<Key, Value> m_map;
};

}  // namespace Torvan::TVQEL
