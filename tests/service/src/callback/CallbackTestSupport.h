// What the callback tests share: where the signed callback libraries and the host stand-in are, a
// configuration whose install folder holds the stand-in, and the record the libraries write.
#pragma once

#include "base/StringUtils.h"
#include "service/src/storage/StorageTestSupport.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace callbacktest {

inline std::filesystem::path BuildRoot() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path().parent_path();  // bin/..
}

// A signed (or deliberately unsigned) library of the callback fixtures, by file name.
inline std::wstring Library(const std::wstring& name) {
    return (BuildRoot() / L"callback-fixtures" / name).wstring();
}
inline std::wstring HostFolder() { return (BuildRoot() / L"callback-host").wstring() + L"\\"; }
inline std::wstring UnsignedHostFolder() {
    return (BuildRoot() / L"callback-fixtures" / L"unsigned-host").wstring() + L"\\";
}

// An active configuration (data folder of its own, install folder holding the host stand-in) and
// the file the callback libraries record their calls in.
class CallbackEnvironment {
public:
    CallbackEnvironment() : m_config(m_folder.Path()) {
        m_config.Config().m_installFolder = HostFolder();
        m_record = m_folder.File(L"calls.txt");
        SetEnvironmentVariableW(L"QEL_CALLBACK_RECORD", m_record.c_str());
    }
    ~CallbackEnvironment() { SetEnvironmentVariableW(L"QEL_CALLBACK_RECORD", nullptr); }

    Torvan::TVQEL::ModuleConfig& Config() { return m_config.Config(); }
    storagetest::TempFolder& Folder() { return m_folder; }

    // The lines the libraries wrote, in order.
    std::vector<std::wstring> Calls() const {
        std::vector<std::wstring> lines;
        for (auto& line : stringutils::Split(stringutils::FromUtf8(storagetest::ReadBytes(m_record)), L'\n'))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    void ClearCalls() { DeleteFileW(m_record.c_str()); }

private:
    storagetest::TempFolder m_folder{L"callback"};
    storagetest::ActiveConfig m_config;
    std::wstring m_record;
};

}  // namespace callbacktest
