#include "Logging/LocalPath.h"

#include <atomic>

namespace Ostrel {

namespace {

UINT SystemDriveType(const wchar_t* root) { return GetDriveTypeW(root); }

bool SystemName(const wchar_t* path, DWORD& attributes, DWORD& reparseTag) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    attributes = found.dwFileAttributes;
    reparseTag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
    return true;
}

std::atomic<DriveTypeQuery> g_driveType{&SystemDriveType};
std::atomic<NameQuery> g_name{&SystemName};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\" or "X:/" at the start: a full path on a drive, not one relative to a current directory.
bool IsFullDrivePath(const std::wstring& path) {
    return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2]);
}

}  // namespace

DWORD ResolveLocalDrivePath(const std::wstring& path, std::wstring& resolved) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return ERROR_NOT_SUPPORTED;
    // A NUL inside would end the name the system sees before the part that was checked.
    if (path.find(L'\0') != std::wstring::npos || !IsFullDrivePath(path)) return ERROR_BAD_PATHNAME;
    // No file name holds these; the name query below would take them as wildcards.
    if (path.find_first_of(L"*?<>\"|", 2) != std::wstring::npos) return ERROR_BAD_PATHNAME;

    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return ERROR_BAD_PATHNAME;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);  // the size it asked for, terminator included
    }
    // A reserved name ("CON", "nul.txt") in any folder resolves to the device namespace.
    if (!IsFullDrivePath(full)) return ERROR_BAD_PATHNAME;

    const wchar_t root[] = {full[0], L':', L'\\', L'\0'};
    switch (g_driveType.load()(root)) {
    case DRIVE_FIXED:
        break;
    case DRIVE_REMOTE:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_INVALID_DRIVE;
    }

    // Folder by folder from the root, each name as itself: a symbolic link may lead to a share,
    // and opening through it would reach that share. Past the first missing name nothing exists,
    // and the open fails there without leaving the drive.
    const NameQuery name = g_name.load();
    for (std::size_t end = 3; end < full.size();) {
        std::size_t next = full.find(L'\\', end);
        if (next == std::wstring::npos) next = full.size();
        if (next > end) {
            DWORD attributes = 0;
            DWORD tag = 0;
            if (!name(full.substr(0, next).c_str(), attributes, tag)) break;
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag == IO_REPARSE_TAG_SYMLINK)
                return ERROR_CANT_RESOLVE_FILENAME;
        }
        end = next + 1;
    }
    resolved = std::move(full);
    return ERROR_SUCCESS;
}

DriveTypeQuery ReplaceDriveTypeQuery(DriveTypeQuery query) {
    return g_driveType.exchange(query ? query : &SystemDriveType);
}

NameQuery ReplaceNameQuery(NameQuery query) { return g_name.exchange(query ? query : &SystemName); }

}  // namespace Ostrel
