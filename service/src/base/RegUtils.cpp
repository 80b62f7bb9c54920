/*
 * Reads, writes, lists and deletes registry values and keys. The single-value readers and writers
 * work under HKEY_LOCAL_MACHINE, while listing and tree deletion take the root from the caller.
 * Each operation holds its key in a ScopedKey, which closes it on every return path; a failed
 * open, query or write goes through Succeeded, which returns false and leaves the code as the
 * thread's last error. Writers create a missing key, whereas readers fail on one and leave the
 * output as it was.
 */
#include "base/RegUtils.h"

#include <utility>
#include <vector>

namespace regutils {

namespace {

// Owns an open registry key; closing keeps the thread's last error.
class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey() { Close(); }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    HKEY* Receive() {
        // Drops a key already held, since the caller is about to overwrite the handle and it would
        // otherwise leak.
        Close();
        return &m_key;
    }
    HKEY Get() const { return m_key; }

    void Close() {
        // The member is nulled before the close, so a second Close, such as the destructor's after
        // an explicit one, does nothing.
        if (HKEY key = std::exchange(m_key, nullptr)) {
            const DWORD error = GetLastError();
            RegCloseKey(key);
            SetLastError(error);
        }
    }

private:
    HKEY m_key = nullptr;
};

// Registry calls answer their error rather than setting it; keep it as the last error too.
bool Succeeded(LSTATUS status) {
    if (status == ERROR_SUCCESS) return true;
    SetLastError(static_cast<DWORD>(status));
    return false;
}

bool CreateKey(const std::wstring& keyPath, ScopedKey& key) {
    return Succeeded(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr));
}

// Up to the first NUL of `length` characters.
std::wstring UpToNul(const wchar_t* text, std::size_t length) {
    std::size_t end = 0;
    while (end < length && text[end] != L'\0') ++end;
    return std::wstring(text, end);
}

// Deletes `name` under `parent` after all of its subkeys.
bool DeleteTree(HKEY parent, const wchar_t* name) {
    ScopedKey key;
    if (!Succeeded(RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, key.Receive()))) return false;
    for (;;) {
        wchar_t child[256] = {};
        DWORD childLength = 256;
        // Index 0 each time: the child found is deleted before the next round, so the rest move up
        // and a rising index would skip some. The 256-character buffer holds the longest key name,
        // 255, and its NUL.
        const LSTATUS status = RegEnumKeyExW(key.Get(), 0, child, &childLength, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (!Succeeded(status) || !DeleteTree(key.Get(), child)) return false;
    }
    // Windows finishes removing a key only when its last handle is closed, so this one must go
    // before the delete.
    key.Close();
    return Succeeded(RegDeleteKeyW(parent, name));
}

}  // namespace

bool ReadDword(const std::wstring& keyPath, const std::wstring& valueName, int& value) {
    ScopedKey key;
    if (!Succeeded(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.Receive()))) return false;
    DWORD data = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof(data);
    if (!Succeeded(
            RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size)))
        return false;
    // A REG_DWORD with fewer bytes than a DWORD holds no value to report.
    if (type != REG_DWORD || size != sizeof(data)) return false;
    // The bits are kept, so 0xFFFFFFFF reads as -1, and WriteDword turns -1 back into the same
    // bits.
    value = static_cast<int>(data);
    return true;
}

bool ReadString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value, REGSAM access) {
    ScopedKey key;
    if (!Succeeded(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, access, key.Receive()))) return false;
    wchar_t buffer[MAX_PATH] = {};
    DWORD type = REG_NONE;
    // The size is in bytes, 520 for 260 characters; longer data makes the query fail rather than
    // return a cut text.
    DWORD size = sizeof(buffer);
    if (!Succeeded(
            RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size)))
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    if (size % sizeof(wchar_t) != 0) return false;
    const std::size_t characters = size / sizeof(wchar_t);
    // Registry text need not end in a NUL; text without one is refused, while a value of zero
    // bytes is read as an empty string.
    if (characters != 0 && buffer[characters - 1] != L'\0') return false;
    value = UpToNul(buffer, characters);
    return true;
}

bool WriteDword(const std::wstring& keyPath, const std::wstring& valueName, int value) {
    ScopedKey key;
    if (!CreateKey(keyPath, key)) return false;
    const DWORD data = static_cast<DWORD>(value);
    return Succeeded(RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                                    sizeof(data)));
}

bool WriteString(const std::wstring& keyPath, const std::wstring& valueName, const wchar_t* value) {
    if (!value) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    ScopedKey key;
    if (!CreateKey(keyPath, key)) return false;
    // The stored size counts the NUL, which ReadString insists on: "ab" takes 6 bytes.
    const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    return Succeeded(
        RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes));
}

bool WriteString(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& value) {
    return WriteString(keyPath, valueName, value.c_str());
}

bool ReadStringValues(HKEY root, const std::wstring& keyPath, stringutils::PairList& values) {
    ScopedKey key;
    if (!Succeeded(RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, key.Receive()))) return false;
    DWORD valueCount = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    if (!Succeeded(RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount,
                                    &longestName, &longestData, nullptr, nullptr)))
        return false;
    std::vector<wchar_t> name(longestName + 1);
    // Whole characters, so that an odd byte count still fits.
    std::vector<wchar_t> data(longestData / sizeof(wchar_t) + 1);
    for (DWORD index = 0;; ++index) {
        // Both sizes are reset on each pass because the call overwrites them with the lengths it
        // found.
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = REG_NONE;
        if (RegEnumValueW(key.Get(), index, name.data(), &nameLength, nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &dataBytes) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        values.emplace_back(UpToNul(name.data(), nameLength), UpToNul(data.data(), dataBytes / sizeof(wchar_t)));
    }
    return !values.empty();
}

bool DeleteKeyTree(HKEY root, const std::wstring& keyPath, const std::wstring& subkeyName) {
    ScopedKey key;
    if (!Succeeded(RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_ALL_ACCESS, key.Receive()))) return false;
    // The key at keyPath itself stays; only the named subkey and what lies below it go.
    return DeleteTree(key.Get(), subkeyName.c_str());
}

}  // namespace regutils
