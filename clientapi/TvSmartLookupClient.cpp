/*
 * Forwards each query to a service-side lookup pointer held in m_lookup, which SetLookup replaces
 * and the destructor releases. Each getter borrows the pointer through Lookup, which adds a
 * reference under m_mutex, and WithLookup makes the call and gives that reference back. The lock
 * is not held during the call, so a slow query does not block SetLookup.
 */
#include "clientapi/TvSmartLookupClient.h"

namespace Torvan::TVQEL::ClientApi {

CTvSmartLookupClient::CTvSmartLookupClient(IUnknown* outer) : CTvComObjectRoot(outer, true) {}

// Takes no lock, so no other thread may still be inside a method of this object.
CTvSmartLookupClient::~CTvSmartLookupClient()
{
    if (m_lookup)
        m_lookup->Release();
}

// Each cast picks the base subobject whose vtable matches the requested interface, because the
// void* result loses the type. No reference is added here.
void* CTvSmartLookupClient::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_ITvSmartLookupClient) || IsEqualIID(iid, IID_IDispatch))
        return static_cast<ITvSmartLookupClient*>(this);
    if (IsEqualIID(iid, IID_IObjectSafety))
        return static_cast<IObjectSafety*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CTvSmartLookupClient::InterfaceSupportsErrorInfo(REFIID)
{
    return S_OK;
}

void CTvSmartLookupClient::SetLookup(ITvSmartLookupShim* lookup)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new lookup arriving with count 1 goes to 2 here and back to 1 at the final Release,
        // leaving just the member's reference. If it is already the cached pointer, only the
        // surplus reference is dropped; null clears the member.
        if (lookup != m_lookup) {
            if (lookup)
                lookup->AddRef();
            if (m_lookup)
                m_lookup->Release();
            m_lookup = lookup;
        }
    }
    if (lookup)
        lookup->Release();
}

ITvSmartLookupShim* CTvSmartLookupClient::Lookup()
{
    // The reference must be added under the lock, or SetLookup on another thread could release the
    // object first.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lookup)
        m_lookup->AddRef();
    return m_lookup;
}

namespace {

// Calls the lookup with the caller's reference released afterwards; E_UNEXPECTED without one.
template <class Call> HRESULT WithLookup(ITvSmartLookupShim* lookup, Call&& call)
{
    if (!lookup)
        return E_UNEXPECTED;
    const HRESULT hr = call(lookup);
    lookup->Release();
    return hr;
}

}  // namespace

STDMETHODIMP CTvSmartLookupClient::GetRaw(BSTR* storedInfo)
{
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetRaw(storedInfo); });
}

STDMETHODIMP CTvSmartLookupClient::GetType(BSTR* type)
{
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetType(type); });
}

STDMETHODIMP CTvSmartLookupClient::GetString(BSTR query, BSTR* value)
{
    // Tested before Lookup is called, so this early return has no reference to give back.
    if (!HasText(query))
        return E_INVALIDARG;
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetString(query, value); });
}

STDMETHODIMP CTvSmartLookupClient::GetNumeric(BSTR query, long* value)
{
    if (!HasText(query))
        return E_INVALIDARG;
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetNumeric(query, value); });
}

STDMETHODIMP CTvSmartLookupClient::GetBoolean(BSTR query, VARIANT_BOOL* value)
{
    if (!HasText(query))
        return E_INVALIDARG;
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetBoolean(query, value); });
}

STDMETHODIMP CTvSmartLookupClient::GetObjectAsString(BSTR query, BSTR* value)
{
    if (!HasText(query))
        return E_INVALIDARG;
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetObjectAsString(query, value); });
}

STDMETHODIMP CTvSmartLookupClient::GetDouble(BSTR query, double* value)
{
    if (!HasText(query))
        return E_INVALIDARG;
    return WithLookup(Lookup(), [&](ITvSmartLookupShim* lookup) { return lookup->GetDouble(query, value); });
}

}  // namespace Torvan::TVQEL::ClientApi
