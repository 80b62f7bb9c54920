/*
 * Finds the module this code is linked into and reads its path, file name and version text once
 * per process. Get triggers the build on first use; the path comes first, because the name and the
 * version are both derived from it. A failed lookup is not reported but leaves the fields empty.
 */
#include "etwlogging/ModuleInfo.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace ETWLogging {

namespace {

std::wstring ModulePath(HMODULE module) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut, so the buffer grows and the
        // call is repeated: 260, 515, 770 characters and so on.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() + 255);
    }
}

ModuleInfo Build() {
    ModuleInfo info;
    HMODULE self = nullptr;
    // The module holding this very function is the one the library was linked into.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&Build), &self)) {
        info.path = ModulePath(self);
    }
    const std::size_t slash = info.path.find_last_of(L'\\');
    // Without a backslash the whole path serves as the name, which also covers an empty path.
    info.fileName = slash == std::wstring::npos ? info.path : info.path.substr(slash + 1);
    info.version = internal::ReadFileVersionText(info.path);
    return info;
}

}  // namespace

const ModuleInfo& ModuleInfo::Get() {
    // The language guarantees that concurrent first callers wait for a single Build.
    static const ModuleInfo info = Build();
    return info;
}

namespace internal {

std::wstring ReadFileVersionText(const std::wstring& path) {
    if (path.empty()) return {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof(Translation)) {
        return {};
    }
    wchar_t query[64];
    // Only the first translation is used. Language 0x0409 with code page 0x04b0, for example,
    // gives "\StringFileInfo\040904b0\FileVersion".
    _snwprintf(query, 63, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[0].language,
               translations[0].codePage);
    query[63] = L'\0';
    wchar_t* text = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&text), &chars) || !text) return {};
    // Copied because text points into data, which is freed on return.
    const std::wstring value(text);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (swscanf(value.c_str(), L"%u,%u,%u,%u", &a, &b, &c, &d) == 4) {
        wchar_t dotted[64];
        _snwprintf(dotted, 63, L"%u.%u.%u.%u", a, b, c, d);
        dotted[63] = L'\0';
        return dotted;
    }
    return value;
}

}  // namespace internal

}  // namespace ETWLogging
