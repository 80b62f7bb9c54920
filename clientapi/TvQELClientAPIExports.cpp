// The COM exports of TvQELClientAPI.dll: the merged proxy/stub of the library's interfaces is
// asked first, then the class table.
#include "clientapi/TvClientAPIServer.h"
#include "clientapi/TvQELClientAPIModule.h"

using namespace Torvan::TVQEL::ClientApi;

// The merged proxy/stub's entries (TvQELClientAPIData.c).
extern "C" {
BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
HRESULT WINAPI PrxDllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT WINAPI PrxDllCanUnloadNow();
HRESULT WINAPI PrxDllRegisterServer();
HRESULT WINAPI PrxDllUnregisterServer();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        Module().SetInstance(instance);
        if (Module().InitFailed())
            return FALSE;
    }
    PrxDllMain(instance, reason, reserved);
    return TRUE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow()
{
    const HRESULT proxy = PrxDllCanUnloadNow();
    if (proxy != S_OK)
        return proxy;
    return Server::CanUnloadNow();
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    const HRESULT proxy = PrxDllGetClassObject(clsid, iid, object);
    if (proxy != CLASS_E_CLASSNOTAVAILABLE)
        return proxy;
    return Server::GetClassObject(clsid, iid, object);
}

extern "C" HRESULT WINAPI DllRegisterServer()
{
    const HRESULT hr = Server::RegisterServer();
    if (FAILED(hr))
        return hr;
    return PrxDllRegisterServer();
}

extern "C" HRESULT WINAPI DllUnregisterServer()
{
    HRESULT hr = Server::UnregisterServer();
    if (FAILED(hr))
        return hr;
    // Registered first so that removing it succeeds where it never was.
    hr = PrxDllRegisterServer();
    if (FAILED(hr))
        return hr;
    return PrxDllUnregisterServer();
}
