/*
 * Passes creation requests to the function given at construction and turns server locks into
 * changes of the module's lock count.
 */
#include "clientapi/TvClassFactory.h"

#include "clientapi/TvQELClientAPIModule.h"

namespace Torvan::TVQEL::ClientApi {

STDMETHODIMP CTvClassFactory::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // The pointer is returned without AddRef because this factory's count is fixed.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CTvClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    // The null, aggregation and interface checks are left to the creator, as in `CreateComObject`.
    return m_creator(outer, iid, object);
}

STDMETHODIMP CTvClassFactory::LockServer(BOOL lock)
{
    if (lock)
        Module().Lock();
    else
        Module().Unlock();
    return S_OK;
}

}  // namespace Torvan::TVQEL::ClientApi
