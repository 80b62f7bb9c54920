/*
 * Puts a COM face on the service's client shim. A forwarding method rejects missing arguments,
 * then hands a lambda to Forward, which takes the object lock, acquires the shim, runs the lambda
 * and deals with a failure. The shim reference acquired for a call is released before the method
 * returns, while m_connection lasts as long as the object. CreateLookup goes through the same
 * steps by hand and, under the same lock, also builds a lookup object and drops the connection.
 * Argument failures return before the lock is taken.
 */
#include "clientapi/TvQELClient.h"

#include "clientapi/TvSmartLookupClient.h"

namespace Torvan::TVQEL::ClientApi {

namespace {

// The shim takes the force flag as a number: only VARIANT_TRUE means force.
long ForceFlag(VARIANT_BOOL forceReplace)
{
    // VARIANT_TRUE is -1, so a caller that passes a plain 1 gets 0 here and does not force.
    return forceReplace == VARIANT_TRUE ? 1 : 0;
}

}  // namespace

CTvQELClient::CTvQELClient(IUnknown* outer)
    : CTvComObjectRoot(outer, true), m_connection(CLSID_TvQELClientShim, IID_ITvQELClientShim)
{
    InitializeCriticalSection(&m_lock);
}

CTvQELClient::~CTvQELClient()
{
    // Dropped by hand while the lock still exists; the member's own destructor runs after this
    // body, when the lock is gone.
    m_connection.Drop();
    DeleteCriticalSection(&m_lock);
}

// The casts matter: each interface base has its own address inside the object, and a void pointer
// to the wrong one would call through the wrong method table. An unlisted id gives null.
void* CTvQELClient::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_ITvQELClient))
        return static_cast<ITvQELClient*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CTvQELClient::InterfaceSupportsErrorInfo(REFIID)
{
    return S_OK;
}

// Tests the connection by acquiring a shim and giving the extra reference straight back; no shim
// method is run. The reason for a failure is reduced to false.
bool CTvQELClient::ConnectToService()
{
    ITvQELClientShim* shim = nullptr;
    if (FAILED(m_connection.Acquire(&shim)))
        return false;
    shim->Release();
    return true;
}

// Runs one shim call with the lock held throughout, so a slow call holds up other threads using
// the same object. A failed Acquire becomes E_FAIL whatever its own code was; a failed call keeps
// its HRESULT. Nothing is retried: after a lost connection the caller sees the error, and a later
// call has to acquire again.
template <class Call> HRESULT CTvQELClient::Forward(Call&& call)
{
    CriticalSectionLock lock(m_lock);
    ITvQELClientShim* shim = nullptr;
    if (FAILED(m_connection.Acquire(&shim)))
        return E_FAIL;
    const HRESULT hr = call(shim);
    if (FAILED(hr)) {
        // The error information is read while our reference keeps the shim alive, and before other
        // COM work can replace it.
        PassOnErrorInfo(shim, CLSID_TvQELClientShim);
        if (IsDisconnection(hr))
            m_connection.DropIf(shim);
    }
    shim->Release();
    return hr;
}

STDMETHODIMP CTvQELClient::GetAppInfo(BSTR jsonAppParams, BSTR* jsonAppInfo)
{
    if (!HasText(jsonAppParams) || !jsonAppInfo)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetAppInfo(jsonAppParams, jsonAppInfo); });
}

STDMETHODIMP CTvQELClient::ReportEvent(BSTR jsonEventData)
{
    if (!HasText(jsonEventData))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->ReportClientEvent(jsonEventData); });
}

STDMETHODIMP CTvQELClient::RegisterMessaging(BSTR jsonRegistrationInfo)
{
    if (!HasText(jsonRegistrationInfo))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->Register(jsonRegistrationInfo); });
}

STDMETHODIMP CTvQELClient::UnregisterMessaging(BSTR jsonUnregistrationInfo)
{
    if (!HasText(jsonUnregistrationInfo))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->Unregister(jsonUnregistrationInfo); });
}

STDMETHODIMP CTvQELClient::SendMessagingEvent(BSTR jsonEvent)
{
    if (!HasText(jsonEvent))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->SendEvent(jsonEvent); });
}

STDMETHODIMP CTvQELClient::UpdateMessagingEvent(BSTR jsonEvent)
{
    if (!HasText(jsonEvent))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->UpdateEvent(jsonEvent); });
}

// The shim takes one argument more than this method: a fixed vendor id, allocated for the call and
// freed whether it succeeds or fails. If the allocation fails the shim is not called, and
// E_OUTOFMEMORY goes through Forward's failure branch like a shim error.
STDMETHODIMP CTvQELClient::GetSecurityTokens(BSTR method, BSTR body, BSTR appKey, BSTR sharedKey, SAFEARRAY** tokenList)
{
    if (!HasText(method) || !HasText(body) || !HasText(appKey) || !HasText(sharedKey) || !tokenList)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) {
        BSTR vendorId = SysAllocString(L"1");
        if (!vendorId)
            return E_OUTOFMEMORY;
        const HRESULT hr = shim->GetSecurityTokens(method, body, appKey, sharedKey, vendorId, tokenList);
        SysFreeString(vendorId);
        return hr;
    });
}

STDMETHODIMP CTvQELClient::GetTokens(BSTR inputJson, SAFEARRAY** tokenList)
{
    if (!HasText(inputJson) || !tokenList)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetTokens(inputJson, tokenList); });
}

