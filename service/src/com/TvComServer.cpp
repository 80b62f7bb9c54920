/*
 * Publishes the module's class objects to COM and forwards the DLL entry points to the module
 * singleton. RegisterClassObjects walks a fixed table, obtains a factory for each class through
 * DllGetClassObject and hands it to COM or to the supplied registrar. The cookies collected on the
 * way are the only record of what was registered, so the caller must keep the list and pass it to
 * RevokeClassObjects, also after a failed registration.
 */
#include "com/TvComServer.h"

#include "com/TvQELServiceModule.h"
#include "etwlogging/TvQELLogger.h"

#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"


namespace Torvan::TVQEL::ComServer {

namespace {

constexpr const wchar_t kRegisterClassObject[] = L"CTvQELServiceImpl::_RegisterClassObject";

// Registry text is written with the system's default locale, whatever the calling thread uses.
class SystemLocaleScope {
public:
    // The locale belongs to the thread, so the previous one is saved here and put back by the
    // destructor on any exit, including an exception.
    SystemLocaleScope() : m_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { SetThreadLocale(m_previous); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID m_previous;
};

bool RegisterClassObject(const wchar_t* name, REFCLSID clsid, std::vector<DWORD>& cookies,
                         const ClassObjectRegistrar& registrar)
{
    ITvQELClassFactory* factory = nullptr;
    // Asking for ITvQELClassFactory rather than IUnknown means that a class whose factory lacks
    // this interface is not registered.
    HRESULT hr = ComServer::DllGetClassObject(clsid, IID_ITvQELClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        QELLOG_ERROR(kRegisterClassObject, L"DllGetClassObject() failed for %s, hr=%x", name,
                     static_cast<unsigned>(hr));
        return false;
    }
    IUnknown* unknown = nullptr;
    hr = factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr) || !unknown) {
        QELLOG_ERROR(kRegisterClassObject, L"Failed to query IUnknown for %s, hr=%x", name,
                     static_cast<unsigned>(hr));
        factory->Release();
        return false;
    }
    DWORD cookie = 0;
    hr = registrar ? registrar(clsid, unknown, &cookie)
                   : CoRegisterClassObject(clsid, unknown, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // Both local references are dropped before the result is checked, so success and failure
    // release alike; COM holds its own reference to a registered object.
    unknown->Release();
    factory->Release();
    if (FAILED(hr)) {
        QELLOG_ERROR(kRegisterClassObject, L"CoRegisterClassObject() failed for %s, hr=%x", name,
                     static_cast<unsigned>(hr));
        return false;
    }
    // A cookie enters the list only after success. If the third class fails, the list has gained
    // two cookies and the caller can still revoke those.
    cookies.push_back(cookie);
    return true;
}

}  // namespace

HRESULT DllCanUnloadNow()
{
    return CTvQELServiceModule::Instance().GetLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return CTvQELServiceModule::Instance().GetClassObject(clsid, iid, object);
}

HRESULT DllRegisterServer()
{
    SystemLocaleScope locale;
    return CTvQELServiceModule::Instance().RegisterServer(true);
}

HRESULT DllUnregisterServer()
{
    SystemLocaleScope locale;
    return CTvQELServiceModule::Instance().UnregisterServer(true);
}

bool RegisterClassObjects(std::vector<DWORD>& cookies, const ClassObjectRegistrar& registrar)
{
    // The lookup shim is not here: it is made only by the client shim's CreateLookup.
    static const struct {
        const wchar_t* name;
        const CLSID* clsid;
    } kClasses[] = {
        {L"TvQELClientShim", &CLSID_TvQELClientShim},
        {L"TvCDCObjectShim", &CLSID_TvCDCObjectShim},
        {L"TvGenericCacheShim", &CLSID_TvGenericCacheShim},
    };
    for (const auto& entry : kClasses) {
        if (!RegisterClassObject(entry.name, *entry.clsid, cookies, registrar))
            return false;
    }
    return true;
}

void RevokeClassObjects(std::vector<DWORD>& cookies)
{
    for (DWORD cookie : cookies) {
        // A registrar may succeed without setting its cookie, which then stays 0 and has nothing
        // to revoke.
        if (cookie != 0)
            CoRevokeClassObject(cookie);
    }
    // Emptying the list makes a second call harmless, as no cookie is revoked twice.
    cookies.clear();
}

}  // namespace Torvan::TVQEL::ComServer
