#include "base/TvJSFunction.h"

namespace Torvan::TVQEL {

CTvJSFunction::CTvJSFunction(IUnknown* thisObject, IDispatch* function) : m_this(thisObject) {
    IGlobalInterfaceTable* table = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC,
                                        IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table));
    if (FAILED(hr) || !table) _com_issue_error(E_POINTER);
    m_table.Attach(table);
    // A refused registration leaves the cookie at 0; Invoke then finds nothing to call.
    if (FAILED(m_table->RegisterInterfaceInGlobal(function, IID_IDispatch, &m_cookie))) m_cookie = 0;
}

CTvJSFunction::~CTvJSFunction() {
    if (m_table && m_cookie != 0) m_table->RevokeInterfaceFromGlobal(m_cookie);
    m_table.Reset();
    m_this.Reset();
}

bool CTvJSFunction::Invoke(const std::wstring& text) {
    if (!m_table) _com_issue_error(E_POINTER);
    TSafePtr<IDispatch> function;
    IDispatch* raw = nullptr;
    if (FAILED(m_table->GetInterfaceFromGlobal(m_cookie, IID_IDispatch, reinterpret_cast<void**>(&raw))) || !raw)
        _com_issue_error(E_POINTER);
    function.Attach(raw);
    // The service runs as the system and the function belongs to a client: the client may learn
    // who calls it, never act as the caller. E_NOINTERFACE: no proxy, the function lives in this
    // process; E_NOTIMPL: a platform that keeps no call security (Wine).
    const HRESULT blanket = CoSetProxyBlanket(function.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT,
                                              COLE_DEFAULT_PRINCIPAL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                              RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_DEFAULT);
    if (FAILED(blanket) && blanket != E_NOINTERFACE && blanket != E_NOTIMPL) return false;

    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) _com_issue_error(E_OUTOFMEMORY);

    // Arguments go in reverse order: the named `this` first, then the one positional text.
    VARIANTARG arguments[2];
    VariantInit(&arguments[0]);
    VariantInit(&arguments[1]);
    arguments[0].vt = VT_DISPATCH;
    arguments[0].pdispVal = nullptr;
    if (m_this) {
        // The script's `this` must be seen as an IDispatch; an object without one gives none.
        IDispatch* thisDispatch = nullptr;
        if (SUCCEEDED(m_this->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&thisDispatch))))
            arguments[0].pdispVal = thisDispatch;
    }
    arguments[1].vt = VT_BSTR;
    arguments[1].bstrVal = copy;  // freed with the argument
    DISPID named[] = {DISPID_THIS};
    DISPPARAMS parameters = {};
    parameters.rgvarg = arguments;
    parameters.cArgs = 2;
    parameters.rgdispidNamedArgs = named;
    parameters.cNamedArgs = 1;

    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception = {};
    UINT argumentError = 0;
    const HRESULT hr = function->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters,
                                        &result, &exception, &argumentError);

    // A script's exception is not reported further, but its texts are ours to free.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    VariantClear(&result);
    VariantClear(&arguments[0]);
    VariantClear(&arguments[1]);
    return SUCCEEDED(hr);
}

}  // namespace Torvan::TVQEL
