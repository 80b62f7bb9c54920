/*
 * Loads libraries by complete paths only and offers a few path helpers. One loader puts the system
 * folder in front of the name, the other first has the path judged by a check that yields a
 * Windows error code, which also backs the yes-or-no query. The module path splitters all end in
 * one function that cuts at the last backslash. The directory creator makes its argument absolute,
 * climbs to the nearest existing parent and creates downwards from there.
 */
#include "Logging/PathUtils.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cwctype>

namespace Ostrel {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// 0 when LoadLibraryFullPath may load `path`, else the error it reports.
DWORD CheckLibraryPath(const wchar_t* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    const std::wstring p(path);
    // MAX_PATH is 260 and counts the terminator, so the longest path accepted has 259 characters.
    if (p.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // The root is a drive ("C:") or a network prefix ("\\server"), with a separator after it.
    // "\\?\" and "\\.\" name the device namespace, not a server.
    std::size_t rootEnd = 0;
    if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
        rootEnd = 2;
        while (rootEnd < p.size() && !IsSeparator(p[rootEnd])) ++rootEnd;
        const std::wstring server = p.substr(2, rootEnd - 2);
        if (server.empty() || server == L"?" || server == L".") return ERROR_NOT_SUPPORTED;
    } else if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0])) {
        rootEnd = 2;
    } else {
        return ERROR_BAD_PATHNAME;
    }
    // The separator is required because C:a.dll is relative to the current directory of that
    // drive, and a bare C: names no file at all.
    if (rootEnd >= p.size() || !IsSeparator(p[rootEnd])) return ERROR_BAD_PATHNAME;
    // Walks back to the start of the last component but not past the root's separator:
    // C:\dir\b.dll gives 7 and b.dll, C:\b.dll gives 3.
    std::size_t lastStart = p.size();
    while (lastStart > rootEnd + 1 && !IsSeparator(p[lastStart - 1])) --lastStart;
    const std::wstring last = p.substr(lastStart);
    if (last == L"." || last == L"..") return ERROR_BAD_PATHNAME;
    const std::size_t dot = last.rfind(L'.');
    // Refuses a name without a dot (tool), with nothing before it (.dll) or nothing after it
    // (tool.); a trailing separator leaves an empty name, which fails here too. The loader adds
    // .dll to a name without an extension, so the file loaded would not be the one named.
    if (dot == std::wstring::npos || dot == 0 || dot + 1 >= last.size()) return ERROR_BAD_PATHNAME;
    return ERROR_SUCCESS;
}

std::wstring ModuleFileName(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // When the path is cut off, the call returns the buffer size, so only a smaller length is
        // a complete path. The buffer grows from 260 to 515 and so on until it fits.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() + 255);
    }
}

std::wstring CurrentDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);  // the size it asked for, terminator included
    }
}

constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr std::size_t kLongPathPrefixLength = 4;

bool HasLongPathPrefix(const std::wstring& path) {
    return path.compare(0, kLongPathPrefixLength, kLongPathPrefix) == 0;
}

// Creates `path` after its missing parents; 0 or the first error.
DWORD CreateWithParents(const std::wstring& path) {
    // Ends the recursion: for C:\a\b\c with only C:\a there, the calls climb to C:\a, then b and c
    // are created in that order.
    if (IsDirectory(path.c_str())) return ERROR_SUCCESS;
    const bool prefixed = HasLongPathPrefix(path);
    // The prefix is set aside so that its own backslashes are not taken for folder separators, and
    // is put back on the parent for the recursive call.
    const std::wstring bare = prefixed ? path.substr(kLongPathPrefixLength) : path;
    const std::size_t first = bare.find(L'\\');
    if (first == std::wstring::npos) return ERROR_SUCCESS;
    const std::size_t last = bare.rfind(L'\\');
    if (first != last) {
        const DWORD result = CreateWithParents((prefixed ? kLongPathPrefix : L"") + bare.substr(0, last));
        if (result != ERROR_SUCCESS) return result;
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return error;
    // Made meanwhile by someone else, or a file of that name is in the way.
    return IsDirectory(path.c_str()) ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* name, DWORD flags) {
    if (!name) return nullptr;
    PWSTR folder = nullptr;
    HMODULE module = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder))) {
        const std::wstring path = std::wstring(folder) + L"\\" + name;
        module = LoadLibraryExW(path.c_str(), nullptr, flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
    }
    // Runs on the failure path too: the pointer is to be freed whether or not the lookup
    // succeeded, and freeing null does nothing.
    CoTaskMemFree(folder);
    return module;
}

bool IsFullLibraryPath(const wchar_t* path) { return CheckLibraryPath(path) == ERROR_SUCCESS; }

HMODULE LoadLibraryFullPath(const wchar_t* path, DWORD flags) {
    const DWORD refused = CheckLibraryPath(path);
    if (refused != ERROR_SUCCESS) {
        SetLastError(refused);
        return nullptr;
    }
    return LoadLibraryExW(path, nullptr, flags);
}

bool SplitModulePath(HMODULE module, std::wstring& folder, bool withSeparator, std::wstring& name) {
    const std::wstring path = ModuleFileName(module);
    const std::size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) return false;
    folder = path.substr(0, withSeparator ? slash + 1 : slash);
    name = path.substr(withSeparator ? slash : slash + 1);
    return true;
}

bool SplitModulePath(HMODULE module, std::wstring& folder, bool withSeparator) {
    std::wstring name;
    return SplitModulePath(module, folder, withSeparator, name);
}

bool SplitModulePath(std::wstring& folder, bool withSeparator, std::wstring& name) {
    return SplitModulePath(nullptr, folder, withSeparator, name);
}

bool SplitModulePath(std::wstring& folder, bool withSeparator) {
    std::wstring name;
    return SplitModulePath(nullptr, folder, withSeparator, name);
}

bool IsDirectory(const wchar_t* path) {
    if (!path || !*path) return false;
    const DWORD attributes = GetFileAttributesW(path);
    // The invalid marker has all bits set, so the directory bit alone would make a missing path
    // look like a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectoryTree(const wchar_t* path, DWORD* error) {
    DWORD result = ERROR_SUCCESS;
    bool exists = false;
    if (!path || !*path) {
        result = ERROR_INVALID_PARAMETER;
    } else if (IsDirectory(path)) {
        // True is returned together with this code, so a caller can tell a folder that was already
        // there from one just made.
        result = ERROR_ALREADY_EXISTS;
        exists = true;
    } else {
        std::wstring absolute(path);
        const bool network = absolute.size() >= 2 && absolute[0] == L'\\' && absolute[1] == L'\\';
        if (network || (absolute.size() >= 2 && absolute[1] == L':')) {
            // "\\?\", "\\server\share" and drive paths are used as they are.
        } else if (absolute.find(L'\\') == std::wstring::npos) {
            absolute = CurrentDirectory() + L"\\" + absolute;
        } else if (absolute[0] == L'\\') {
            // The first two characters of the current directory are its drive, so \logs becomes
            // C:\logs when C: is the current drive.
            absolute = CurrentDirectory().substr(0, 2) + absolute;
        } else {
            // Relative with folders: built under the root of the current drive.
            absolute = CurrentDirectory().substr(0, 2) + L"\\" + absolute;
        }
        result = CreateWithParents(absolute);
        exists = result == ERROR_SUCCESS;
    }
    if (error) *error = result;
    return exists;
}

}  // namespace Ostrel
