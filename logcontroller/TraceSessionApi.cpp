/*
 * Forwards each session call to the Windows ETW function of the same purpose and hands back its
 * status unchanged, keeping no state of its own.
 */
#include "logcontroller/TraceSessionApi.h"

namespace ETWLogging {

namespace {

class SystemApi final : public ITraceSessionApi {
public:
    ULONG Start(TRACEHANDLE* session, const wchar_t* name, EVENT_TRACE_PROPERTIES* properties) override {
        return ::StartTraceW(session, name, properties);
    }
    ULONG Control(TRACEHANDLE session, const wchar_t* name, EVENT_TRACE_PROPERTIES* properties,
                  ULONG control) override {
        return ::ControlTraceW(session, name, properties, control);
    }
    ULONG Enable(ULONG enable, ULONG flags, ULONG level, const GUID& provider, TRACEHANDLE session) override {
        return ::EnableTrace(enable, flags, level, &provider, session);
    }
};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe; callers share it and must
// not delete it.
ITraceSessionApi& SystemTraceSessionApi() {
    static SystemApi api;
    return api;
}

}  // namespace ETWLogging