STDMETHODIMP CTvQELClient::SetEnrollmentData(BSTR appid, BSTR inputJson, VARIANT_BOOL forceReplace)
{
    if (!HasText(appid) || !HasText(inputJson))
        return E_INVALIDARG;
    return Forward(
        [&](ITvQELClientShim* shim) { return shim->SetEnrollmentData(appid, inputJson, ForceFlag(forceReplace)); });
}

STDMETHODIMP CTvQELClient::SetParamsForApp(BSTR appid, BSTR serviceName, BSTR inputJson, VARIANT_BOOL forceReplace)
{
    if (!HasText(appid) || !HasText(serviceName) || !HasText(inputJson))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) {
        return shim->SetParamsForApp(appid, serviceName, inputJson, ForceFlag(forceReplace));
    });
}

STDMETHODIMP CTvQELClient::GetPolicy(BSTR appid, BSTR* pbstrPolicyInfo)
{
    if (!HasText(appid) || !pbstrPolicyInfo)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetPolicy(appid, pbstrPolicyInfo); });
}

STDMETHODIMP CTvQELClient::RegisterEvent(BSTR appid, BSTR jsonRegistrationInfo, BSTR contextData)
{
    // contextData is not checked, so a null or empty one reaches RegisterV2 as it came.
    if (!HasText(appid) || !HasText(jsonRegistrationInfo))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->RegisterV2(appid, jsonRegistrationInfo, contextData); });
}

STDMETHODIMP CTvQELClient::UnregisterEvent(BSTR appid, BSTR jsonUnregistrationInfo)
{
    if (!HasText(appid) || !HasText(jsonUnregistrationInfo))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->UnregisterV2(appid, jsonUnregistrationInfo); });
}

STDMETHODIMP CTvQELClient::GetClientId(BSTR appid, BSTR* clientId)
{
    if (!HasText(appid) || !clientId)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetClientId(appid, clientId); });
}

// The texts are checked first, so bad texts together with a null lookup give E_INVALIDARG, not
// E_POINTER. The output is cleared only once both checks have passed.
STDMETHODIMP CTvQELClient::CreateLookup(BSTR input, BSTR type, ITvSmartLookupClient** lookup)
{
    if (!HasText(input) || !HasText(type))
        return E_INVALIDARG;
    if (!lookup)
        return E_POINTER;
    *lookup = nullptr;

    CriticalSectionLock lock(m_lock);
    ITvQELClientShim* shim = nullptr;
    if (FAILED(m_connection.Acquire(&shim)))
        return E_FAIL;
    ITvSmartLookupShim* lookupShim = nullptr;
    HRESULT hr = shim->CreateLookup(input, type, &lookupShim);
    if (FAILED(hr)) {
        PassOnErrorInfo(shim, CLSID_TvQELClientShim);
        if (IsDisconnection(hr))
            m_connection.DropIf(shim);
        shim->Release();
        if (lookupShim)
            lookupShim->Release();
        return hr;
    }
    shim->Release();

    CTvSmartLookupClient* client = nullptr;
    IUnknown* created = nullptr;
    // created holds the new object while the caller's interface is fetched from it. Its release at
    // the end leaves the caller's reference, or destroys the object if the query failed.
    hr = CreateComObject<CTvSmartLookupClient>(nullptr, IID_IUnknown, reinterpret_cast<void**>(&created));
    if (FAILED(hr)) {
        if (lookupShim)
            lookupShim->Release();
        return hr;
    }
    hr = created->QueryInterface(IID_ITvSmartLookupClient, reinterpret_cast<void**>(lookup));
    if (SUCCEEDED(hr)) {
        client = static_cast<CTvSmartLookupClient*>(static_cast<ITvSmartLookupClient*>(*lookup));
        // SetLookup is passed a reference of its own, and the local one is still released at the
        // end: our count goes from 1 to 2 and back to 1. A null lookupShim is passed on as it is.
        if (lookupShim)
            lookupShim->AddRef();
        client->SetLookup(lookupShim);
        // The service keeps one lookup document per client shim: the next call gets a new shim.
        m_connection.Drop();
    }
    created->Release();
    if (lookupShim)
        lookupShim->Release();
    return hr;
}

STDMETHODIMP CTvQELClient::GetPolicyItem(BSTR appid, BSTR querystring, BSTR* value)
{
    if (!HasText(appid) || !HasText(querystring) || !value)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetPolicyItem(appid, querystring, value); });
}

STDMETHODIMP CTvQELClient::GetEnrollmentData(BSTR appid, BSTR* enrollmentData)
{
    if (!HasText(appid) || !enrollmentData)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetEnrollmentData(appid, enrollmentData); });
}

STDMETHODIMP CTvQELClient::ConfigureEndpoint(BSTR jsonAppRequest, BSTR* responseInfo)
{
    if (!HasText(jsonAppRequest) || !responseInfo)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->ConfigureEndpoint(jsonAppRequest, responseInfo); });
}

STDMETHODIMP CTvQELClient::ReportRawEvent(BSTR bstrEventHeaders, BSTR rawData)
{
    if (!HasText(bstrEventHeaders) || !HasText(rawData))
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->ReportRawEvent(bstrEventHeaders, rawData); });
}

STDMETHODIMP CTvQELClient::GetCustomPolicy(BSTR inputJson, SAFEARRAY** customPolicyInfo)
{
    if (!HasText(inputJson) || !customPolicyInfo)
        return E_INVALIDARG;
    return Forward([&](ITvQELClientShim* shim) { return shim->GetCustomPolicy(inputJson, customPolicyInfo); });
}

}  // namespace Torvan::TVQEL::ClientApi
