#include "PathUtils.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cwctype>
#include <string>

namespace Ostrel {

HMODULE LoadSystemLibrary(const wchar_t* name, DWORD flags) {
    if (!name) return nullptr;
    PWSTR folder = nullptr;
    HMODULE module = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder))) {
        const std::wstring path = std::wstring(folder) + L"\\" + name;
        module = LoadLibraryExW(path.c_str(), nullptr, flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
    }
    CoTaskMemFree(folder);
    return module;
}

bool IsFullLibraryPath(const wchar_t* path) {
    if (!path || !*path) return false;
    const std::wstring p(path);
    auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // The root name is a drive ("C:") or a network prefix ("\\server"); a separator follows it.
    std::size_t rootEnd = 0;
    if (p.size() >= 2 && p[1] == L':' && iswalpha(p[0])) {
        rootEnd = 2;
    } else if (p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
        rootEnd = 2;
        while (rootEnd < p.size() && !isSeparator(p[rootEnd])) ++rootEnd;
    } else {
        return false;
    }
    if (rootEnd >= p.size() || !isSeparator(p[rootEnd])) return false;
    std::size_t lastStart = p.size();
    while (lastStart > rootEnd && !isSeparator(p[lastStart - 1])) --lastStart;
    const std::wstring last = p.substr(lastStart);
    if (last == L"." || last == L"..") return false;
    const std::size_t dot = last.rfind(L'.');
    return dot != std::wstring::npos && dot > 0 && dot + 1 < last.size();
}

HMODULE LoadLibraryFullPath(const wchar_t* path, DWORD flags) {
    if (!IsFullLibraryPath(path)) return nullptr;
    return LoadLibraryExW(path, nullptr, flags);
}

}  // namespace Ostrel
