/*
 * Finds the newest .NET framework folder that holds a fusion.dll, loads that library, and through
 * its exports puts an assembly into the global assembly cache or takes it out. LoadFusion fills
 * the function table that the install, enumerate and uninstall functions work through, so it comes
 * first unless the caller brings a table of its own. Uninstalling looks up the display names of an
 * assembly first and then removes them one by one.
 */
#include "core/FusionUtil.h"

#include "base/SysUtils.h"

#include <cwctype>

namespace Torvan::TVQEL::FusionUtil {

namespace {

// Releases the pointer on every way out of a scope, early returns included. It starts null so that
// its address can serve as an output parameter, and a call that left it null needs no release.
template <class T>
struct ComRelease {
    T* p = nullptr;
    ~ComRelease() {
        if (p) p->Release();
    }
};

constexpr DWORD kForceRefresh = 2;
constexpr DWORD kGlobalCache = 2;
constexpr DWORD kDisplayFlags = 0x4A7;

}  // namespace

std::wstring GetFrameworkFolder() { return sysutils::GetWindowsDirectory() + L"\\Microsoft.NET\\Framework64\\"; }

// The folder must end in a backslash, because the search pattern is appended as it is. A folder
// that cannot be searched gives an empty list.
std::vector<std::wstring> ListSubfolders(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + L"*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // The dot test drops "." and "..", and with them any other folder whose name begins with a
        // dot.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.cFileName[0] != L'.')
            names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Everything that is not a digit only separates numbers: "v4.0.30319" gives 4, 0, 30319, and a
// text without digits gives an empty list.
std::vector<unsigned> ParseVersion(const std::wstring& text) {
    std::vector<unsigned> numbers;
    size_t i = 0;
    while (i < text.size()) {
        if (!std::iswdigit(text[i])) {
            ++i;
            continue;
        }
        unsigned value = 0;
        while (i < text.size() && std::iswdigit(text[i])) value = value * 10 + (text[i++] - L'0');
        numbers.push_back(value);
    }
    if (numbers.size() > 4) numbers.clear();
    return numbers;
}

// The first differing number decides: 2.0.50727 against 4.0.30319 gives true at 4 > 2. Lists that
// agree over the shorter length, such as 4.0 and 4.0.30319, also give true.
bool IsNotOlder(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return b[i] > a[i];
    return true;
}

std::wstring FindFusionLibrary(const std::wstring& frameworkFolder) {
    std::wstring chosen, chosenFolder;
    for (const auto& sub : ListSubfolders(frameworkFolder)) {
        const std::wstring candidate = frameworkFolder + sub + L"\\fusion.dll";
        if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        // On a tie the later subfolder replaces the earlier one.
        if (chosen.empty() || IsNotOlder(ParseVersion(chosenFolder), ParseVersion(sub))) {
            chosen = candidate;
            chosenFolder = sub;
        }
    }
    return chosen;
}

bool LoadFusion(HMODULE& module, FusionApi& api) {
    const std::wstring path = FindFusionLibrary(GetFrameworkFolder());
    if (path.empty()) return false;
    // With these flags the library's own dependencies come from its folder or System32, not from
    // the current directory or the PATH.
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return false;
    api.createAssemblyCache =
        reinterpret_cast<decltype(api.createAssemblyCache)>(GetProcAddress(module, "CreateAssemblyCache"));
    api.createAssemblyNameObject =
        reinterpret_cast<decltype(api.createAssemblyNameObject)>(GetProcAddress(module, "CreateAssemblyNameObject"));
    api.createAssemblyEnum =
        reinterpret_cast<decltype(api.createAssemblyEnum)>(GetProcAddress(module, "CreateAssemblyEnum"));
    // Only the cache export is required here; EnumerateAssemblies checks the other two itself and
    // returns nothing without them.
    return api.createAssemblyCache != nullptr;
}

bool InstallAssembly(const FusionApi& api, const std::wstring& filePath) {
    ComRelease<IAssemblyCache> cache;
    if (!api.createAssemblyCache || FAILED(api.createAssemblyCache(&cache.p, 0)) || !cache.p) return false;
    return SUCCEEDED(cache.p->InstallAssembly(kForceRefresh, filePath.c_str(), nullptr));
}

std::vector<std::wstring> EnumerateAssemblies(const FusionApi& api, const std::wstring& assemblyName) {
    std::vector<std::wstring> names;
    if (!api.createAssemblyNameObject || !api.createAssemblyEnum) return names;
    ComRelease<IAssemblyName> name;
    if (FAILED(api.createAssemblyNameObject(&name.p, assemblyName.c_str(), 0, nullptr)) || !name.p) return names;
    ComRelease<IAssemblyEnum> enumerator;
    if (FAILED(api.createAssemblyEnum(&enumerator.p, nullptr, name.p, kGlobalCache, nullptr)) || !enumerator.p)
        return names;
    for (;;) {
        ComRelease<IAssemblyName> next;
        if (enumerator.p->GetNextAssembly(nullptr, &next.p, 0) != S_OK || !next.p) break;
        wchar_t display[512] = {};
        // The size is both input and output of GetDisplayName, so it is set again for each
        // assembly.
        DWORD size = 512;
        if (FAILED(next.p->GetDisplayName(display, &size, kDisplayFlags))) break;
        if (display[0]) names.push_back(display);
    }
    return names;
}

// The names are collected before the first removal, so no enumerator is open while the cache
// changes. One successful removal is enough for true; no match gives false.
bool UninstallAssembly(const FusionApi& api, const std::wstring& assemblyName) {
    ComRelease<IAssemblyCache> cache;
    if (!api.createAssemblyCache || FAILED(api.createAssemblyCache(&cache.p, 0)) || !cache.p) return false;
    bool any = false;
    for (const auto& display : EnumerateAssemblies(api, assemblyName)) {
        ULONG disposition = 0;
        if (SUCCEEDED(cache.p->UninstallAssembly(0, display.c_str(), nullptr, &disposition))) any = true;
    }
    return any;
}

}  // namespace Torvan::TVQEL::FusionUtil
