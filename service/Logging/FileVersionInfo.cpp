/*
 * Copies a file's version resource into memory once and answers string lookups from that copy,
 * without going back to the file. A lookup first reads the translation table, then builds one
 * query per language until one succeeds. The derived class only puts the system folder in front of
 * the name before the same load.
 */
#include "Logging/FileVersionInfo.h"

#include <knownfolders.h>
#include <objbase.h>

#include <cwchar>

namespace Ostrel {

namespace {

// One entry of "\VarFileInfo\Translation".
struct Translation {
    // Field order and size must match the resource, since the table is read in place: language
    // first, then code page, 4 bytes per entry.
    WORD language;
    WORD codePage;
};

void AppendHex4(std::wstring& out, WORD value) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    // Goes from the highest digit to the lowest and keeps leading zeros: 0x04B0 gives "04B0".
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

bool FileVersionInfo::Load(const std::wstring& path) {
    if (m_loaded) return false;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    m_resource.assign(size, 0);
    if (GetFileVersionInfoW(path.c_str(), 0, size, m_resource.data()) != 1) {
        // Clearing the buffer while m_loaded is still false allows another Load on the same
        // object.
        m_resource.clear();
        return false;
    }
    m_loaded = true;
    return true;
}

std::wstring FileVersionInfo::QueryString(const std::wstring& name) const {
    if (!m_loaded) return {};
    void* resource = const_cast<unsigned char*>(m_resource.data());
    Translation* table = nullptr;
    UINT tableBytes = 0;
    if (!VerQueryValueW(resource, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&table), &tableBytes) ||
        !table) {
        return {};
    }
    // The division drops an incomplete last entry. Language 0x0409 with code page 0x04B0 asks for
    // "\StringFileInfo\040904B0\" plus the name.
    for (UINT i = 0; i < tableBytes / sizeof(Translation); ++i) {
        std::wstring query = L"\\StringFileInfo\\";
        AppendHex4(query, table[i].language);
        AppendHex4(query, table[i].codePage);
        query += L"\\";
        query += name;
        wchar_t* value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(resource, query.c_str(), reinterpret_cast<void**>(&value), &length) && value) {
            // Stops at the terminator or at the reported length, whichever comes first; the text
            // is copied out of the resource buffer.
            return std::wstring(value, wcsnlen(value, length));
        }
    }
    return {};
}

SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell)
    : m_shell(shell ? std::move(shell) : std::make_shared<ShlObjAPI>()) {}

bool SystemFileVersionInfo::Load(const std::wstring& fileName) {
    return FileVersionInfo::Load(SystemFolder() + fileName);
}

std::wstring SystemFileVersionInfo::SystemFolder() {
    if (!m_systemFolder.empty()) return m_systemFolder;
    PWSTR folder = nullptr;
    const HRESULT hr = m_shell->GetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder);
    if (SUCCEEDED(hr) && folder) m_systemFolder = std::wstring(folder) + L"\\";
    // Runs after a failure too, as CoTaskMemFree accepts null. A failed lookup is not cached, so
    // the next call asks again.
    CoTaskMemFree(folder);
    return m_systemFolder.empty() ? std::wstring(L"\\") : m_systemFolder;
}

}  // namespace Ostrel
