// An ordered map of wide texts (exact, case-sensitive keys) guarded by its own mutex, kept by
// the service's process-wide caches. A failure to lock throws std::system_error.
#pragma once

#include <map>
#include <mutex>
#include <string>

class LockedStringMap {
public:
    // Inserts the key or overwrites its value.
    void Set(const std::wstring& key, const std::wstring& value);
    // Copies the value out and answers true; false with `value` untouched when the key is absent.
    bool Get(const std::wstring& key, std::wstring& value) const;
    bool Contains(const std::wstring& key) const;
    // True when the key was there.
    bool Erase(const std::wstring& key);

private:
    std::map<std::wstring, std::wstring> m_map;
    mutable std::mutex m_mutex;
};
