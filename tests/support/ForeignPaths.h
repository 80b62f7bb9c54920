// Test helper: every way a user or a client could name a file to this process, built around one
// existing local file, and the scope each case runs in. Only a full path on a local fixed drive
// (also one through ".." or with "/") may reach the file; the others name it through a share, a
// device, a mapped network drive or this process's current directory, or name a share outright.
#pragma once

#include "Logging/LocalPath.h"

#include <windows.h>

#include <string>
#include <vector>

namespace qeltest {

struct ForeignPath {
    const char* label;
    std::wstring path;
    bool local;                // the check lets it through, and it names the file
    bool mappedDrive = false;  // the file's own drive is reported as a network drive
};

// `file` is a full path "X:\folder\name" of an existing file on a local fixed drive.
inline std::vector<ForeignPath> ForeignPathsTo(const std::wstring& file) {
    const std::wstring folder = file.substr(0, file.find_last_of(L'\\'));
    const std::wstring name = file.substr(folder.size() + 1);
    std::wstring slashes = file;
    for (auto& c : slashes)
        if (c == L'\\') c = L'/';
    const std::wstring share = L"\\\\127.0.0.1\\qel-share\\";
    return {
        {"a local path", file, true},
        {"a local path through ..", folder + L"\\sub\\..\\" + name, true},
        {"a local path with forward slashes", slashes, true},
        {"a share", share + name, false},
        {"a share with forward slashes", L"//127.0.0.1/qel-share/" + name, false},
        {"a share through ..", share + L"..\\" + name, false},
        {"a long UNC path", L"\\\\?\\UNC\\127.0.0.1\\qel-share\\" + name, false},
        {"the long-path prefix", L"\\\\?\\" + file, false},
        {"the device namespace", L"\\\\.\\" + file, false},
        {"the object manager's namespace", L"\\??\\" + file, false},
        {"a name relative to the current directory", name, false},
        {"a name relative to the drive's current directory", file.substr(0, 2) + name, false},
        {"a path without its drive", file.substr(2), false},
        {"a reserved device name", folder + L"\\CON", false},
        {"a mapped network drive", file, false, true},
        {"an empty path", L"", false},
    };
}

// For the life of the object: the current directory is the file's folder, so that every relative
// form would find the file, and for a mapped-drive case every drive reports itself remote.
class ForeignPathScope {
public:
    ForeignPathScope(const std::wstring& file, const ForeignPath& path) {
        wchar_t current[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, current);
        m_current = current;
        SetCurrentDirectoryW(file.substr(0, file.find_last_of(L'\\')).c_str());
        if (path.mappedDrive) m_previous = Ostrel::ReplaceDriveTypeQuery([](const wchar_t*) -> UINT { return DRIVE_REMOTE; });
        m_replaced = path.mappedDrive;
    }
    ~ForeignPathScope() {
        if (m_replaced) Ostrel::ReplaceDriveTypeQuery(m_previous);
        SetCurrentDirectoryW(m_current.c_str());
    }
    ForeignPathScope(const ForeignPathScope&) = delete;
    ForeignPathScope& operator=(const ForeignPathScope&) = delete;

private:
    std::wstring m_current;
    Ostrel::DriveTypeQuery m_previous = nullptr;
    bool m_replaced = false;
};

}  // namespace qeltest
