/*
 * Answers COM reads from a JSON lookup and turns C++ results into HRESULTs. Initialize must have
 * loaded the lookup before the reads that use it can succeed. Text reads go through ReadText,
 * while the number and flag reads repeat its pattern: check the out pointer, read into a local,
 * and write to the caller only on success. Exceptions are caught within the reads because they
 * must not cross a COM boundary.
 */
#include "com/TvSmartLookupShim.h"

#include "base/StringUtils.h"
#include "jsonlookup/TvJsonLookup.h"

#include <new>

namespace Torvan::TVQEL::ComServer {

namespace {
constexpr std::int64_t kLookupErrorCode = 34;
constexpr const wchar_t kLookupErrorText[] = L"The value of key is not the type expected";
constexpr const wchar_t kSource[] = L"CTvSmartLookupShim";
}  // namespace

void* CTvSmartLookupShim::FindInterface(REFIID iid)
{
    // The three interfaces lie on one inheritance line, so a single pointer serves them all.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ITvSmartLookupShim))
        return static_cast<ITvSmartLookupShim*>(this);
    return nullptr;
}

// Sets the thread's error info as well as returning the code, so a client can fetch the text after
// the call.
HRESULT CTvSmartLookupShim::Fail()
{
    SetThreadErrorInfo(kLookupErrorText, kSource);
    return MakeSdkErrorHResult(kLookupErrorCode);
}

HRESULT CTvSmartLookupShim::Initialize(const std::wstring& input, const std::wstring& type, TvSdkError& error)
{
    try {
        // Another type, or input that SetData refuses, falls through to the common error below the
        // try block.
        if (stringutils::EqualsNoCase(type, L"json")) {
            TSafePtr<ITvSmartLookup> lookup(new TvJsonLookup());
            m_lookup = lookup;
            if (m_lookup->SetData(input))
                return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    error.code = kLookupErrorCode;
    error.message = kLookupErrorText;
    return Fail();
}

// `read` fills the text and returns false when the value can't be had; a lookup that was never
// loaded ends in the same failure.
template <class Read>
HRESULT CTvSmartLookupShim::ReadText(BSTR* out, Read&& read)
{
    if (!out)
        return E_INVALIDARG;
    try {
        std::wstring text;
        if (!m_lookup || !read(*m_lookup, text))
            return Fail();
        // A null copy is reported as lack of memory and not as a lookup error, and `*out` stays as
        // it was.
        BSTR copy = ToBstr(text);
        if (!copy)
            return E_OUTOFMEMORY;
        *out = copy;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return Fail();
    }
}

STDMETHODIMP CTvSmartLookupShim::GetRaw(BSTR* storedInfo)
{
    return ReadText(storedInfo, [](ITvSmartLookup& lookup, std::wstring& text) { return lookup.GetRaw(text); });
}

// Does not touch the lookup, so it answers "json" even before Initialize.
STDMETHODIMP CTvSmartLookupShim::GetType(BSTR* type)
{
    if (!type)
        return E_INVALIDARG;
    BSTR copy = SysAllocString(L"json");
    if (!copy)
        return E_OUTOFMEMORY;
    *type = copy;
    return S_OK;
}

STDMETHODIMP CTvSmartLookupShim::GetString(BSTR query, BSTR* value)
{
    return ReadText(value, [&](ITvSmartLookup& lookup, std::wstring& text) {
        return lookup.GetString(FromBstr(query), text);
    });
}

STDMETHODIMP CTvSmartLookupShim::GetObjectAsString(BSTR query, BSTR* value)
{
    return ReadText(value, [&](ITvSmartLookup& lookup, std::wstring& text) {
        return lookup.GetObjectAsString(FromBstr(query), text);
    });
}

STDMETHODIMP CTvSmartLookupShim::GetNumeric(BSTR query, LONG* value)
{
    if (!value)
        return E_INVALIDARG;
    try {
        std::int32_t number = 0;
        if (!m_lookup || !m_lookup->GetNumeric(FromBstr(query), number))
            return Fail();
        *value = number;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return Fail();
    }
}

STDMETHODIMP CTvSmartLookupShim::GetBoolean(BSTR query, VARIANT_BOOL* value)
{
    if (!value)
        return E_INVALIDARG;
    try {
        bool flag = false;
        if (!m_lookup || !m_lookup->GetBoolean(FromBstr(query), flag))
            return Fail();
        *value = flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return Fail();
    }
}

STDMETHODIMP CTvSmartLookupShim::GetDouble(BSTR query, double* value)
{
    if (!value)
        return E_INVALIDARG;
    try {
        double number = 0;
        if (!m_lookup || !m_lookup->GetDouble(FromBstr(query), number))
            return Fail();
        *value = number;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return Fail();
    }
}

}  // namespace Torvan::TVQEL::ComServer
