// The service host program: loads the service library from the installation folder by full path,
// lets its service object initialise, sets up COM for the process and hands the main thread to
// the object's Run. It writes no log; failures show only in the exit code.
#include "base/QELConstants.h"
#include "core/ITvQELService.h"

#include <objbase.h>
#include <windows.h>

#include <string>

namespace {

constexpr std::int32_t kFailed = -1;

void EnableSafeDllSearch() {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return;
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (setDefault) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The "InstallDir" value followed by "\" ("\" alone when it cannot be read). An expandable value
// is taken as it stands; data without a terminator or longer than 259 characters is refused.
std::wstring ReadInstallDir() {
    std::wstring folder;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Torvan::TVQEL::Constants::kProductRegPath, 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &handle) == ERROR_SUCCESS) {
        wchar_t buffer[MAX_PATH] = {};
        DWORD type = 0;
        DWORD size = sizeof(buffer);
        if (RegQueryValueExW(handle, L"InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t) && size % sizeof(wchar_t) == 0 &&
            buffer[size / sizeof(wchar_t) - 1] == L'\0')
            folder.assign(buffer);
        RegCloseKey(handle);
    }
    return folder + L"\\";
}

struct HostLibrary {
    HMODULE module = nullptr;
    Torvan::TVQEL::ITvQELService* service = nullptr;

    void Load() {
        const std::wstring path = ReadInstallDir() + L"\\" + L"TvQELService.dll";
        module = LoadLibraryW(path.c_str());
    }

    bool GetService() {
        if (!module) return false;
        using GetServiceObjFn = Torvan::TVQEL::ITvQELService* (*)();
        auto get = reinterpret_cast<GetServiceObjFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetServiceObj")));
        if (!get) return false;
        service = get();
        if (!service) return false;
        if (!service->Initialize()) {
            service = nullptr;  // the library disposes of it in ShutDown
            return false;
        }
        return true;
    }

    void ShutDown() {
        if (!module) return;
        using ShutDownFn = void (*)();
        if (auto shutDown = reinterpret_cast<ShutDownFn>(reinterpret_cast<void*>(GetProcAddress(module, "ShutDown"))))
            shutDown();
    }

    void Unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    EnableSafeDllSearch();
    HostLibrary library;
    library.Load();
    std::int32_t exitCode = kFailed;
    if (library.GetService()) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        if (FAILED(security)) {
            CoUninitialize();
        } else {
            exitCode = library.service->Run();
            CoUninitialize();
        }
    }
    library.ShutDown();
    library.Unload();
    return exitCode;
}
