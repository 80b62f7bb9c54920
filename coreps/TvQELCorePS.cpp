/*
 * Wraps the generated proxy factory's Prx entries as the DLL's exports and adds registration of
 * the type library embedded in the same file. Class object and unload requests pass straight
 * through. Registration handles the type library first and the proxy second, and unregistration
 * runs in reverse; either stops at the first failure.
 */
#include "coreps/TvQELCorePS.h"

#include <oleauto.h>

// The generated factory's entries (TvQELCorePSData.c).
extern "C" {
extern HINSTANCE hProxyDll;
BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
HRESULT WINAPI PrxDllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT WINAPI PrxDllCanUnloadNow();
HRESULT WINAPI PrxDllRegisterServer();
HRESULT WINAPI PrxDllUnregisterServer();
}

namespace Torvan::TVQEL::CorePS {

HRESULT RegisterOwnTypeLib(bool registerIt)
{
    char ansiPath[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(hProxyDll, ansiPath, MAX_PATH);
    // A return of MAX_PATH (260) means the path was cut off, so 259 characters is the longest
    // accepted.
    if (length == 0 || length >= MAX_PATH)
        return E_FAIL;
    wchar_t path[MAX_PATH + 1] = {};
    // Length -1 converts the terminator too.
    if (MultiByteToWideChar(CP_ACP, 0, ansiPath, -1, path, MAX_PATH + 1) == 0)
        return E_FAIL;

    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLib(path, &library);
    if (FAILED(hr))
        return hr;
    if (registerIt) {
        hr = RegisterTypeLib(library, path, nullptr);
    } else {
        TLIBATTR* attributes = nullptr;
        hr = library->GetLibAttr(&attributes);
        if (SUCCEEDED(hr)) {
            // Unregistering goes by the library's identity, not its path, so the attributes must
            // be read from the loaded library and released before it.
            hr = UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                                   attributes->lcid, attributes->syskind);
            library->ReleaseTLibAttr(attributes);
        }
    }
    library->Release();
    return hr;
}

}  // namespace Torvan::TVQEL::CorePS

using Torvan::TVQEL::CorePS::RegisterOwnTypeLib;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    // Stores the module handle in hProxyDll, which RegisterOwnTypeLib needs to find its own file.
    PrxDllMain(instance, reason, reserved);
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return PrxDllGetClassObject(clsid, iid, object);
}

extern "C" HRESULT WINAPI DllCanUnloadNow()
{
    return PrxDllCanUnloadNow();
}

extern "C" HRESULT WINAPI DllRegisterServer()
{
    const HRESULT hr = RegisterOwnTypeLib(true);
    if (FAILED(hr))
        return hr;
    return PrxDllRegisterServer();
}

extern "C" HRESULT WINAPI DllUnregisterServer()
{
    const HRESULT hr = PrxDllUnregisterServer();
    if (FAILED(hr))
        return hr;
    return RegisterOwnTypeLib(false);
}
