/*
 * Asks Windows for each fact through a zeroed fixed-size stack buffer and copies the text out up
 * to its first NUL. Nothing is cached, so every call asks the system again.
 */
#include "base/SysUtils.h"

#include <shlobj.h>

namespace sysutils {

namespace {

// Stops at `capacity` even when no NUL is found, so it never reads past the buffer.
std::wstring UpToNul(const wchar_t* buffer, std::size_t capacity) {
    std::size_t end = 0;
    while (end < capacity && buffer[end] != L'\0') ++end;
    return std::wstring(buffer, end);
}

}  // namespace

std::wstring GetComputerName() {
    wchar_t buffer[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!::GetComputerNameW(buffer, &size)) return {};
    return UpToNul(buffer, MAX_PATH);
}

std::wstring GetSpecialFolderPath(int folderId, bool create) {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, folderId, create ? TRUE : FALSE)) return {};
    return UpToNul(buffer, MAX_PATH);
}

std::wstring GetSystemLocaleName() {
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetSystemDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH) == 0) return {};
    return UpToNul(buffer, LOCALE_NAME_MAX_LENGTH);
}

std::wstring GetTempPath() {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH, buffer);
    // For a buffer that is too small the call returns the size it needs, so a larger length means
    // no path was written.
    if (length == 0 || length > MAX_PATH) return {};
    return UpToNul(buffer, MAX_PATH);
}

std::wstring GetWindowsDirectory() {
    wchar_t buffer[MAX_PATH] = {};
    const UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length > MAX_PATH) return {};
    return UpToNul(buffer, MAX_PATH);
}

}  // namespace sysutils
