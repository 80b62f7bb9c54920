// What the ETW logging tests share: where the fixtures lie, scratch keys and folders, and a
// per-process stand-in for HKLM so that code reading fixed machine keys runs in isolation.
#pragma once

#include "service/Logging/ScratchPlaces.h"

#include <windows.h>

#include <string>

namespace etwtest {

using ostrel_test::ScratchFolder;
using ostrel_test::ScratchKey;
using ostrel_test::UniqueName;

inline std::wstring ExeFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\') + 1);
    return folder;
}

inline std::wstring FixturesFolder() { return ExeFolder() + L"etwlogging-fixtures\\"; }

inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// For the life of the object HKEY_LOCAL_MACHINE of this process is a scratch key under HKCU, so
// fixed machine keys (the product key, the logging keys) can be written without touching the
// prefix's own. The certificate stores and the cryptography settings are copied in, so that
// signature checks still see the trusted test root.
class RedirectedMachineKey {
public:
    RedirectedMachineKey() : m_path(L"Software\\QELTest\\HKLM-" + UniqueName()) {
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
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QELTest");
    }
    RedirectedMachineKey(const RedirectedMachineKey&) = delete;
    RedirectedMachineKey& operator=(const RedirectedMachineKey&) = delete;

    bool active() const { return m_active; }
    // Under HKCU; a helper process makes it its own HKLM with RedirectMachineKeyTo.
    const std::wstring& path() const { return m_path; }

private:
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

}  // namespace etwtest
