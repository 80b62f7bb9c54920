#include "Logging/LocalPath.h"

#include <atomic>

namespace Ostrel {

namespace {

UINT SystemDriveType(const wchar_t* root) { return GetDriveTypeW(root); }

std::atomic<DriveTypeQuery> g_driveType{&SystemDriveType};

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
        resolved = std::move(full);
        return ERROR_SUCCESS;
    case DRIVE_REMOTE:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_INVALID_DRIVE;
    }
}

DriveTypeQuery ReplaceDriveTypeQuery(DriveTypeQuery query) {
    return g_driveType.exchange(query ? query : &SystemDriveType);
}

}  // namespace Ostrel
