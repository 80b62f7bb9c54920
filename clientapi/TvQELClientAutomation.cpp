/*
 * Gives script callers the client's operations by wrapping an inner CTvQELClient, made once in
 * FinalConstruct and used afterwards without a null check. Apart from GetSecurityTokens, GetTokens
 * and GetCustomPolicy, the operations pass their arguments straight on, so checks, locking and
 * error codes are the inner object's. Those three fetch a SAFEARRAY into a holder, convert it to a
 * form a script can read, and let the holder destroy the original on return.
 */
#include "clientapi/TvQELClientAutomation.h"

#include "clientapi/TvQELClient.h"

#include <oleauto.h>

#include <string>

namespace Torvan::TVQEL::ClientApi {

namespace {

// Works by length, not by terminator, so a null character inside a BSTR is escaped too. The
// surrounding quotes are left to the caller.
void AppendEscaped(std::wstring& out, const wchar_t* text, UINT length)
{
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    for (UINT i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        switch (c) {
        case L'"': out += L"\\\""; break;
        case L'\\': out += L"\\\\"; break;
        case L'\b': out += L"\\b"; break;
        case L'\f': out += L"\\f"; break;
        case L'\n': out += L"\\n"; break;
        case L'\r': out += L"\\r"; break;
        case L'\t': out += L"\\t"; break;
        default:
            if (c < 0x20) {
                out += L"\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
}

// Destroys a SAFEARRAY the call handed back to us.
struct SafeArrayHolder {
    SAFEARRAY* array = nullptr;
    ~SafeArrayHolder()
    {
        if (array)
            SafeArrayDestroy(array);
    }
};

}  // namespace

CTvQELClientAutomation::CTvQELClientAutomation(IUnknown* outer) : CTvComObjectRoot(outer, false) {}

CTvQELClientAutomation::~CTvQELClientAutomation()
{
    if (m_inner)
        m_inner->Release();
}

// The inner object is created with no outer one, so it keeps its own reference count and its
// interfaces are not offered by this object's FindInterface.
HRESULT CTvQELClientAutomation::FinalConstruct()
{
    return CreateComObject<CTvQELClient>(nullptr, IID_ITvQELClient, reinterpret_cast<void**>(&m_inner));
}

// IDispatch is answered with the automation interface, which derives from it, so late-bound and
// early-bound callers share one method table.
void* CTvQELClientAutomation::FindInterface(REFIID iid)
{
    if (IsEqualIID(iid, IID_ITvQELClientAutomation) || IsEqualIID(iid, IID_IDispatch))
        return static_cast<ITvQELClientAutomation*>(this);
    if (IsEqualIID(iid, IID_IObjectSafety))
        return static_cast<IObjectSafety*>(this);
    if (IsEqualIID(iid, IID_ISupportErrorInfo))
        return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

// Narrower than the inner object's answer: even IDispatch gives S_FALSE here.
STDMETHODIMP CTvQELClientAutomation::InterfaceSupportsErrorInfo(REFIID iid)
{
    return IsEqualIID(iid, IID_ITvQELClientAutomation) ? S_OK : S_FALSE;
}

// Builds the text row by row. With rows (a, 1) and (b, 2) the comma follows the first only, since
// i + 1 < rows fails at i = 1. An array without rows has its upper bound one below its lower, so
// the count is 0 and the result is {}. A name that occurs twice is written twice.
HRESULT CTvQELClientAutomation::TokenArrayToJsonText(SAFEARRAY* array, BSTR* text)
{
    if (!text)
        return E_POINTER;
    *text = nullptr;
    LONG lower = 0;
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (FAILED(hr))
        return hr;
    hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr))
        return hr;
    const LONG rows = upper - lower + 1;
    std::wstring json = L"{";
    for (LONG i = 0; i < rows; ++i) {
        BSTR parts[2] = {nullptr, nullptr};
        for (LONG column = 0; column < 2; ++column) {
            LONG index[2] = {i, column};
            // Each fetched BSTR is a copy that belongs to this function, hence the frees at the
            // end of the row and on failure.
            hr = SafeArrayGetElement(array, index, &parts[column]);
            if (FAILED(hr)) {
                // If column 1 fails, the name from column 0 is still held; if column 0 fails, this
                // is null, which SysFreeString ignores.
                SysFreeString(parts[0]);
                return hr;
            }
        }
        json += L'"';
        // A null BSTR counts as empty text, and SysStringLen gives 0 for it.
        AppendEscaped(json, parts[0] ? parts[0] : L"", SysStringLen(parts[0]));
        json += L"\": \"";
        AppendEscaped(json, parts[1] ? parts[1] : L"", SysStringLen(parts[1]));
        json += L'"';
        if (i + 1 < rows)
            json += L',';
        SysFreeString(parts[0]);
        SysFreeString(parts[1]);
    }
    json += L'}';
    *text = SysAllocStringLen(json.data(), static_cast<UINT>(json.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Bounds 3 to 5 give a count of 3, and source indexes 3, 4 and 5 land at 0, 1 and 2. An empty
// array gives a VARIANT array of zero elements, not a failure. The result stays VT_EMPTY until the
// whole conversion is done, so a failure part-way leaves nothing in it to free.
HRESULT CTvQELClientAutomation::SafeArrayToVariantArray(SAFEARRAY* array, VARIANT* variant)
{
    if (!variant)
        return E_POINTER;
    VariantInit(variant);
    LONG lower = 0;
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (FAILED(hr))
        return hr;
    hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr))
        return hr;
    const LONG count = upper - lower + 1;
    SAFEARRAYBOUND bound{static_cast<ULONG>(count > 0 ? count : 0), 0};
    SAFEARRAY* converted = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!converted)
        return E_OUTOFMEMORY;
    for (LONG i = 0; i < count; ++i) {
        LONG source = lower + i;
        BSTR element = nullptr;
        hr = SafeArrayGetElement(array, &source, &element);
        if (SUCCEEDED(hr)) {
            VARIANT item;
            VariantInit(&item);
            V_VT(&item) = VT_BSTR;
            // item takes over the fetched BSTR, so VariantClear frees it whether the put worked or
            // not.
            V_BSTR(&item) = element;
            hr = SafeArrayPutElement(converted, &i, &item);  // puts a copy
            VariantClear(&item);
        }
        // Covers a failed fetch and a failed put alike; destroying the array also frees the copies
        // stored so far.
        if (FAILED(hr)) {
            SafeArrayDestroy(converted);
            return hr;
        }
    }
    V_VT(variant) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(variant) = converted;
    return S_OK;
}

STDMETHODIMP CTvQELClientAutomation::GetAppInfo(BSTR jsonAppParams, BSTR* jsonAppInfo)
{
    return m_inner->GetAppInfo(jsonAppParams, jsonAppInfo);
}

STDMETHODIMP CTvQELClientAutomation::ReportEvent(BSTR jsonEventData)
{
    return m_inner->ReportEvent(jsonEventData);
}

STDMETHODIMP CTvQELClientAutomation::RegisterMessaging(BSTR jsonRegistrationInfo)
{
    return m_inner->RegisterMessaging(jsonRegistrationInfo);
}

STDMETHODIMP CTvQELClientAutomation::UnregisterMessaging(BSTR jsonUnregistrationInfo)
{
    return m_inner->UnregisterMessaging(jsonUnregistrationInfo);
}

STDMETHODIMP CTvQELClientAutomation::SendMessagingEvent(BSTR jsonEvent)
{
    return m_inner->SendMessagingEvent(jsonEvent);
}

STDMETHODIMP CTvQELClientAutomation::UpdateMessagingEvent(BSTR jsonEvent)
{
    return m_inner->UpdateMessagingEvent(jsonEvent);
}

// The output is checked here because the inner call gets the holder's pointer, which is never
// null. It is cleared first, so a failed inner call leaves null, not old contents.
STDMETHODIMP CTvQELClientAutomation::GetSecurityTokens(BSTR method, BSTR body, BSTR appKey, BSTR sharedKey,
                                                       BSTR* tokenJson)
{
    if (!tokenJson)
        return E_POINTER;
    *tokenJson = nullptr;
    SafeArrayHolder tokens;
    const HRESULT hr = m_inner->GetSecurityTokens(method, body, appKey, sharedKey, &tokens.array);
    if (FAILED(hr))
        return hr;
    return TokenArrayToJsonText(tokens.array, tokenJson);
}

STDMETHODIMP CTvQELClientAutomation::GetTokens(BSTR inputJson, BSTR* tokenJson)
{
    if (!tokenJson)
        return E_POINTER;
    *tokenJson = nullptr;
    SafeArrayHolder tokens;
    const HRESULT hr = m_inner->GetTokens(inputJson, &tokens.array);
    if (FAILED(hr))
        return hr;
    return TokenArrayToJsonText(tokens.array, tokenJson);
}

STDMETHODIMP CTvQELClientAutomation::SetEnrollmentData(BSTR appid, BSTR inputJson, VARIANT_BOOL forceReplace)
{
    return m_inner->SetEnrollmentData(appid, inputJson, forceReplace);
}

STDMETHODIMP CTvQELClientAutomation::SetParamsForApp(BSTR appid, BSTR serviceName, BSTR inputJson,
                                                     VARIANT_BOOL forceReplace)
{
    return m_inner->SetParamsForApp(appid, serviceName, inputJson, forceReplace);
}

STDMETHODIMP CTvQELClientAutomation::GetPolicy(BSTR appid, BSTR* pbstrPolicyInfo)
{
    return m_inner->GetPolicy(appid, pbstrPolicyInfo);
}

STDMETHODIMP CTvQELClientAutomation::RegisterEvent(BSTR appid, BSTR jsonRegistrationInfo, BSTR contextData)
{
    return m_inner->RegisterEvent(appid, jsonRegistrationInfo, contextData);
}

STDMETHODIMP CTvQELClientAutomation::UnregisterEvent(BSTR appid, BSTR jsonUnregistrationInfo)
{
    return m_inner->UnregisterEvent(appid, jsonUnregistrationInfo);
}

STDMETHODIMP CTvQELClientAutomation::GetClientId(BSTR appid, BSTR* clientId)
{
    return m_inner->GetClientId(appid, clientId);
}

STDMETHODIMP CTvQELClientAutomation::CreateLookup(BSTR input, BSTR type, ITvSmartLookupClient** lookup)
{
    return m_inner->CreateLookup(input, type, lookup);
}

STDMETHODIMP CTvQELClientAutomation::GetPolicyItem(BSTR appid, BSTR querystring, BSTR* value)
{
    return m_inner->GetPolicyItem(appid, querystring, value);
}

STDMETHODIMP CTvQELClientAutomation::GetEnrollmentData(BSTR appid, BSTR* enrollmentData)
{
    return m_inner->GetEnrollmentData(appid, enrollmentData);
}

STDMETHODIMP CTvQELClientAutomation::ConfigureEndpoint(BSTR jsonAppRequest, BSTR* responseInfo)
{
    return m_inner->ConfigureEndpoint(jsonAppRequest, responseInfo);
}

STDMETHODIMP CTvQELClientAutomation::ReportRawEvent(BSTR bstrEventHeaders, BSTR rawData)
{
    return m_inner->ReportRawEvent(bstrEventHeaders, rawData);
}

STDMETHODIMP CTvQELClientAutomation::GetCustomPolicy(BSTR inputJson, VARIANT* customPolicyInfo)
{
    if (!customPolicyInfo)
        return E_POINTER;
    // VariantInit overwrites without freeing, so the caller's VARIANT must not own anything on
    // entry.
    VariantInit(customPolicyInfo);
    SafeArrayHolder policies;
    const HRESULT hr = m_inner->GetCustomPolicy(inputJson, &policies.array);
    if (FAILED(hr))
        return hr;
    return SafeArrayToVariantArray(policies.array, customPolicyInfo);
}

}  // namespace Torvan::TVQEL::ClientApi
