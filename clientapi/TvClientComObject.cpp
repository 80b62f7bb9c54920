/*
 * Implements the identity, reference count and creation steps shared by the COM objects.
 * `CreateComObject` takes a first reference, runs `FinalConstruct` and then `InnerQueryInterface`;
 * if either fails, its closing `InnerRelease` brings the count to zero and deletes the object.
 */
#include "clientapi/TvClientComObject.h"

#include "moduletrust/ProcessImage.h"

namespace Torvan::TVQEL::ClientApi {

CTvComObjectRoot::CTvComObjectRoot(IUnknown* outer, bool interlocked) : m_outer(outer), m_interlocked(interlocked)
{
    m_inner.owner = this;
}

CTvComObjectRoot::~CTvComObjectRoot()
{
    if (m_marshaler)
        m_marshaler->Release();
}

HRESULT CTvComObjectRoot::FinalConstruct()
{
    const HRESULT hr = CheckHost();
    if (FAILED(hr))
        return hr;
    return AggregateMarshaler();
}

HRESULT CTvComObjectRoot::CheckHost()
{
    // The host's image itself, not merely whatever file now lies at its path.
    return ModuleTrust::IsProcessImageTrusted(GetCurrentProcess()) == 0 ? S_OK : E_ACCESSDENIED;
}

HRESULT CTvComObjectRoot::AggregateMarshaler()
{
    // The marshaler gets the controlling unknown, so its IMarshal shares the identity of the whole
    // aggregate, while `m_marshaler` keeps its inner unknown for the destructor to release.
    return CoCreateFreeThreadedMarshaler(ControllingUnknown(), &m_marshaler);
}

HRESULT CTvComObjectRoot::InnerQueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // IUnknown is the one interface that counts on this object itself. The AddRef on a found
    // interface below goes to the controlling unknown, which may be an outer object.
    if (IsEqualIID(iid, IID_IUnknown)) {
        *object = &m_inner;
        InnerAddRef();
        return S_OK;
    }
    if (IsEqualIID(iid, IID_IMarshal))
        return m_marshaler ? m_marshaler->QueryInterface(iid, object) : E_NOINTERFACE;
    void* found = FindInterface(iid);
    if (!found)
        return E_NOINTERFACE;
    *object = found;
    static_cast<IUnknown*>(found)->AddRef();
    return S_OK;
}

ULONG CTvComObjectRoot::InnerAddRef()
{
    return m_interlocked ? static_cast<ULONG>(InterlockedIncrement(&m_refCount)) : static_cast<ULONG>(++m_refCount);
}

ULONG CTvComObjectRoot::InnerRelease()
{
    const LONG remaining = m_interlocked ? InterlockedDecrement(&m_refCount) : --m_refCount;
    if (remaining == 0) {
        // Guards against the object coming back to life through its own clean-up.
        m_refCount = 1;
        delete this;
    }
    // Uses the local copy, because the members are gone once the object has been deleted.
    return static_cast<ULONG>(remaining);
}

}  // namespace Torvan::TVQEL::ClientApi
