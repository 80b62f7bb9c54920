// A script callback that the service calls later from its own worker threads: the function's
// IDispatch lives in the process's Global Interface Table, so each calling apartment gets a
// proxy it may use, and the script sees the text as its one argument and the given object as
// its `this`.
#pragma once

#include "base/TvBase.h"

#include <comdef.h>

#include <string>

namespace Torvan::TVQEL {

class CTvJSFunction {
public:
    // Keeps a reference to `thisObject` and registers `function` in the Global Interface
    // Table; the caller keeps its own references. Throws _com_error(E_POINTER) when the table
    // cannot be created. A function the table refuses leaves the object unregistered, and
    // every Invoke then throws.
    CTvJSFunction(IUnknown* thisObject, IDispatch* function);
    // Revokes the table entry, then drops the table and the `this` object. Call it on a thread
    // that has COM initialised.
    ~CTvJSFunction();
    CTvJSFunction(const CTvJSFunction&) = delete;
    CTvJSFunction& operator=(const CTvJSFunction&) = delete;

    // Calls the function (DISPID_VALUE, as a method) with `text`, through a proxy that lets the
    // client identify the service but not impersonate it; true when the call succeeded, whatever
    // the script returned, false also when the proxy's security could not be set. Any thread
    // with COM initialised may call it.
    // Throws _com_error(E_POINTER) when the function cannot be had for this thread, and
    // _com_error(E_OUTOFMEMORY) when the text cannot be copied.
    bool Invoke(const std::wstring& text);

private:
    TSafePtr<IUnknown> m_this;
    DWORD m_cookie = 0;
    TSafePtr<IGlobalInterfaceTable> m_table;
};

}  // namespace Torvan::TVQEL
