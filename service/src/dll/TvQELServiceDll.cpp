// The service library's entry points for the host program: the process-wide service object, handed
// out only to a host executable that passes the module trust check, and its disposal.
#include "com/TvComServer.h"
#include "core/TvQELServiceImpl.h"
#include "moduletrust/ModuleTrust.h"
#include "runtime/ThreadStack.h"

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

STDAPI DllCanUnloadNow() { return Torvan::TVQEL::ComServer::DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return Torvan::TVQEL::ComServer::DllGetClassObject(clsid, iid, object);
}

STDAPI DllRegisterServer() { return Torvan::TVQEL::ComServer::DllRegisterServer(); }

STDAPI DllUnregisterServer() { return Torvan::TVQEL::ComServer::DllUnregisterServer(); }

// Every thread of the process passes here at its start, the system's own (COM, RPC, WinHTTP) as
// well as the service's, and so does the thread that loads the library; none of them is deep in
// its stack yet, so nearly all of it can be given back (see ThreadStack.h).
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!InitializeCriticalSectionAndSpinCount(&g_serviceLock, 0)) return FALSE;
        Torvan::TVQEL::ReleaseUnusedStack();
    } else if (reason == DLL_THREAD_ATTACH) {
        Torvan::TVQEL::ReleaseStackWhenThreadStarts();
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&g_serviceLock);
    }
    return TRUE;
}

}  // extern "C"
