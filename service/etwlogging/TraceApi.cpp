/*
 * Forwards the trace interface to the Windows event tracing functions through one shared,
 * stateless object, so callers depend on ITraceApi alone.
 */
#include "etwlogging/TraceApi.h"

namespace ETWLogging {

namespace {

class SystemTrace final : public ITraceApi {
public:
    ULONG RegisterGuids(WMIDPREQUEST callback, void* context, const GUID& controlGuid,
                             TRACE_GUID_REGISTRATION& eventClass, TRACEHANDLE& registration) override {
        // Registers a single event class under the control GUID. Windows writes the class's
        // registration handle into eventClass, hence the non-const reference.
        return ::RegisterTraceGuidsW(callback, context, &controlGuid, 1, &eventClass, nullptr, nullptr, &registration);
    }
    // The leading :: is essential: without it the name would resolve to this method and recurse.
    ULONG UnregisterTraceGuids(TRACEHANDLE registration) override { return ::UnregisterTraceGuids(registration); }
    ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* event) override { return ::TraceEvent(session, event); }
    TRACEHANDLE GetTraceLoggerHandle(void* buffer) override { return ::GetTraceLoggerHandle(buffer); }
    UCHAR GetTraceEnableLevel(TRACEHANDLE session) override { return ::GetTraceEnableLevel(session); }
    ULONG GetTraceEnableFlags(TRACEHANDLE session) override { return ::GetTraceEnableFlags(session); }
};

}  // namespace

ITraceApi& SystemTraceApi() {
    static SystemTrace api;
    return api;
}

}  // namespace ETWLogging
