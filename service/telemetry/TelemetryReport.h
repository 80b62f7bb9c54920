// How telemetry reaches the cloud: a raw event in full as one analytics event, an aggregate as
// one or two "instru" events, both handed to the analytics model of the active configuration.
#pragma once

#include "base/EventRecord.h"
#include "telemetry/AggregationModel.h"
#include "telemetrysession/SessionWrap.h"

#include <memory>
#include <string>

namespace Torvan::TVQEL::Telemetry {

class TelemetryUtil {
public:
    static bool ConvertToQELReport(const Origin& origin, const RawEvent& event, EventRecord& out);
    static bool IsOriginValid(const Origin& origin);
    static bool IsRawEventValid(const RawEvent& event);
    // "error" -> "exception", "log", "warning", "binary"/"named"/"timed" -> "genappevent", else empty.
    static std::wstring MapEventType(const std::wstring& rawType);
};

class telemetryReport {
public:
    static bool ReportRawEvent(const Origin& origin, const RawEvent& event);
    static bool IsAggregatedEventValid(const AggregateEvent& event);
    // True when every instrumentation event of the aggregate was accepted.
    static bool PostAggregatedEvent(const std::shared_ptr<AggregateEvent>& event);
};

}  // namespace Torvan::TVQEL::Telemetry
