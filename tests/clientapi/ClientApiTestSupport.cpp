// Fakes of the service's shims and class objects for the client API tests.
#include "ClientApiTestSupport.h"

#include <sstream>

namespace clientapitest {

// A null BSTR becomes the text "<null>", so a recorded call shows it apart from an empty string.
// The length comes from the BSTR itself, so embedded null characters are kept.
std::wstring Arg(BSTR text)
{
    return text ? std::wstring(text, SysStringLen(text)) : L"<null>";
}

namespace {

// Makes the text under which a call is recorded: GetData with a and b gives "GetData(a,b)", and no
// arguments give "GetData()". Arguments are not escaped, so a comma inside one looks like a
// separator.
std::wstring Call(const wchar_t* name, std::initializer_list<std::wstring> args)
{
    std::wstring text = name;
    text += L"(";
    bool first = true;
    for (const auto& a : args) {
        if (!first)
            text += L",";
        text += a;
        first = false;
    }
    return text + L")";
}

// The caller owns the new string and frees it with SysFreeString. A null `out` is accepted and
// still counts as success.
HRESULT Text(const wchar_t* value, BSTR* out)
{
    if (out)
        *out = SysAllocString(value);
    return S_OK;
}

// Leaves a COM error object on the current thread, as a failing method does that wants to pass a
// description along with its HRESULT.
void SetThreadError(const wchar_t* description)
{
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    // The cast is needed because the interface takes a non-const string.
    create->SetDescription(const_cast<LPOLESTR>(description));
    create->SetSource(const_cast<LPOLESTR>(L"CTvQELClientShim"));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    // SetErrorInfo holds its own reference, so both local ones are given back.
    info->Release();
    create->Release();
}

// Common part of the recording fakes: COM identity, reference count and the log. Two interfaces
// are inherited, each with its own IUnknown, and the single set of overrides here serves both. A
// derived fake names its interface id and sends each method through Log, whose result decides
// whether it also returns data.
template <class Base> class FakeBase : public Base, public ISupportErrorInfo {
public:
    explicit FakeBase(ShimLog& log, const IID& iid) : m_log(log), m_iid(iid) {}
    virtual ~FakeBase() = default;
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        // IUnknown is answered with the same pointer each time, as COM requires for telling
        // whether two pointers mean one object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, m_iid)) {
            *object = static_cast<Base*>(this);
        } else if (IsEqualIID(iid, IID_ISupportErrorInfo)) {
            *object = static_cast<ISupportErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the member is gone after the delete.
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // Says yes for every interface, which tells a client that the thread's error object belongs to
    // the failed call.
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

protected:
    // Records first and answers afterwards, so a call that is made to fail appears in the log too.
    // A failing `answer` applies to each later call until the test changes it.
    HRESULT Log(const wchar_t* name, std::initializer_list<std::wstring> args)
    {
        m_log.calls.push_back(Call(name, args));
        // Error information is set only for a failure and only on request, so tests can cover a
        // failure with and without a description.
        if (FAILED(m_log.answer) && m_log.setErrorInfo)
            SetThreadError(L"service failure");
        return m_log.answer;
    }
    // A reference, so the log has to outlive every fake made with it.
    ShimLog& m_log;

private:
    const IID m_iid;
    // Starts at 1, which is the reference of whoever created the object.
    std::atomic<ULONG> m_refs{1};
};

// Fills in the IDispatch part for interfaces derived from it. Late-bound calls by name are
// refused, so these fakes can be used only through their interface methods.
template <class Base> class FakeDispatch : public FakeBase<Base> {
public:
    using FakeBase<Base>::FakeBase;
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
};

// Lays the pairs out as a table with one row per pair, the first half in column 0 and the second
// in column 1. Two pairs give indices 0 to 1 in both dimensions; an empty list gives no rows. The
// caller destroys the array.
SAFEARRAY* TokenArray(const std::vector<std::pair<std::wstring, std::wstring>>& tokens)
{
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(tokens.size()), 0}, {2, 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    for (LONG row = 0; row < static_cast<LONG>(tokens.size()); ++row) {
        for (LONG column = 0; column < 2; ++column) {
            LONG index[2] = {row, column};
            BSTR text = SysAllocString(column == 0 ? tokens[row].first.c_str() : tokens[row].second.c_str());
            // The array stores a copy of the string, so the local one is freed straight away.
            SafeArrayPutElement(array, index, text);
            SysFreeString(text);
        }
    }
    return array;
}

// Fake of the client shim. Each method records its name and arguments; those with a result fill it
// only when the log's answer is a success. The app info, tokens and policies come from the log, so
// a test can choose them, while the other texts are fixed.
class FakeClientShim : public FakeBase<ITvQELClientShim> {
public:
    explicit FakeClientShim(ShimLog& log) : FakeBase(log, IID_ITvQELClientShim) {}
    STDMETHODIMP GetAppInfo(BSTR a, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetAppInfo", {Arg(a)});
        return SUCCEEDED(hr) ? Text(m_log.appInfo.c_str(), out) : hr;
    }
    STDMETHODIMP ReportClientEvent(BSTR a) override { return Log(L"ReportClientEvent", {Arg(a)}); }
    STDMETHODIMP Register(BSTR a) override { return Log(L"Register", {Arg(a)}); }
    STDMETHODIMP Unregister(BSTR a) override { return Log(L"Unregister", {Arg(a)}); }
    STDMETHODIMP SendEvent(BSTR a) override { return Log(L"SendEvent", {Arg(a)}); }
    STDMETHODIMP UpdateEvent(BSTR a) override { return Log(L"UpdateEvent", {Arg(a)}); }
    STDMETHODIMP GetSecurityTokens(BSTR a, BSTR b, BSTR c, BSTR d, BSTR e, SAFEARRAY** out) override
    {
        const HRESULT hr = Log(L"GetSecurityTokens", {Arg(a), Arg(b), Arg(c), Arg(d), Arg(e)});
        // On failure `out` is not touched, so a test sees whatever it had put there.
        if (SUCCEEDED(hr))
            *out = TokenArray(m_log.tokens);
        return hr;
    }
    STDMETHODIMP GetTokens(BSTR a, SAFEARRAY** out) override
    {
        const HRESULT hr = Log(L"GetTokens", {Arg(a)});
        if (SUCCEEDED(hr))
            *out = TokenArray(m_log.tokens);
        return hr;
    }
    STDMETHODIMP SetEnrollmentData(BSTR a, BSTR b, long f) override
    {
        // Numbers are recorded as decimal text: a, b and 5 give "SetEnrollmentData(a,b,5)".
        return Log(L"SetEnrollmentData", {Arg(a), Arg(b), std::to_wstring(f)});
    }
    STDMETHODIMP SetParamsForApp(BSTR a, BSTR b, BSTR c, long f) override
    {
        return Log(L"SetParamsForApp", {Arg(a), Arg(b), Arg(c), std::to_wstring(f)});
    }
    STDMETHODIMP GetPolicy(BSTR a, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetPolicy", {Arg(a)});
        return SUCCEEDED(hr) ? Text(L"policy", out) : hr;
    }
    STDMETHODIMP RegisterV2(BSTR a, BSTR b, BSTR c) override { return Log(L"RegisterV2", {Arg(a), Arg(b), Arg(c)}); }
    STDMETHODIMP UnregisterV2(BSTR a, BSTR b) override { return Log(L"UnregisterV2", {Arg(a), Arg(b)}); }
    STDMETHODIMP GetClientId(BSTR a, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetClientId", {Arg(a)});
        return SUCCEEDED(hr) ? Text(L"client-id", out) : hr;
    }
    STDMETHODIMP CreateLookup(BSTR a, BSTR b, ITvSmartLookupShim** out) override
    {
        const HRESULT hr = Log(L"CreateLookup", {Arg(a), Arg(b)});
        if (SUCCEEDED(hr))
            *out = MakeLookupShim(Arg(a));
        return hr;
    }
    STDMETHODIMP GetPolicyItem(BSTR a, BSTR b, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetPolicyItem", {Arg(a), Arg(b)});
        return SUCCEEDED(hr) ? Text(L"item", out) : hr;
    }
    STDMETHODIMP GetEnrollmentData(BSTR a, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetEnrollmentData", {Arg(a)});
        return SUCCEEDED(hr) ? Text(L"enrollment", out) : hr;
    }
    STDMETHODIMP ConfigureEndpoint(BSTR a, BSTR* out) override
    {
        const HRESULT hr = Log(L"ConfigureEndpoint", {Arg(a)});
        return SUCCEEDED(hr) ? Text(L"endpoint", out) : hr;
    }
    STDMETHODIMP ReportRawEvent(BSTR a, BSTR b) override { return Log(L"ReportRawEvent", {Arg(a), Arg(b)}); }
    STDMETHODIMP GetCustomPolicy(BSTR a, SAFEARRAY** out) override
    {
        const HRESULT hr = Log(L"GetCustomPolicy", {Arg(a)});
        if (SUCCEEDED(hr)) {
            *out = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(m_log.policies.size()));
            // Unlike the tokens this is a plain list, counted from 0. With no policies the array
            // is empty but still valid.
            for (LONG i = 0; i < static_cast<LONG>(m_log.policies.size()); ++i) {
                BSTR text = SysAllocString(m_log.policies[i].c_str());
                SafeArrayPutElement(*out, &i, text);
                SysFreeString(text);
            }
        }
        return hr;
    }
};

// Fake whose methods, apart from Subscribe and Unsubscribe, have a further output for an error
// text, filled through WithText.
class FakeCdcShim : public FakeDispatch<ITvCDCObjectShim> {
public:
    explicit FakeCdcShim(ShimLog& log) : FakeDispatch(log, IID_ITvCDCObjectShim) {}
    // Passes the result through unchanged. The text is written only for a failure, with a place to
    // put it and a text set in the log; otherwise `err` keeps its value.
    HRESULT WithText(HRESULT hr, BSTR* err)
    {
        if (FAILED(hr) && err && !m_log.errorText.empty())
            *err = SysAllocString(m_log.errorText.c_str());
        return hr;
    }
    STDMETHODIMP Initialize(BSTR a, BSTR* err) override { return WithText(Log(L"Initialize", {Arg(a)}), err); }
    STDMETHODIMP GetData(BSTR a, BSTR b, BSTR* out, BSTR* err) override
    {
        const HRESULT hr = Log(L"GetData", {Arg(a), Arg(b)});
        // The data and the error text exclude each other: this branch needs a success and WithText
        // a failure.
        if (SUCCEEDED(hr) && out)
            *out = SysAllocString(L"data");
        return WithText(hr, err);
    }
    STDMETHODIMP SetData(BSTR a, BSTR b, BSTR c, BSTR d, long n, BSTR e, BSTR* err) override
    {
        return WithText(Log(L"SetData", {Arg(a), Arg(b), Arg(c), Arg(d), std::to_wstring(n), Arg(e)}), err);
    }
    STDMETHODIMP GetDiscoveredDevices(BSTR a, BSTR b, BSTR* out, BSTR* err) override
    {
        const HRESULT hr = Log(L"GetDiscoveredDevices", {Arg(a), Arg(b)});
        if (SUCCEEDED(hr) && out)
            *out = SysAllocString(L"devices");
        return WithText(hr, err);
    }
    STDMETHODIMP Subscribe(BSTR a, BSTR b, VARIANT v) override
    {
        // Only the type number of the variant is recorded, not its content: a string variant shows
        // as 8, the value of VT_BSTR.
        return Log(L"Subscribe", {Arg(a), Arg(b), std::to_wstring(V_VT(&v))});
    }
    STDMETHODIMP Unsubscribe(BSTR a, BSTR b) override { return Log(L"Unsubscribe", {Arg(a), Arg(b)}); }
    STDMETHODIMP StartDiscovery(BSTR a, BSTR* err) override { return WithText(Log(L"StartDiscovery", {Arg(a)}), err); }
    STDMETHODIMP StopDiscovery(BSTR a, BSTR* err) override { return WithText(Log(L"StopDiscovery", {Arg(a)}), err); }
    STDMETHODIMP ResetTTLForService(BSTR a, BSTR b, BSTR* err) override
    {
        return WithText(Log(L"ResetTTLForService", {Arg(a), Arg(b)}), err);
    }
};

// Fake that reports failures by HRESULT alone, with no error text output. Its fixed answers differ
// from those of the other fakes, so a mix-up of objects shows in the result.
class FakeCacheShim : public FakeDispatch<ITvGenericCacheShim> {
public:
    explicit FakeCacheShim(ShimLog& log) : FakeDispatch(log, IID_ITvGenericCacheShim) {}
    STDMETHODIMP Initialize(BSTR a, BSTR b, BSTR c) override { return Log(L"Initialize", {Arg(a), Arg(b), Arg(c)}); }
    STDMETHODIMP GetData(BSTR a, BSTR b, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetData", {Arg(a), Arg(b)});
        return SUCCEEDED(hr) ? Text(L"cached", out) : hr;
    }
    STDMETHODIMP SetCacheParams(BSTR a, BSTR b, BSTR c, BSTR d) override
    {
        return Log(L"SetCacheParams", {Arg(a), Arg(b), Arg(c), Arg(d)});
    }
    STDMETHODIMP SetDataForLocalService(BSTR a, BSTR b, BSTR c) override
    {
        return Log(L"SetDataForLocalService", {Arg(a), Arg(b), Arg(c)});
    }
    STDMETHODIMP DeleteLocalService(BSTR a, BSTR b) override { return Log(L"DeleteLocalService", {Arg(a), Arg(b)}); }
    STDMETHODIMP GetCacheParams(BSTR a, BSTR b, BSTR c, BSTR* out) override
    {
        const HRESULT hr = Log(L"GetCacheParams", {Arg(a), Arg(b), Arg(c)});
        return SUCCEEDED(hr) ? Text(L"params", out) : hr;
    }
};

// Fake that records nothing and can't be made to fail. It answers from the raw text it was given
// or with fixed values, and can count its own destruction, so that a test can see whether the last
// reference was released.
class FakeLookupShim final : public ITvSmartLookupShim {
public:
    FakeLookupShim(std::wstring raw, std::atomic<int>* released) : m_raw(std::move(raw)), m_released(released) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        // IDispatch is answered too, although its methods below all return E_NOTIMPL.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITvSmartLookupShim) || IsEqualIID(iid, IID_IDispatch)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) {
            // Counted before the delete, since the pointer is a member. It counts destroyed
            // objects, not calls of Release.
            if (m_released)
                ++*m_released;
            delete this;
        }
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetRaw(BSTR* out) override { return Text(m_raw.c_str(), out); }
    STDMETHODIMP GetType(BSTR* out) override { return Text(L"json", out); }
    // The prefix shows which method answered and the rest which query arrived: "x" gives "s:x"
    // here and "o:x" from GetObjectAsString.
    STDMETHODIMP GetString(BSTR q, BSTR* out) override { return Text((L"s:" + Arg(q)).c_str(), out); }
    STDMETHODIMP GetNumeric(BSTR, long* out) override
    {
        *out = 7;
        return S_OK;
    }
    STDMETHODIMP GetBoolean(BSTR, VARIANT_BOOL* out) override
    {
        *out = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP GetObjectAsString(BSTR q, BSTR* out) override { return Text((L"o:" + Arg(q)).c_str(), out); }
    STDMETHODIMP GetDouble(BSTR, double* out) override
    {
        *out = 1.5;
        return S_OK;
    }

private:
    std::wstring m_raw;
    // May be null when nobody counts; otherwise the counter must outlive the object.
    std::atomic<int>* m_released;
    std::atomic<ULONG> m_refs{1};
};

}  // namespace

