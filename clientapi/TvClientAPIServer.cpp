/*
 * Answers class object requests, the unload question and self-registration, with `kClasses` as the
 * shared table. A class request finds its row, builds the factory on first use and queries it.
 * Registration and unregistration walk the same rows, passing each script id to
 * `RunRegistryScript`, and handle the type library last. Both run under the system locale and stop
 * at the first failing script.
 */
#include "clientapi/TvClientAPIServer.h"

#include "clientapi/TvCDCObject.h"
#include "clientapi/TvClassFactory.h"
#include "clientapi/TvGenericCacheObject.h"
#include "clientapi/TvQELClient.h"
#include "clientapi/TvQELClientAPIModule.h"
#include "clientapi/TvQELClientAutomation.h"
#include "clientapi/TvClientRegistryScripts.h"
#include "clientapi/TvSmartLookupClient.h"

#include <oleauto.h>

namespace Torvan::TVQEL::ClientApi::Server {

namespace {

struct ClassEntry {
    const CLSID* clsid;
    InstanceCreator creator;
    int script;
    CTvClassFactory* factory;
};

// A new class needs a row here and a row with the same id in `kScripts`. Without the latter,
// `RunRegistryScript` returns E_INVALIDARG and registration stops at that class.
ClassEntry kClasses[] = {
    {&CLSID_TvCDCObject, &CreateComObject<CTvCDCObject>, 107, nullptr},
    {&CLSID_TvQELClient, &CreateComObject<CTvQELClient>, 106, nullptr},
    {&CLSID_TvSmartLookup, &CreateComObject<CTvSmartLookupClient>, 110, nullptr},
    {&CLSID_TvQELClientAutomation, &CreateComObject<CTvQELClientAutomation>, 108, nullptr},
    {&CLSID_TvGenericCacheObject, &CreateComObject<CTvGenericCacheObject>, 109, nullptr},
};

// Runs `body` with the thread locale set to the system default.
template <class Body> HRESULT WithSystemLocale(Body&& body)
{
    // The locale belongs to the calling thread, so it is saved here and put back after `body`.
    const LCID previous = GetThreadLocale();
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    const HRESULT hr = body();
    SetThreadLocale(previous);
    return hr;
}

}  // namespace

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    CTvQELClientAPIModule& module = Module();
    if (module.InitFailed())
        return E_UNEXPECTED;
    for (ClassEntry& entry : kClasses) {
        if (!IsEqualCLSID(*entry.clsid, clsid))
            continue;
        {
            // The lock covers both the test and the creation, so two first requests cannot each
            // build a factory. It is released before the query, which is possible because a
            // factory, once set, is not replaced.
            CriticalSectionLock lock(module.ModuleLock());
            if (!entry.factory) {
                entry.factory = new (std::nothrow) CTvClassFactory(entry.creator);
                if (!entry.factory)
                    return E_OUTOFMEMORY;
            }
        }
        return entry.factory->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow()
{
    return Module().GetLockCount() != 0 ? S_FALSE : S_OK;
}

HRESULT RegisterServer()
{
    return WithSystemLocale([] {
        const std::wstring path = Module().ModulePath();
        if (path.empty())
            return E_FAIL;
        HRESULT hr = RunRegistryScript(kAppIdScript, true, path);
        // Each pass tests the result of the one before, starting with the application id script. A
        // failure in the last row, 110, is therefore caught only by the check after the loop.
        for (const ClassEntry& entry : kClasses) {
            if (FAILED(hr))
                return hr;
            hr = RunRegistryScript(entry.script, true, path);
        }
        if (FAILED(hr))
            return hr;
        ITypeLib* library = nullptr;
        // REGKIND_NONE loads the library without registering it, which leaves the registry writes
        // to `RegisterTypeLib` below.
        hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
        if (FAILED(hr))
            return hr;
        hr = RegisterTypeLib(library, const_cast<OLECHAR*>(path.c_str()), nullptr);
        library->Release();
        return hr;
    });
}

HRESULT UnregisterServer()
{
    return WithSystemLocale([] {
        const std::wstring path = Module().ModulePath();
        // The path is not checked for being empty here, since the removal branch of a script does
        // not use it.
        HRESULT hr = RunRegistryScript(kAppIdScript, false, path);
        for (const ClassEntry& entry : kClasses) {
            if (FAILED(hr))
                return hr;
            hr = RunRegistryScript(entry.script, false, path);
        }
        if (FAILED(hr))
            return hr;
        // A library that is not registered is as unregistered as it gets.
        BSTR registered = nullptr;
        // The lookup only tests for presence: the returned path is freed unread. Version 1.0 and
        // locale 1033 must match the call that unregisters.
        if (FAILED(QueryPathOfRegTypeLib(kClientApiLibId, 1, 0, 1033, &registered)))
            return S_OK;
        SysFreeString(registered);
        return UnRegisterTypeLib(kClientApiLibId, 1, 0, 1033, SYS_WIN64);
    });
}

}  // namespace Torvan::TVQEL::ClientApi::Server
