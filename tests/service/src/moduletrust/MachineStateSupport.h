// The machine-wide state the trust check reads: the product's registry key (32-bit view) and the
// process-wide trusted list file. Tests that touch them hold a CTest resource lock.
#pragma once

#include "TrustTestSupport.h"

#include "moduletrust/TrustedList.h"

#include <string>

namespace trusttest {

inline constexpr const wchar_t* kProductKey = L"Software\\Torvan\\Mirrow";

// The product's key, created empty for a test and deleted after it.
class ProductKey {
public:
    ProductKey()
    {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY, 0);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                        &m_key, nullptr);
    }
    ~ProductKey()
    {
        if (m_key) RegCloseKey(m_key);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY, 0);
    }
    ProductKey(const ProductKey&) = delete;
    ProductKey& operator=(const ProductKey&) = delete;

    bool IsOpen() const { return m_key != nullptr; }
    void Set(const wchar_t* name, const std::wstring& value)
    {
        RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void Remove(const wchar_t* name) { RegDeleteValueW(m_key, name); }

private:
    HKEY m_key = nullptr;
};

// Removes the machine's trusted list (and what a replacement may leave) and empties the
// process-wide list.
inline void ResetProcessList()
{
    const std::wstring path = ModuleTrust::TrustedList::DefaultPath();
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    DeleteFileW((folder + L"\\trusted.tmp").c_str());
    ModuleTrust::TrustedList::ProcessList().Reload();
}

}  // namespace trusttest
