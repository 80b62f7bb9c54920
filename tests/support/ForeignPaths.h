// Test helper: every way a user or a client could name a file to this process, built around one
// existing local file, and the scope each case runs in. Only a full path on a local fixed drive
// (also one through ".." or "/", or through a junction) may reach the file; the others name it
// through a share, a device, a mapped network drive, a symbolic link or this process's current
// directory, or name a share outright.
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
    DWORD folderTag = 0;       // the file's folder is reported as a reparse point of this tag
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
        {"a symbolic link on the way", file, false, false, IO_REPARSE_TAG_SYMLINK},
        {"a junction on the way", file, true, false, IO_REPARSE_TAG_MOUNT_POINT},
        {"an empty path", L"", false},
    };
}

// For the life of the object: the current directory is the file's folder, so that every relative
// form would find the file; for a mapped-drive case every drive reports itself remote; for a case
// with a folder tag the file's folder reports itself a reparse point of that tag (Wine makes none
// that Windows would see as one), every other name as it is.
class ForeignPathScope {
public:
    ForeignPathScope(const std::wstring& file, const ForeignPath& path) {
        wchar_t current[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, current);
        m_current = current;
        const std::wstring folder = file.substr(0, file.find_last_of(L'\\'));
        SetCurrentDirectoryW(folder.c_str());
        if (path.mappedDrive)
            m_previousDrive = Ostrel::ReplaceDriveTypeQuery([](const wchar_t*) -> UINT { return DRIVE_REMOTE; });
        m_replacedDrive = path.mappedDrive;
        if (path.folderTag) {
            Planted() = {folder, path.folderTag, nullptr};
            Planted().system = Ostrel::ReplaceNameQuery(&PlantedName);
        }
        m_replacedName = path.folderTag != 0;
    }
    ~ForeignPathScope() {
        if (m_replacedName) Ostrel::ReplaceNameQuery(Planted().system);
        if (m_replacedDrive) Ostrel::ReplaceDriveTypeQuery(m_previousDrive);
        SetCurrentDirectoryW(m_current.c_str());
    }
    ForeignPathScope(const ForeignPathScope&) = delete;
    ForeignPathScope& operator=(const ForeignPathScope&) = delete;

private:
    struct Plant {
        std::wstring folder;
        DWORD tag = 0;
        Ostrel::NameQuery system = nullptr;
    };
    static Plant& Planted() {
        static Plant plant;
        return plant;
    }
    static bool PlantedName(const wchar_t* path, DWORD& attributes, DWORD& tag) {
        if (CompareStringOrdinal(path, -1, Planted().folder.c_str(), -1, TRUE) != CSTR_EQUAL)
            return Planted().system(path, attributes, tag);
        attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        tag = Planted().tag;
        return true;
    }

    std::wstring m_current;
    Ostrel::DriveTypeQuery m_previousDrive = nullptr;
    bool m_replacedDrive = false;
    bool m_replacedName = false;
};

}  // namespace qeltest
