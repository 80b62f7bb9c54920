// The frame of every COM object of the service's COM server: an atomic reference count, the
// module lock a live object holds, the aggregated free-threaded marshaler (so that callers in
// the service process use an object from any apartment directly), the instance creator the
// class factory calls, and IDispatch through the module's type library for dual interfaces.
#pragma once

#include "com/TvComSupport.h"

#include <objbase.h>
#include <oaidl.h>

#include <atomic>
#include <new>

namespace Torvan::TVQEL::ComServer {

// The instance creator of a class: an outer object (the factory passes none), the IID wanted
// and the out pointer.
using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

class CTvComObjectRoot {
public:
    CTvComObjectRoot() = default;
    CTvComObjectRoot(const CTvComObjectRoot&) = delete;
    CTvComObjectRoot& operator=(const CTvComObjectRoot&) = delete;

    ULONG InternalAddRef() { return ++m_refCount; }
    ULONG InternalRelease()
    {
        const ULONG remaining = --m_refCount;
        if (remaining == 0)
            delete this;
        return remaining;
    }

    // Aggregates the free-threaded marshaler into the object.
    HRESULT FinalConstruct()
    {
        return CoCreateFreeThreadedMarshaler(ControllingUnknown(), &m_marshaler);
    }

protected:
    virtual ~CTvComObjectRoot()
    {
        if (m_marshaler)
            m_marshaler->Release();
    }

    // The object's own interfaces; IUnknown must give the controlling unknown.
    virtual void* FindInterface(REFIID iid) = 0;
    IUnknown* ControllingUnknown() { return static_cast<IUnknown*>(FindInterface(IID_IUnknown)); }

    HRESULT InternalQueryInterface(REFIID iid, void** object)
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IMarshal))
            return m_marshaler ? m_marshaler->QueryInterface(iid, object) : E_NOINTERFACE;
        void* found = FindInterface(iid);
        if (!found)
            return E_NOINTERFACE;
        InternalAddRef();
        *object = found;
        return S_OK;
    }

    template <class T>
    friend HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object);

private:
    std::atomic<ULONG> m_refCount{0};
    IUnknown* m_marshaler = nullptr;
    ModuleLockHolder m_moduleLock;
};

// The IUnknown methods of a class derived from CTvComObjectRoot; one set serves every COM
// interface the class implements.
#define QEL_COM_IUNKNOWN_METHODS                                                                     \
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override                                \
    {                                                                                                \
        return InternalQueryInterface(iid, object);                                                  \
    }                                                                                                \
    STDMETHODIMP_(ULONG) AddRef() override { return InternalAddRef(); }                              \
    STDMETHODIMP_(ULONG) Release() override { return InternalRelease(); }

// Makes one object of class T and asks it for `iid`. Aggregation is not offered: the service's
// factories never pass an outer object.
template <class T>
HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    T* created = nullptr;
    try {
        created = new (std::nothrow) T();
    } catch (...) {
        created = nullptr;
    }
    if (!created)
        return E_OUTOFMEMORY;
    // The extra reference keeps the object alive through its own set-up; the last Release
    // deletes it when the set-up or the interface request failed.
    created->InternalAddRef();
    HRESULT hr = created->FinalConstruct();
    if (SUCCEEDED(hr))
        hr = created->InternalQueryInterface(iid, object);
    created->InternalRelease();
    return hr;
}

// IDispatch of a dual interface, answered by the interface's type information.
template <class Itf>
class CTvDispatchImpl : public Itf {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = GetModuleTypeInfo(__uuidof(Itf)) ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override
    {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        ITypeInfo* found = GetModuleTypeInfo(__uuidof(Itf));
        if (!found)
            return TYPE_E_ELEMENTNOTFOUND;
        found->AddRef();
        *info = found;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        ITypeInfo* info = GetModuleTypeInfo(__uuidof(Itf));
        return info ? info->GetIDsOfNames(names, count, ids) : E_UNEXPECTED;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError) override
    {
        if (!IsEqualIID(riid, IID_NULL))
            return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = GetModuleTypeInfo(__uuidof(Itf));
        if (!info)
            return E_UNEXPECTED;
        return info->Invoke(static_cast<Itf*>(this), id, flags, params, result, exception, argError);
    }
};

}  // namespace Torvan::TVQEL::ComServer
