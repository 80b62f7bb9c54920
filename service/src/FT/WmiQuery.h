// The query pattern the WMI-based providers share: the WMI library must be loaded, a CWmi
// connection to the namespace, one forward-only WQL query, and each returned object handed to
// the caller. Each provider words its own failure lines.
#pragma once

#include "base/ComValues.h"

#include <windows.h>
#include <wbemidl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace CCUtil {

struct WmiQueryText {
    const wchar_t* method;       // log source
    const wchar_t* notLoaded;    // Error when the WMI library is not loaded
    const wchar_t* initFailed;   // Warn when the namespace cannot be reached
    const wchar_t* queryFailed;  // Warn when the query is refused
    // When set, initFailed and queryFailed are formats that take the failing HRESULT as "%ld".
    bool withCode = false;
};

// 0 when the query ran (whether or not it returned objects), 1 otherwise. visit is called once
// per object, in the order WMI returns them; it answers false to stop early.
std::uint32_t RunWmiQuery(const wchar_t* nameSpace, const wchar_t* query, const WmiQueryText& text,
                          const std::function<bool(IWbemClassObject&)>& visit);

// A VARIANT that is initialised on construction and cleared on destruction.
using CVariant = Torvan::TVQEL::UniqueVariant;

// A property read into a variant; false when Get fails.
bool GetProperty(IWbemClassObject& object, const wchar_t* name, CVariant& value);

}  // namespace CCUtil
