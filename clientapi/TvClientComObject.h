// The frame of the library's COM objects: the inner (non-delegating) unknown that makes every
// class aggregatable, the reference count, the module lock a live object holds, the host check of
// the creation and the aggregated free-threaded marshaler, and the creation path the class
// factories and the client object use.
#pragma once

#include "clientapi/TvQELClientAPIModule.h"

#include <objbase.h>
#include <oaidl.h>
#include <ocidl.h>
#include <objsafe.h>

#include <new>

namespace Torvan::TVQEL::ClientApi {

class CTvComObjectRoot {
public:
    // `interlocked` false: the count is for one apartment only (plain increments).
    CTvComObjectRoot(IUnknown* outer, bool interlocked);
    CTvComObjectRoot(const CTvComObjectRoot&) = delete;
    CTvComObjectRoot& operator=(const CTvComObjectRoot&) = delete;

    // The non-delegating unknown: what an outer object holds, and what a plain object is.
    IUnknown* InnerUnknown() { return &m_inner; }
    // Where every interface's IUnknown methods go.
    IUnknown* ControllingUnknown() { return m_outer ? m_outer : &m_inner; }

    // Steps of the creation after construction: the host check and the marshaler by default.
    virtual HRESULT FinalConstruct();

protected:
    virtual ~CTvComObjectRoot();

    // The object's own interfaces (not IUnknown, not IMarshal), or null.
    virtual void* FindInterface(REFIID iid) = 0;

    // The program this process runs must pass the module trust check.
    static HRESULT CheckHost();
    HRESULT AggregateMarshaler();

    HRESULT OuterQueryInterface(REFIID iid, void** object) { return ControllingUnknown()->QueryInterface(iid, object); }
    ULONG OuterAddRef() { return ControllingUnknown()->AddRef(); }
    ULONG OuterRelease() { return ControllingUnknown()->Release(); }

private:
    struct Inner : IUnknown {
        CTvComObjectRoot* owner = nullptr;
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return owner->InnerQueryInterface(iid, object); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->InnerAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->InnerRelease(); }
    };

    HRESULT InnerQueryInterface(REFIID iid, void** object);
    ULONG InnerAddRef();
    ULONG InnerRelease();

    template <class T> friend HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object);

    Inner m_inner;
    IUnknown* m_outer;
    bool m_interlocked;
    LONG m_refCount = 0;
    IUnknown* m_marshaler = nullptr;
    ModuleReference m_moduleReference;
};

// Builds an object of class T (constructor taking the outer unknown), completes its creation and
// queries it; the half-built object is destroyed on any failure.
template <class T> HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    T* created = new (std::nothrow) T(outer);
    if (!created)
        return E_OUTOFMEMORY;
    CTvComObjectRoot* root = created;
    root->InnerAddRef();
    HRESULT hr = root->FinalConstruct();
    if (SUCCEEDED(hr))
        hr = root->InnerQueryInterface(iid, object);
    root->InnerRelease();
    return hr;
}

// IUnknown of an interface of a CTvComObjectRoot-derived class, sent to the controlling unknown.
#define TVQEL_DELEGATE_IUNKNOWN                                                                       \
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override { return OuterQueryInterface(iid, object); } \
    STDMETHODIMP_(ULONG) AddRef() override { return OuterAddRef(); }                                  \
    STDMETHODIMP_(ULONG) Release() override { return OuterRelease(); }

// IObjectSafety that claims no safety: the objects act for the signed host that created them, so a
// script host that drives only objects safe for untrusted callers and data must not drive these.
template <class Base> class TvObjectSafetyImpl : public IObjectSafety {
public:
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID, DWORD* supported, DWORD* enabled) override
    {
        if (!supported || !enabled)
            return E_POINTER;
        *supported = 0;
        *enabled = 0;
        return S_OK;
    }
    // Asking for no option is granted; asking for any is refused, as for an option not supported.
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID, DWORD optionSetMask, DWORD) override
    {
        return optionSetMask == 0 ? S_OK : E_FAIL;
    }
};

// True for a non-null text of at least one character.
inline bool HasText(BSTR text)
{
    return text && SysStringLen(text) > 0;
}

}  // namespace Torvan::TVQEL::ClientApi
