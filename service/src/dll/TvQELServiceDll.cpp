// The service library's entry points for the host program: the process-wide service object, handed
// out only to a host executable that passes the module trust check, and its disposal.
#include "core/TvQELServiceImpl.h"
#include "moduletrust/ModuleTrust.h"

#include <windows.h>

namespace {

CRITICAL_SECTION g_serviceLock;
Torvan::TVQEL::CTvQELServiceImpl* g_service = nullptr;

Torvan::TVQEL::ITvQELService* GetServiceSingleton() {
    EnterCriticalSection(&g_serviceLock);
    if (!g_service) g_service = new (std::nothrow) Torvan::TVQEL::CTvQELServiceImpl();
    Torvan::TVQEL::ITvQELService* service = g_service;
    LeaveCriticalSection(&g_serviceLock);
    return service;
}

}  // namespace

extern "C" {

__declspec(dllexport) Torvan::TVQEL::ITvQELService* GetServiceObj() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    if (ModuleTrust::IsFileTrusted(path) != 0) return nullptr;
    return GetServiceSingleton();
}

__declspec(dllexport) void ShutDown() {
    EnterCriticalSection(&g_serviceLock);
    delete g_service;
    g_service = nullptr;
    LeaveCriticalSection(&g_serviceLock);
    ModuleTrust::TouchVerifier();
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!InitializeCriticalSectionAndSpinCount(&g_serviceLock, 0)) return FALSE;
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&g_serviceLock);
    }
    return TRUE;
}

}  // extern "C"
