/*
 * Turns raw events and aggregates into the records that the analytics model accepts, and reports
 * them. Both paths first check the origin and the fields they depend on, and log the first one
 * found empty. A raw event becomes one record through ConvertToQELReport; an aggregate fills a
 * single InstruRecord that is reported for its total and, with changed message and count, for its
 * successes. Without an active model both paths return false.
 */
#include "telemetry/TelemetryReport.h"

#include "base/ITvAnalyticsModel.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetry/InstruRecord.h"

#include <ctime>

namespace Torvan::TVQEL::Telemetry {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Telemetry::TelemetryUtil";

ITvAnalyticsModel* ActiveModel() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_pAnalyticsModel;
}

// Tells three cases apart: -1 when the counter was never kept, 0 when it was kept without samples,
// which also avoids dividing by zero, and otherwise sum by count with the fraction cut off. A sum
// of 10 over 4 samples gives 2.
std::int32_t Average(const AggregateEvent& event, const wchar_t* name) {
    auto it = event.avgcounters.find(name);
    if (it == event.avgcounters.end()) return -1;
    return it->second.second == 0 ? 0 : static_cast<std::int32_t>(it->second.first / it->second.second);
}

}  // namespace

// Stops at the first empty field, so one log line names one gap even when several are empty. The
// location is not checked and may be empty.
bool TelemetryUtil::IsOriginValid(const Origin& origin) {
    if (origin.appId.empty())
        QELLOG_ERROR(kMethod, L"appid empty");
    else if (origin.component.empty())
        QELLOG_ERROR(kMethod, L"component empty");
    else if (origin.module.empty())
        QELLOG_ERROR(kMethod, L"module empty");
    else
        return true;
    return false;
}

bool TelemetryUtil::IsRawEventValid(const RawEvent& event) {
    if (event.name.empty())
        QELLOG_ERROR(kMethod, L"event name empty");
    else if (event.timestamp.empty())
        QELLOG_ERROR(kMethod, L"timestamp empty");
    else if (event.type.empty())
        QELLOG_ERROR(kMethod, L"event type empty");
    else
        return true;
    return false;
}

// The comparison is exact, so "Error" with a capital is not matched and gives the empty string.
std::wstring TelemetryUtil::MapEventType(const std::wstring& rawType) {
    if (rawType == L"error") return L"exception";
    if (rawType == L"log") return L"log";
    if (rawType == L"warning") return L"warning";
    if (rawType == L"binary" || rawType == L"named" || rawType == L"timed") return L"genappevent";
    return {};
}

// On false `out` is left as it was, because it is written only by the last step. The origin is
// checked before the event.
bool TelemetryUtil::ConvertToQELReport(const Origin& origin, const RawEvent& event, EventRecord& out) {
    if (!IsOriginValid(origin)) {
        QELLOG_ERROR(kMethod, L"Invalid Origin for event %s", event.name.c_str());
        return false;
    }
    if (!IsRawEventValid(event)) {
        QELLOG_ERROR(kMethod, L"Invalid raw event %s", event.name.c_str());
        return false;
    }
    AppEventRecord record;
    record.timestamp = event.timestamp;
    record.eventtype = MapEventType(event.type);
    // This is the time of the conversion, while `timestamp` keeps the time at which the event was
    // added.
    record.qel_evtcr_time = std::to_wstring(stringutils::LocalTimeAsEpoch(std::time(nullptr)));
    record.applicationid = Constants::CoreAppId;
    record.sourceid = origin.appId;
    record.component = origin.module + L"." + origin.component;
    // An event of type "timed" named "upload" gets the message "timed.upload", so the raw type
    // stays readable after several types were mapped to "genappevent".
    record.message = event.type + L"." + event.name;
    record.methodname = origin.location;
    auto error = event.data.find(L"error_id");
    // The error id is copied, not moved: it also remains in the JSON made from the whole data map
    // below.
    if (error != event.data.end()) record.errorid = error->second;
    jsonutils::MapToJson(event.data, record.additionalinfo);
    record.ToEventRecord(out);
    return true;
}

bool telemetryReport::ReportRawEvent(const Origin& origin, const RawEvent& event) {
    EventRecord record;
    if (!TelemetryUtil::ConvertToQELReport(origin, event, record)) return false;
    ITvAnalyticsModel* model = ActiveModel();
    return model ? model->Report(std::move(record)) : false;
}

bool telemetryReport::IsAggregatedEventValid(const AggregateEvent& event) {
    constexpr const wchar_t* kReport = L"Torvan::TVQEL::Telemetry::telemetryReport::IsAggregatedEventValid";
    if (!TelemetryUtil::IsOriginValid(event.origin))
        QELLOG_ERROR(kReport, L"origin invalid");
    else if (event.creationTimeStamp.empty())
        QELLOG_ERROR(kReport, L"creationtimestamp empty");
    else if (event.name.empty())
        QELLOG_ERROR(kReport, L"name empty");
    else if (event.bucketId.empty())
        QELLOG_ERROR(kReport, L"bucketid empty");
    else
        return true;
    return false;
}

// False covers a null event, an invalid one, a missing model and a refused report, and also an
// aggregate whose counters are absent or zero, where nothing is sent.
bool telemetryReport::PostAggregatedEvent(const std::shared_ptr<AggregateEvent>& event) {
    if (!event) return false;
    if (!IsAggregatedEventValid(*event)) {
        QELLOG_ERROR(L"Torvan::TVQEL::Telemetry::telemetryReport::PostAggregatedEvent",
                     L"Invalid aggregated for event %s", event->name.c_str());
        return false;
    }
    ITvAnalyticsModel* model = ActiveModel();
    if (!model) return false;
    InstruRecord record;
    record.applicationid = Constants::CoreAppId;
    record.eventtype = L"instru";
    record.sourceid = event->origin.appId;
    record.timestamp = event->creationTimeStamp;
    record.qel_evtcr_time = std::to_wstring(stringutils::LocalTimeAsEpoch(std::time(nullptr)));
    record.component = event->origin.module + L"." + event->origin.component;
    record.methodname = event->origin.location;
    record.additionalinfo = event->lastActiveEvent;
    record.message = L"total." + event->type + L"." + event->name;
    record.averagerequestsize = Average(*event, L"sizeinBytes");
    record.avgtime = Average(*event, L"timetakenms");

    bool result = false;
    bool reported = false;
    // A total of 5 with 3 successes makes two reports, a total of 5 with 0 successes makes one.
    // The averages set above go out unchanged in both.
    auto total = event->numericCounters.find(L"total");
    if (total != event->numericCounters.end()) {
        record.callcount = static_cast<std::int32_t>(total->second);
        if (total->second != 0) {
            result = model->Report(record.ToEventRecord());
            reported = true;
        }
    }
    auto success = event->numericCounters.find(L"success");
    if (success != event->numericCounters.end()) {
        // The prefix is put before the message already built, so "total.timed.upload" becomes
        // "success.total.timed.upload". The first report has been made by then and keeps its own
        // message.
        record.message = L"success." + record.message;
        record.callcount = static_cast<std::int32_t>(success->second);
        if (success->second != 0) {
            // Both reports must be taken for the aggregate to count as handed on.
            const bool second = model->Report(record.ToEventRecord());
            // The first result counts only if a first report was made; otherwise its initial false
            // would spoil an accepted second one.
            result = reported ? (result && second) : second;
        }
    }
    return result;
}

}  // namespace Torvan::TVQEL::Telemetry
