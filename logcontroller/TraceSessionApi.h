// The ETW session-control calls the log controller makes, behind an interface so that tests can
// answer what a platform with stubbed trace sessions never reports (a running session's handle).
// The system implementation is the real call, one for one. (The names avoid evntrace.h's
// StartTrace and ControlTrace macros.)
#pragma once

#include <windows.h>
#include <wmistr.h>
#include <evntrace.h>

namespace ETWLogging {

class ITraceSessionApi {
public:
    virtual ~ITraceSessionApi() = default;
    virtual ULONG Start(TRACEHANDLE* session, const wchar_t* name, EVENT_TRACE_PROPERTIES* properties) = 0;
    virtual ULONG Control(TRACEHANDLE session, const wchar_t* name, EVENT_TRACE_PROPERTIES* properties,
                          ULONG control) = 0;
    virtual ULONG Enable(ULONG enable, ULONG flags, ULONG level, const GUID& provider, TRACEHANDLE session) = 0;
};

// advapi32's functions.
ITraceSessionApi& SystemTraceSessionApi();

}  // namespace ETWLogging
