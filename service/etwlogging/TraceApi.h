// The classic ETW provider calls the event provider makes, behind an interface so that the
// enable and disable notifications of a trace session can be played to it where the platform
// never sends them. The system implementation is the real call, one for one.
#pragma once

#include <windows.h>
#include <wmistr.h>
#include <evntrace.h>

namespace ETWLogging {

class ITraceApi {
public:
    virtual ~ITraceApi() = default;
    virtual ULONG RegisterGuids(WMIDPREQUEST callback, void* context, const GUID& controlGuid,
                                     TRACE_GUID_REGISTRATION& eventClass, TRACEHANDLE& registration) = 0;
    virtual ULONG UnregisterTraceGuids(TRACEHANDLE registration) = 0;
    virtual ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* event) = 0;
    // Both read the session out of an enable notification's buffer or handle; they report
    // failure through the thread's last error.
    virtual TRACEHANDLE GetTraceLoggerHandle(void* buffer) = 0;
    virtual UCHAR GetTraceEnableLevel(TRACEHANDLE session) = 0;
    virtual ULONG GetTraceEnableFlags(TRACEHANDLE session) = 0;
};

// advapi32's functions.
ITraceApi& SystemTraceApi();

}  // namespace ETWLogging
