// Reads string values and subkey names of one registry key.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace DAClient {

class CRegKeyReader {
public:
    CRegKeyReader() = default;
    ~CRegKeyReader() { Close(); }
    CRegKeyReader(const CRegKeyReader&) = delete;
    CRegKeyReader& operator=(const CRegKeyReader&) = delete;

    bool Open(HKEY root, const std::wstring& path, REGSAM access);
    // A REG_SZ or REG_EXPAND_SZ value (unexpanded), up to its first NUL; an empty name reads the
    // default value. False for other types and for values shorter than one character's bytes.
    bool ReadString(const std::wstring& name, std::wstring& value) const;
    // Appends the names of the subkeys; true when the list is non-empty afterwards.
    bool GetSubKeyNames(std::vector<std::wstring>& names) const;
    void Close();

private:
    HKEY m_key = nullptr;
    bool m_open = false;
};

}  // namespace DAClient
