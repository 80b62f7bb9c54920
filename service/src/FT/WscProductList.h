// The Windows Security Center product list (Windows 8 and later), declared here because the
// mingw-w64 headers carry no declaration of it. Only the members the security provider calls
// are named; the vtable order is the platform's.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace DAClient {

// WSC_SECURITY_PROVIDER_ANTIVIRUS: the product kind the list is initialised for.
constexpr ULONG kWscProviderAntivirus = 4;

// WSC_SECURITY_PRODUCT_STATE.
enum WscProductState : LONG { kWscStateOn = 0, kWscStateOff = 1, kWscStateSnoozed = 2, kWscStateExpired = 3 };

// {17072F7B-9ABE-4A74-A261-1EB76B55107A}
constexpr CLSID kClsidWscProductList = {0x17072F7B, 0x9ABE, 0x4A74, {0xA2, 0x61, 0x1E, 0xB7, 0x6B, 0x55, 0x10, 0x7A}};
// {722A338C-6E8E-4E72-AC27-1417FB0C81C2}
constexpr IID kIidWscProductList = {0x722A338C, 0x6E8E, 0x4E72, {0xAC, 0x27, 0x14, 0x17, 0xFB, 0x0C, 0x81, 0xC2}};

struct IWscProduct : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_ProductName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ProductState(WscProductState* state) = 0;
    // The platform's interface goes on with members the provider does not call.
};

struct IWSCProductList : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct** product) = 0;
};

}  // namespace DAClient
