// Test helper: for the life of the object HKEY_LOCAL_MACHINE of this process is a scratch key of
// its own under HKCU, so code that writes fixed machine keys (a product key, a search path) runs
// without touching the prefix's own, which other test processes read at the same time.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

namespace qeltest {

// The certificate stores and the cryptography settings are copied in, so that signature checks
// still see the trusted test root.
class RedirectedMachineKey {
public:
    RedirectedMachineKey() : m_path(L"Software\\QELTest\\HKLM-" + NewName()) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                            nullptr) != ERROR_SUCCESS) {
            m_key = nullptr;
            return;
        }
        for (const wchar_t* tree : {L"Software\\Microsoft\\SystemCertificates", L"Software\\Microsoft\\Cryptography"})
            Copy(tree);
        m_active = RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_key) == ERROR_SUCCESS;
    }
    ~RedirectedMachineKey() {
        if (m_active) RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (m_key) RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, m_path.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QELTest");  // only succeeds once no other test uses it
    }
    RedirectedMachineKey(const RedirectedMachineKey&) = delete;
    RedirectedMachineKey& operator=(const RedirectedMachineKey&) = delete;

    bool active() const { return m_active; }
    // Under HKCU; a helper process makes it its own HKLM with RedirectMachineKeyTo.
    const std::wstring& path() const { return m_path; }

private:
    static std::wstring NewName() {
        GUID guid{};
        CoCreateGuid(&guid);
        wchar_t text[40] = {};
        StringFromGUID2(guid, text, 40);
        return text;
    }
    void Copy(const wchar_t* tree) {
        HKEY source = nullptr, target = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tree, 0, KEY_READ, &source) == ERROR_SUCCESS &&
            RegCreateKeyExW(m_key, tree, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &target, nullptr) == ERROR_SUCCESS) {
            RegCopyTreeW(source, nullptr, target);
        }
        if (source) RegCloseKey(source);
        if (target) RegCloseKey(target);
    }

    std::wstring m_path;
    HKEY m_key = nullptr;
    bool m_active = false;
};

// Makes HKCU\<path> this process's HKLM for the rest of its life.
inline bool RedirectMachineKeyTo(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    return RegOverridePredefKey(HKEY_LOCAL_MACHINE, key) == ERROR_SUCCESS;
}

}  // namespace qeltest
