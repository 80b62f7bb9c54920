/*
 * Turns COM calls into calls on the cloud data SDK or, for device discovery, on the running
 * service object. The methods check their pointer arguments first and then run their work inside
 * CdcFrame, which takes a lease on the services, fetches the SDK when the operation needs it and
 * turns exceptions into HRESULTs. The SDK pointer is fetched again for each call and not stored in
 * the shim. Result text leaves through HandOut, and the SDK's failure text through ReportFailure.
 */
#include "com/TvCDCObjectShim.h"

#include "com/TvCallbackFacade.h"
#include "com/TvShimServicesAccess.h"

#include <comdef.h>

#include <memory>
#include <new>

namespace Torvan::TVQEL::ComServer {

namespace {

// The SDK's failure goes to errMesg; a missing errMesg pointer only loses the text.
HRESULT ReportFailure(const std::wstring& message, BSTR* errMesg)
{
    // When memory is exhausted ToBstr gives null, so the caller sees E_FAIL with a null text.
    if (errMesg)
        *errMesg = ToBstr(message);
    return E_FAIL;
}

// Runs one operation: E_FAIL without the services (or, when `needsSdk`, without the cloud data
// SDK), E_FAIL with the message for a CTvCDCException, and no exception out of the COM method.
template <class Call>
HRESULT CdcFrame(bool needsSdk, BSTR* errMesg, Call&& call)
{
    try {
        // The lease is declared before the SDK holder, so it is destroyed after it and covers the
        // whole call, including the conversion of a failure message.
        ShimServicesLease lease;
        if (!lease.Get())
            return E_FAIL;
        TSafePtr<ITvCdcSdk> sdk;
        if (needsSdk && (!lease.Get()->GetCdcSdk(sdk) || !sdk))
            return E_FAIL;
        // This inner block handles just the SDK's own exception. Other types pass to the outer
        // handlers, which return a code and leave errMesg untouched.
        try {
            return call(*lease.Get(), sdk.Get());
        } catch (const CTvCDCException& failure) {
            return ReportFailure(failure.WhatWide(), errMesg);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const _com_error& failure) {
        return failure.Error();
    } catch (...) {
        return E_FAIL;
    }
}

// An empty text becomes a zero-length BSTR, not null, so a null copy means exhausted memory. `out`
// is written on success alone, and the caller then owns the string.
HRESULT HandOut(const std::wstring& text, BSTR* out)
{
    BSTR copy = ToBstr(text);
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

}  // namespace

void* CTvCDCObjectShim::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ITvCDCObjectShim))
        return static_cast<ITvCDCObjectShim*>(this);
    return nullptr;
}

STDMETHODIMP CTvCDCObjectShim::Initialize(BSTR jsonParams, BSTR* errMesg)
{
    return CdcFrame(true, errMesg, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        sdk->Initialize(FromBstr(jsonParams));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::GetData(BSTR appid, BSTR svcName, BSTR* svcData, BSTR* errMesg)
{
    if (!svcData)
        return E_INVALIDARG;
    return CdcFrame(true, errMesg, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        std::wstring data;
        sdk->GetData(FromBstr(appid), FromBstr(svcName), data);
        return HandOut(data, svcData);
    });
}

STDMETHODIMP CTvCDCObjectShim::SetData(BSTR appid, BSTR svcName, BSTR svcData, BSTR initParams, LONG nRefreshInterval,
                                       BSTR actionType, BSTR* errMesg)
{
    // svcData is an input here: a null pointer is refused, while a non-null BSTR of length zero
    // goes on to the SDK as empty text.
    if (!svcData)
        return E_INVALIDARG;
    return CdcFrame(true, errMesg, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        sdk->SetData(FromBstr(appid), FromBstr(svcName), FromBstr(svcData), FromBstr(initParams), nRefreshInterval,
                     FromBstr(actionType));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::GetDiscoveredDevices(BSTR appid, BSTR nwId, BSTR* devList, BSTR* errMesg)
{
    if (!devList)
        return E_INVALIDARG;
    // Passing false skips GetCdcSdk, so discovery does not depend on the cloud data SDK being
    // available.
    return CdcFrame(false, errMesg, [&](ITvShimServices& services, ITvCdcSdk*) {
        std::wstring list;
        services.GetDiscoveredDevices(FromBstr(appid), FromBstr(nwId), list);
        return HandOut(list, devList);
    });
}

STDMETHODIMP CTvCDCObjectShim::Subscribe(BSTR appid, BSTR svcName, VARIANT pDispCallback)
{
    // The type must match exactly, so a by-reference variant (VT_DISPATCH | VT_BYREF) is refused
    // too.
    if (pDispCallback.vt != VT_DISPATCH || !pDispCallback.pdispVal)
        return E_INVALIDARG;
    // The method has no errMesg parameter, so the text of an SDK failure is dropped and the client
    // sees plain E_FAIL.
    return CdcFrame(true, nullptr, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        IDispatch* self = nullptr;
        // Success adds a reference that both paths below must give back. E_NOINTERFACE is
        // tolerated and leaves `self` null, hence the null checks before Release.
        HRESULT hr = QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&self));
        if (FAILED(hr) && hr != E_NOINTERFACE)
            return hr;
        // CTvJSFunction keeps its own reference to the shim and registers the callback in the
        // Global Interface Table, so the subscription outlives the client's reference to us.
        std::shared_ptr<CTvJSFunction> function;
        try {
            function = std::make_shared<CTvJSFunction>(self, pDispCallback.pdispVal);
        } catch (...) {
            if (self)
                self->Release();
            throw;
        }
        if (self)
            self->Release();
        sdk->Subscribe(FromBstr(appid), FromBstr(svcName), std::make_shared<CTvCallbackFacade>(function));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::Unsubscribe(BSTR appid, BSTR svcName)
{
    return CdcFrame(true, nullptr, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        sdk->Unsubscribe(FromBstr(appid), FromBstr(svcName));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::StartDiscovery(BSTR appid, BSTR* errMesg)
{
    return CdcFrame(false, errMesg, [&](ITvShimServices& services, ITvCdcSdk*) {
        services.StartDiscovery(FromBstr(appid));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::StopDiscovery(BSTR appid, BSTR* errMesg)
{
    return CdcFrame(false, errMesg, [&](ITvShimServices& services, ITvCdcSdk*) {
        services.StopDiscovery(FromBstr(appid));
        return S_OK;
    });
}

STDMETHODIMP CTvCDCObjectShim::ResetTTLForService(BSTR appid, BSTR svcName, BSTR* errMesg)
{
    return CdcFrame(true, errMesg, [&](ITvShimServices&, ITvCdcSdk* sdk) {
        sdk->ResetTTLForService(FromBstr(appid), FromBstr(svcName));
        return S_OK;
    });
}

}  // namespace Torvan::TVQEL::ComServer
