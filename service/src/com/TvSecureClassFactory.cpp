/*
 * Creates the service's COM objects for callers whose module passes a check, and ties each factory
 * to the module's lock count. CreateClassObject builds a factory and hands out its first
 * reference; CreateInstance tests the caller, then lets CreateInstanceInternal run the stored
 * creator. Both interfaces share one reference count.
 */
#include "com/TvSecureClassFactory.h"

#include "com/TvQELServiceModule.h"
#include "moduletrust/ModuleTrust.h"

#include <new>

namespace Torvan::TVQEL::ComServer {

// Not inlined, so that the return address is that of the code that called through the vtable.
__attribute__((noinline)) STDMETHODIMP CTvSecureClassFactory::CreateInstance(REFIID iid, IUnknown** object)
{
    const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    // Zero is the one passing answer; any other value ends the call before the creator runs.
    if (ModuleTrust::IsModuleAtAddressTrusted(caller) != 0)
        return E_ACCESSDENIED;
    return CreateInstanceInternal(iid, object);
}

HRESULT CTvSecureClassFactory::CreateInstanceInternal(REFIID iid, IUnknown** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!m_creator)
        return E_UNEXPECTED;
    return m_creator(nullptr, iid, reinterpret_cast<void**>(object));
}

HRESULT CTvSecureClassFactory::FactoryQueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // The two bases have different pointers. IUnknown is answered with the same one each time,
    // because COM compares IUnknown pointers to tell objects apart.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITvQELClassFactory))
        *object = static_cast<ITvQELClassFactory*>(this);
    else if (IsEqualIID(iid, IID_ITvClassFactory_PreComponentization))
        *object = static_cast<ITvClassFactory_PreComponentization*>(this);
    else
        return E_NOINTERFACE;
    static_cast<ITvQELClassFactory*>(this)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CTvATLSecureClassFactory::AddRef()
{
    const ULONG count = ++m_refCount;
    // Only the step from 1 to 2 locks, so three references still hold one lock; Release undoes it
    // on the step from 2 to 1.
    if (count == 2)
        CTvQELServiceModule::Instance().Lock();
    return count;
}

STDMETHODIMP_(ULONG) CTvATLSecureClassFactory::Release()
{
    const ULONG count = --m_refCount;
    if (count == 1)
        CTvQELServiceModule::Instance().Unlock();
    else if (count == 0)
        delete this;
    return count;
}

HRESULT CTvATLSecureClassFactory::CreateClassObject(InstanceCreator creator, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    auto* factory = new (std::nothrow) CTvATLSecureClassFactory(creator);
    if (!factory)
        return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, object);
    // A failed QueryInterface added no reference, so the count is still 0 and Release could not
    // free the factory.
    if (FAILED(hr))
        delete factory;
    return hr;
}

}  // namespace Torvan::TVQEL::ComServer
