// What the ETW logging tests share: where the fixtures lie, scratch keys and folders, and a
// per-process stand-in for HKLM so that code reading fixed machine keys runs in isolation.
#pragma once

#include "service/Logging/ScratchPlaces.h"
#include "support/RedirectedMachineKey.h"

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

// HKEY_LOCAL_MACHINE of this process as a scratch key of its own (support/RedirectedMachineKey.h).
using qeltest::RedirectedMachineKey;
using qeltest::RedirectMachineKeyTo;

}  // namespace etwtest
