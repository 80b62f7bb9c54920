// The client half of the secure factory's remote call, which the generated proxy of
// ITvQELClassFactory calls in place of CreateInstance. Kept apart from the stub half: only the
// proxy/stub library, which also holds the generated remote proxy, links it.
#include "coreps/TvQELClassFactoryCallAs.h"

#include "moduletrust/ModuleTrust.h"

using namespace Torvan::TVQEL::FactoryCallAs;

// Client side: refuses untrusted callers before anything is sent, and hands out the object only
// when the stub answered with the response.
extern "C" __attribute__((noinline)) HRESULT CALLBACK ITvQELClassFactory_CreateInstance_Proxy(
    ITvQELClassFactory* This, REFIID riid, IUnknown** ppvObject)
{
    const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    if (ModuleTrust::IsModuleAtAddressTrusted(caller) != 0)
        return E_ACCESSDENIED;
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    BYTE token[kTokenSize];
    FillChallenge(token);
    IUnknown* object = nullptr;
    const HRESULT hr = ITvQELClassFactory_RemoteCreateInstance_Proxy(This, kTokenSize, token, riid, &object);
    if (hr != S_OK) {
        if (object)
            object->Release();
        return hr;
    }
    if (!IsResponse(token, kTokenSize)) {
        if (object)
            object->Release();
        return E_ACCESSDENIED;
    }
    *ppvObject = object;
    return S_OK;
}
