// Test helpers for the client API in process: owned BSTRs, a COM apartment, fake service shims
// that record what reaches them, and a fake secure class object registered for a shim's class id
// in this process (where the library's secure creation finds it first).
#pragma once

#include "clientapi/TvQELClientAPI.h"
#include "idl/TvQELClassFactory.h"
#include "idl/TvQELService.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace clientapitest {

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : m_text(text ? SysAllocString(text) : nullptr) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_text; }
    BSTR* out()
    {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    std::wstring text() const { return m_text ? std::wstring(m_text, SysStringLen(m_text)) : L"<null>"; }

private:
    BSTR m_text = nullptr;
};

class ComApartment {
public:
    ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComApartment() { CoUninitialize(); }
};

// What the fake shims were asked, and how they answer.
struct ShimLog {
    std::vector<std::wstring> calls;           // "Method(arg,arg,...)"
    HRESULT answer = S_OK;                     // for every method
    std::wstring errorText;                    // cloud data shim: errMesg of a failure
    bool setErrorInfo = false;                 // client / cache shim: sets the thread's error object
    std::vector<std::pair<std::wstring, std::wstring>> tokens = {{L"x", L"1"}, {L"y", L"2"}};
    std::vector<std::wstring> policies = {L"p0", L"p1", L"p2"};
    std::wstring appInfo = L"app-info";        // what GetAppInfo answers
};

// Text of a BSTR argument for the call log ("<null>" for a null one).
std::wstring Arg(BSTR text);

// A fake ITvQELClientShim, ITvCDCObjectShim and ITvGenericCacheShim, one object per creation.
IUnknown* MakeClientShim(ShimLog& log);
IUnknown* MakeCdcShim(ShimLog& log);
IUnknown* MakeCacheShim(ShimLog& log);
// A lookup shim answering GetRaw with `raw`.
ITvSmartLookupShim* MakeLookupShim(const std::wstring& raw, std::atomic<int>* released = nullptr);

// A class object answering ITvQELClassFactory, registered for `clsid` while it lives.
class RegisteredFactory : public ITvQELClassFactory {
public:
    RegisteredFactory(const CLSID& clsid, std::function<IUnknown*()> make);
    ~RegisteredFactory();
    RegisteredFactory(const RegisteredFactory&) = delete;
    RegisteredFactory& operator=(const RegisteredFactory&) = delete;

    int creations() const { return m_creations.load(); }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(REFIID iid, IUnknown** object) override;

private:
    std::function<IUnknown*()> m_make;
    std::atomic<int> m_creations{0};
    DWORD m_cookie = 0;
};

}  // namespace clientapitest
