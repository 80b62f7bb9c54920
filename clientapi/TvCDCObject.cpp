/*
 * Turns each automation call into one call on a shim pointer obtained from `m_connection`. A
 * public method refuses bad arguments with E_INVALIDARG before a connection is tried, then gives
 * `Forward` a lambda that makes the actual shim call. `Forward` holds the shim reference and the
 * error string for the length of that call, and asks the connection to drop the pointer when the
 * failure counts as a disconnection.
 */
#include "clientapi/TvCDCObject.h"

namespace Torvan::TVQEL::ClientApi {

CTvCDCObject::CTvCDCObject(IUnknown* outer)
    : CTvComObjectRoot(outer, true), m_connection(CLSID_TvCDCObjectShim, IID_ITvCDCObjectShim)
{
}

CTvCDCObject::~CTvCDCObject() = default;

void* CTvCDCObject::FindInterface(REFIID iid)
{
    // Each cast selects one interface base, because `InnerQueryInterface` turns the returned void
    // pointer straight back into an IUnknown to count it. A plain `this` would point at the wrong
    // part of the object. IDispatch is answered by the dual interface.
    if (IsEqualIID(iid, IID_ITvCDCObject) || IsEqualIID(iid, IID_IDispatch))
        return static_cast<ITvCDCObject*>(this);
    if (IsEqualIID(iid, IID_IObjectSafety))
        return static_cast<IObjectSafety*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CTvCDCObject::InterfaceSupportsErrorInfo(REFIID)
{
    return S_OK;
}

HRESULT CTvCDCObject::ConnectToService()
{
    ITvCDCObjectShim* shim = nullptr;
    const HRESULT hr = m_connection.Acquire(&shim);
    // Only the result matters here, so the reference that `Acquire` handed out is given back at
    // once.
    if (SUCCEEDED(hr))
        shim->Release();
    return hr;
}

template <class Call> HRESULT CTvCDCObject::Forward(bool withText, Call&& call)
{
    ITvCDCObjectShim* shim = nullptr;
    HRESULT hr = m_connection.Acquire(&shim);
    // No shim was obtained, so there is nothing to release and no error text to publish.
    if (FAILED(hr))
        return hr;
    BSTR errMesg = nullptr;
    hr = call(shim, &errMesg);
    if (FAILED(hr)) {
        // The text has to be published before the string is freed below.
        if (withText)
            SetErrorInfoFromText(errMesg);
        // Done while this call still holds its own reference, so the pointer stays valid until
        // `Release` below.
        if (IsDisconnection(hr))
            m_connection.DropIf(shim);
    }
    // Runs on success too, and accepts the null that remains when the call set no text.
    SysFreeString(errMesg);
    shim->Release();
    return hr;
}

STDMETHODIMP CTvCDCObject::Initialize(BSTR jsonParams)
{
    if (!HasText(jsonParams))
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) { return shim->Initialize(jsonParams, err); });
}

STDMETHODIMP CTvCDCObject::GetData(BSTR appid, BSTR svcName, BSTR* svcData)
{
    if (!HasText(appid) || !HasText(svcName))
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) { return shim->GetData(appid, svcName, svcData, err); });
}

STDMETHODIMP CTvCDCObject::SetData(BSTR appid, BSTR svcName, BSTR svcData, BSTR initParams, int nRefreshInterval,
                                   BSTR actionType)
{
    // The two data strings may be empty but not null: an allocated BSTR of length 0 passes, a null
    // one gives E_INVALIDARG.
    if (!HasText(appid) || !HasText(svcName) || !HasText(actionType) || !svcData || !initParams)
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) {
        return shim->SetData(appid, svcName, svcData, initParams, nRefreshInterval, actionType, err);
    });
}

STDMETHODIMP CTvCDCObject::GetDiscoveredDevices(BSTR appid, BSTR nwId, BSTR* devList)
{
    // An empty `nwId` is let through to the shim; only null is refused.
    if (!HasText(appid) || !nwId)
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) {
        return shim->GetDiscoveredDevices(appid, nwId, devList, err);
    });
}

STDMETHODIMP CTvCDCObject::Subscribe(BSTR appid, BSTR svcName, VARIANT pDispCallback)
{
    // The type must be exactly VT_DISPATCH, so a by-reference variant (VT_DISPATCH | VT_BYREF) is
    // refused as well.
    if (!HasText(appid) || !HasText(svcName) || V_VT(&pDispCallback) != VT_DISPATCH)
        return E_INVALIDARG;
    // The shim's method has no error text parameter, so the lambda ignores the second argument and
    // `withText` is false.
    return Forward(false, [&](ITvCDCObjectShim* shim, BSTR*) { return shim->Subscribe(appid, svcName, pDispCallback); });
}

STDMETHODIMP CTvCDCObject::Unsubscribe(BSTR appid, BSTR svcName)
{
    if (!HasText(appid) || !HasText(svcName))
        return E_INVALIDARG;
    return Forward(false, [&](ITvCDCObjectShim* shim, BSTR*) { return shim->Unsubscribe(appid, svcName); });
}

STDMETHODIMP CTvCDCObject::StartDiscovery(BSTR appid)
{
    if (!HasText(appid))
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) { return shim->StartDiscovery(appid, err); });
}

STDMETHODIMP CTvCDCObject::StopDiscovery(BSTR appid)
{
    if (!HasText(appid))
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) { return shim->StopDiscovery(appid, err); });
}

STDMETHODIMP CTvCDCObject::ResetTTLForService(BSTR appid, BSTR svcName)
{
    if (!HasText(appid) || !HasText(svcName))
        return E_INVALIDARG;
    return Forward(true, [&](ITvCDCObjectShim* shim, BSTR* err) { return shim->ResetTTLForService(appid, svcName, err); });
}

}  // namespace Torvan::TVQEL::ClientApi
