/*
 * Owns one registry key handle and reads string values and subkey names through it. Open comes
 * first; m_open records whether the handle is valid, and the readers and Close check it before
 * touching the key.
 */
#include "FT/RegKeyReader.h"

namespace DAClient {

bool CRegKeyReader::Open(HKEY root, const std::wstring& path, REGSAM access) {
    // Releases a key from an earlier Open, so the object can be reused without leaking its handle.
    Close();
    m_open = RegOpenKeyExW(root, path.c_str(), 0, access, &m_key) == ERROR_SUCCESS;
    if (!m_open) m_key = nullptr;
    return m_open;
}

bool CRegKeyReader::ReadString(const std::wstring& name, std::wstring& value) const {
    if (!m_open) return false;
    const wchar_t* valueName = name.empty() ? nullptr : name.c_str();
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(m_key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // The size is in bytes: 10 bytes give 5 characters plus one spare, which also covers an odd
    // byte count.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = size;
    // A value that grew since the first query no longer fits and gives false, with the caller's
    // string unchanged.
    if (RegQueryValueExW(m_key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) !=
            ERROR_SUCCESS ||
        read < sizeof(wchar_t))
        return false;
    buffer.resize(read / sizeof(wchar_t));
    const auto nul = buffer.find(L'\0');
    if (nul != std::wstring::npos) buffer.resize(nul);
    value = std::move(buffer);
    return true;
}

bool CRegKeyReader::GetSubKeyNames(std::vector<std::wstring>& names) const {
    DWORD count = 0;
    DWORD longest = 0;
    if (m_open && RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        // The reported longest name excludes the terminator, hence the extra character.
        std::vector<wchar_t> buffer(longest + 1);
        for (DWORD index = 0; index < count; ++index) {
            // The call overwrites length with the name's length, so it is reset each round.
            DWORD length = static_cast<DWORD>(buffer.size());
            if (RegEnumKeyExW(m_key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                continue;
            names.emplace_back(buffer.data(), length);
        }
    }
    return !names.empty();
}

void CRegKeyReader::Close() {
    if (!m_open) return;
    RegCloseKey(m_key);
    m_key = nullptr;
    m_open = false;
}

}  // namespace DAClient
