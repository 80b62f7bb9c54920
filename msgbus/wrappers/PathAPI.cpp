/*
 * Wraps file and folder calls as virtual methods, most of them passing arguments and results
 * straight through. The real logic is in the recursive deletion, where deleteFiles and
 * removeDirectory call each other to empty a tree from the bottom up, and in the text helpers,
 * which move raw UTF-16 characters between a string and a file. Handles opened by those helpers
 * are closed by scope guards on every return path.
 */
#include "msgbus/wrappers/PathAPI.h"

#include "Logging/PathUtils.h"

#include <shlwapi.h>

#include <filesystem>
#include <vector>

namespace Kelto {

namespace {

// Search handles must be ended with FindClose, not CloseHandle. The failure value is not null, so
// unique_ptr would not filter it out by itself.
struct FindCloser {
    void operator()(HANDLE find) const {
        if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
    }
};

// DeleteFileW refuses read-only files, so that attribute is removed first. Only the deletion
// itself decides the result.
bool deleteOne(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    return ::DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace

bool PathAPI::fileExists(const wchar_t* path) {
    if (!path || !*path) return false;
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathAPI::isDirectory(const wchar_t* path) { return path && Ostrel::IsDirectory(path); }

bool PathAPI::isRegularFile(const std::wstring& path) {
    // With the error_code form, a failed query gives false instead of an exception.
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

bool PathAPI::deleteFiles(const std::wstring& folder, const std::wstring& pattern, bool subFolders) {
    WIN32_FIND_DATAW data{};
    // Adds the separator only where it is missing: "C:\A" and "C:\A\" both give "C:\A\". An empty
    // folder stays empty, so the pattern then applies to the current directory.
    const std::wstring base = folder.empty() || folder.back() == L'\\' ? folder : folder + L"\\";
    HANDLE find = ::FindFirstFileW((base + pattern).c_str(), &data);
    // No match means there is nothing to delete and counts as success. Other errors, such as a
    // missing folder, give false.
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    std::unique_ptr<void, FindCloser> closer(find);
    bool all = true;
    do {
        const std::wstring name = data.cFileName;
        // The "*" pattern also returns the folder itself and its parent; following them would take
        // the deletion out of this tree.
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The removal stands left of the &&, so it still runs after an earlier failure: one
            // stuck entry makes the result false but does not stop the rest. Without subFolders, a
            // matching folder is left in place and does not affect the result.
            if (subFolders) all = removeDirectory(base + name) && all;
        } else {
            all = deleteOne(base + name) && all;
        }
    } while (::FindNextFileW(find, &data));
    return all;
}

bool PathAPI::createDirectoryTree(const wchar_t* path, DWORD* error) { return Ostrel::CreateDirectoryTree(path, error); }

bool PathAPI::removeDirectory(const std::wstring& path) {
    // An empty path would make the "*" search below run in the current directory.
    if (path.empty()) return false;
    // RemoveDirectoryW needs an empty folder, so the contents go first. The search handle is
    // closed by the time deleteFiles returns, so it does not hold the folder open.
    if (!deleteFiles(path, L"*", true)) return false;
    return ::RemoveDirectoryW(path.c_str()) != FALSE;
}

HANDLE PathAPI::createFile(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* attributes,
                           DWORD disposition, DWORD flags, HANDLE templateFile) {
    return ::CreateFileW(path, access, share, attributes, disposition, flags, templateFile);
}
BOOL PathAPI::moveFile(const wchar_t* from, const wchar_t* to, DWORD flags) { return ::MoveFileExW(from, to, flags); }
BOOL PathAPI::deleteFile(const wchar_t* path) { return ::DeleteFileW(path); }
BOOL PathAPI::readDirectoryChanges(HANDLE directory, void* buffer, DWORD length, BOOL subtree, DWORD filter,
                                   DWORD* returned, OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    return ::ReadDirectoryChangesW(directory, buffer, length, subtree, filter, returned, overlapped, routine);
}
// Returns a pointer into path, not a copy, so path must outlive the result.
const wchar_t* PathAPI::fileName(const wchar_t* path) { return ::PathFindFileNameW(path); }
DWORD PathAPI::getLongPathName(const wchar_t* path, wchar_t* buffer, DWORD length) {
    return ::GetLongPathNameW(path, buffer, length);
}
// An alertable sleep is what lets a completion routine passed to readDirectoryChanges run on this
// thread.
DWORD PathAPI::sleepEx(DWORD milliseconds, BOOL alertable) { return ::SleepEx(milliseconds, alertable); }
// Cancels only requests that the calling thread issued on this handle.
BOOL PathAPI::cancelIo(HANDLE handle) { return ::CancelIo(handle); }
BOOL PathAPI::closeHandle(HANDLE handle) { return ::CloseHandle(handle); }
// A successful search must end with findClose; closeHandle does not fit this handle.
HANDLE PathAPI::findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* data) { return ::FindFirstFileW(pattern, data); }
BOOL PathAPI::findNextFile(HANDLE find, WIN32_FIND_DATAW* data) { return ::FindNextFileW(find, data); }
BOOL PathAPI::findClose(HANDLE find) { return ::FindClose(find); }
DWORD PathAPI::getLastError() { return ::GetLastError(); }

bool PathAPI::readTextFile(const std::wstring& path, std::wstring& text) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Created only after the check above, because the failure value is not null and would be
    // passed to CloseHandle.
    std::unique_ptr<void, decltype(&::CloseHandle)> closer(file, &::CloseHandle);
    LARGE_INTEGER size{};
    text.clear();
    // An empty file gives an empty text and still counts as read.
    if (!::GetFileSizeEx(file, &size) || size.QuadPart <= 0) return true;
    // The byte length sets the character count.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(size.QuadPart / sizeof(wchar_t)) + 1, L'\0');
    DWORD read = 0;
    ::ReadFile(file, buffer.data(), static_cast<DWORD>(size.QuadPart), &read, nullptr);
    // The count is in bytes, so it is halved: 5 bytes give 2 characters and the odd byte is
    // dropped. A byte order mark is kept as the first character.
    text.assign(buffer.data(), read / sizeof(wchar_t));
    return true;
}

bool PathAPI::writeTextFile(const std::wstring& path, const std::wstring& text) {
    // CREATE_ALWAYS empties an existing file, and share mode 0 keeps others from opening it during
    // the write. Neither a terminator nor a byte order mark is added, so "ab" takes 4 bytes.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::unique_ptr<void, decltype(&::CloseHandle)> closer(file, &::CloseHandle);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
    return true;
}

}  // namespace Kelto