IUnknown* MakeClientShim(ShimLog& log)
{
    // The fake reaches IUnknown by two paths, so a direct conversion would be ambiguous. Going
    // through the shim interface picks the pointer that QueryInterface also returns. The caller
    // gets the only reference.
    return static_cast<ITvQELClientShim*>(new FakeClientShim(log));
}

IUnknown* MakeCdcShim(ShimLog& log)
{
    return static_cast<ITvCDCObjectShim*>(new FakeCdcShim(log));
}

IUnknown* MakeCacheShim(ShimLog& log)
{
    return static_cast<ITvGenericCacheShim*>(new FakeCacheShim(log));
}

ITvSmartLookupShim* MakeLookupShim(const std::wstring& raw, std::atomic<int>* released)
{
    return new FakeLookupShim(raw, released);
}

// Makes the class available for as long as this object lives. Including the in-process context
// lets activations from within the test program find it, and multiple use lets one registration
// serve any number of them.
RegisteredFactory::RegisteredFactory(const CLSID& clsid, std::function<IUnknown*()> make) : m_make(std::move(make))
{
    CoRegisterClassObject(clsid, static_cast<ITvQELClassFactory*>(this), CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &m_cookie);
}

// COM must no longer hand out this object once it is destroyed, so the registration is withdrawn
// first. A cookie of 0 means there is none.
RegisteredFactory::~RegisteredFactory()
{
    if (m_cookie)
        CoRevokeClassObject(m_cookie);
}

STDMETHODIMP RegisteredFactory::QueryInterface(REFIID iid, void** object)
{
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITvQELClassFactory)) {
        *object = static_cast<ITvQELClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP RegisteredFactory::CreateInstance(REFIID iid, IUnknown** object)
{
    // Counts requests that arrive here, including those whose interface turns out not to be
    // supported.
    ++m_creations;
    IUnknown* made = m_make();
    const HRESULT hr = made->QueryInterface(iid, reinterpret_cast<void**>(object));
    // QueryInterface has taken the caller's reference, so the maker's own is given back. If the
    // interface was refused, this destroys the new object.
    made->Release();
    return hr;
}

}  // namespace clientapitest
