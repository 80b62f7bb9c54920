// IDispatch of the library's dual interfaces, through the registered type library
// TvQELClientAPILib 1.0: each interface's type information is looked up on first use and kept
// for the process.
#pragma once

#include <oaidl.h>

namespace Torvan::TVQEL::ClientApi {

// The type information of one interface of the registered library, or the failure.
HRESULT GetClientApiTypeInfo(REFIID iid, LCID locale, ITypeInfo** info);

template <class Interface> class TvDispatchImpl : public Interface {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override
    {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        return GetClientApiTypeInfo(__uuidof(Interface), locale, info);
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override
    {
        ITypeInfo* info = nullptr;
        HRESULT hr = GetClientApiTypeInfo(__uuidof(Interface), locale, &info);
        if (FAILED(hr))
            return hr;
        hr = info->GetIDsOfNames(names, count, ids);
        info->Release();
        return hr;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError) override
    {
        ITypeInfo* info = nullptr;
        HRESULT hr = GetClientApiTypeInfo(__uuidof(Interface), locale, &info);
        if (FAILED(hr))
            return hr;
        hr = info->Invoke(static_cast<Interface*>(this), id, flags, params, result, exception, argError);
        info->Release();
        return hr;
    }
};

}  // namespace Torvan::TVQEL::ClientApi
