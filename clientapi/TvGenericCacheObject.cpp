/*
 * Relays generic cache calls to a shim in the service through one connection object. Each public
 * method tests its strings and output pointer, then passes `Forward` a lambda holding the shim
 * call. `Forward` acquires the shim, runs the lambda and releases the shim. On failure it also
 * passes on the error information and, for a disconnection, asks the connection to drop the
 * pointer.
 */
#include "clientapi/TvGenericCacheObject.h"

namespace Torvan::TVQEL::ClientApi {

CTvGenericCacheObject::CTvGenericCacheObject(IUnknown* outer)
    : CTvComObjectRoot(outer, true), m_connection(CLSID_TvGenericCacheShim, IID_ITvGenericCacheShim)
{
}

CTvGenericCacheObject::~CTvGenericCacheObject() = default;

void* CTvGenericCacheObject::FindInterface(REFIID iid)
{
    // IDispatch shares the pointer of the dual interface. The casts matter because the caller
    // treats the void pointer as an IUnknown.
    if (IsEqualIID(iid, IID_ITvGenericCacheObject) || IsEqualIID(iid, IID_IDispatch))
        return static_cast<ITvGenericCacheObject*>(this);
    if (IsEqualIID(iid, IID_IObjectSafety))
        return static_cast<IObjectSafety*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CTvGenericCacheObject::InterfaceSupportsErrorInfo(REFIID)
{
    return S_OK;
}

HRESULT CTvGenericCacheObject::ConnectToService()
{
    ITvGenericCacheShim* shim = nullptr;
    const HRESULT hr = m_connection.Acquire(&shim);
    // This is only a connection test, so the extra reference is returned straight away and the
    // caller sees just the result.
    if (SUCCEEDED(hr))
        shim->Release();
    return hr;
}

// The template is defined in this source file, so the methods that use it have to stay here too.
template <class Call> HRESULT CTvGenericCacheObject::Forward(Call&& call)
{
    ITvGenericCacheShim* shim = nullptr;
    HRESULT hr = m_connection.Acquire(&shim);
    if (FAILED(hr))
        return hr;
    hr = call(shim);
    if (FAILED(hr)) {
        // The shim methods have no error text parameter, so failure details are fetched through
        // the shim pointer. This happens before the pointer is dropped or released.
        PassOnErrorInfo(shim, CLSID_TvGenericCacheShim);
        if (IsDisconnection(hr))
            m_connection.DropIf(shim);
    }
    shim->Release();
    return hr;
}

STDMETHODIMP CTvGenericCacheObject::Initialize(BSTR appid, BSTR svcName, BSTR svcData)
{
    // All three strings need at least one character, so an empty `svcData` is refused here, unlike
    // in `SetDataForLocalService`.
    if (!HasText(appid) || !HasText(svcName) || !HasText(svcData))
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->Initialize(appid, svcName, svcData); });
}

STDMETHODIMP CTvGenericCacheObject::GetData(BSTR appid, BSTR svcName, BSTR* svcData)
{
    // The output pointer is checked as well, so a null one fails before the service is contacted.
    if (!HasText(appid) || !HasText(svcName) || !svcData)
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->GetData(appid, svcName, svcData); });
}

STDMETHODIMP CTvGenericCacheObject::SetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR svcData)
{
    if (!HasText(appid) || !HasText(svcName) || !HasText(actionType) || !HasText(svcData))
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->SetCacheParams(appid, svcName, actionType, svcData); });
}

STDMETHODIMP CTvGenericCacheObject::SetDataForLocalService(BSTR appid, BSTR svcName, BSTR svcData)
{
    // `svcData` may be empty but not null: a BSTR of length 0 is forwarded, a null one gives
    // E_INVALIDARG.
    if (!HasText(appid) || !HasText(svcName) || !svcData)
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->SetDataForLocalService(appid, svcName, svcData); });
}

STDMETHODIMP CTvGenericCacheObject::DeleteLocalService(BSTR appid, BSTR svcName)
{
    if (!HasText(appid) || !HasText(svcName))
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->DeleteLocalService(appid, svcName); });
}

STDMETHODIMP CTvGenericCacheObject::GetCacheParams(BSTR appid, BSTR svcName, BSTR actionType, BSTR* data)
{
    // `data` receives the result and is tested only for null; the three input strings must contain
    // text.
    if (!HasText(appid) || !HasText(svcName) || !HasText(actionType) || !data)
        return E_INVALIDARG;
    return Forward([&](ITvGenericCacheShim* shim) { return shim->GetCacheParams(appid, svcName, actionType, data); });
}

}  // namespace Torvan::TVQEL::ClientApi
