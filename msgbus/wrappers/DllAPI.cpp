/*
 * Forwards library calls to Windows and to the trust checks in ModuleTrust, turning their results
 * into plain booleans. The methods keep no state, so whoever receives a module handle is
 * responsible for releasing it through freeLibrary.
 */
#include "msgbus/wrappers/DllAPI.h"

#include "msgbus/message/KeltoLog.h"
#include "msgbus/wrappers/TrustedLoad.h"

namespace Kelto {

namespace {
constexpr const wchar_t* kSource = L"msgbus\\wrappers\\DllAPI";
}

bool DllAPI::loadLibrary(const wchar_t* path, HMODULE* module) {
    HMODULE loaded = ModuleTrust::LoadLibraryIfTrusted(path, 0);
    if (!loaded) {
        // The last error is read as an argument, before the logging code runs and could replace
        // it.
        KELTO_LOG(internal::kLogError, kSource, L"Kelto::DllAPI::loadLibrary", L"LoadLibrary Failed. GLE: %lu",
                  GetLastError());
        return false;
    }
    if (module) *module = loaded;
    return true;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }

bool DllAPI::isTrusted(const std::wstring& path) {
    // Any result other than ERROR_SUCCESS counts as not trusted.
    return !path.empty() && ModuleTrust::IsLibraryFileTrusted(path.c_str()) == ERROR_SUCCESS;
}

bool DllAPI::freeLibrary(HMODULE module) { return ::FreeLibrary(module) != FALSE; }

bool DllAPI::getModuleHandle(DWORD flags, const wchar_t* name, HMODULE* module) {
    return ::GetModuleHandleExW(flags, name, module) != FALSE;
}

}  // namespace Kelto
