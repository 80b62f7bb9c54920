/*
 * Routes telemetry records by the policy rules inherited from PolicyEngine. Load reads the rules,
 * then registers a callback that reads them again on a policy refresh; until that registration
 * succeeds, and again after Unload, both handlers drop what they get. Function calls go only to
 * the aggregation model, while a raw event is dropped, reported in full, or counted and then
 * perhaps reported, depending on its component's flag.
 */
#include "telemetry/EventHandler.h"

#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetry/TelemetryReport.h"

namespace Torvan::TVQEL::Telemetry {

namespace {
constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Telemetry::EventHandler";
}

bool EventHandler::Load(ITvEventDispatcher* dispatcher) {
    if (m_loaded) return true;
    m_dispatcher = dispatcher;
    Refresh();
    if (dispatcher) {
        QELLOG_TRACK(kMethod, L"trying to register with eventdispatcher for policy refresh");
        QELEvent::InternalListener listener;
        listener.ppAppid = Constants::CoreAppId;
        listener.eventid = L"policyrefresh";
        listener.category = L"core";
        listener.eventAppid = Constants::CoreAppId;
        listener.registrationdata = L"telemetry.qelpolicy";
        // The callback holds this, so Unload has to run before the handler is destroyed, and while
        // the dispatcher still exists.
        listener.callback = [this](QELEvent::Packet, QELEvent::Context) {
            Refresh();
            return true;
        };
        m_loaded = dispatcher->InternalRegister(listener, m_token);
    } else {
        QELLOG_ERROR(kMethod, L"Dispatch object is empty");
    }
    if (!m_loaded) QELLOG_ERROR(kMethod, L"load failure");
    return m_loaded;
}

void EventHandler::Unload() {
    QELLOG_TRACK(kMethod, L"unloading eventhandler");
    if (m_token.empty()) return;
    if (m_dispatcher) m_dispatcher->InternalUnregister(m_token);
    m_token.clear();
    m_dispatcher = nullptr;
    m_loaded = false;
}

void EventHandler::OnHandleFunctionCall(Origin origin, FunctionCallRecord record) {
    if (!m_loaded) return;
    if (!IsFcAggregationEnabled()) {
        QELLOG_TRACK(kMethod, L"FCAggregation is disabled.So dropping fc event.");
        return;
    }
    std::uint32_t total = 0;
    if (m_model) m_model->AddFunctionCall(std::move(origin), std::move(record), total);
}

void EventHandler::OnHandleRawEvent(Origin origin, RawEvent event) {
    if (!m_loaded) return;
    std::uint32_t flag = 0;
    // With neither an entry for the component nor a "default" one the event is dropped, as happens
    // to all raw events while no policy is found.
    if (!LookupComponentFlag(origin.component, flag)) return;
    switch (flag) {
        case kDisabled:
            QELLOG_TRACK(kMethod, L"Events disabled for component:%s", origin.component.c_str());
            return;
        case kFullReport:
            QELLOG_TRACK(kMethod, L"Full reporting for component:%s", origin.component.c_str());
            doFullReport(std::move(origin), std::move(event));
            return;
        case kAggregate: {
            if (!m_model) {
                QELLOG_ERROR(kMethod, L"Aggregation model is empty.So dropping");
                return;
            }
            QELLOG_TRACK(kMethod, L"doing aggregation for component:%s", origin.component.c_str());
            std::uint32_t count = 0;
            // Origin and event are passed as copies, since the full report below still needs both.
            if (!m_model->AddRawEvent(origin, event, count)) return;
            std::uint32_t threshold = 0;
            if (!LookupThreshold(event.type, threshold)) threshold = 0;
            // The count is the aggregate's total for the day, this event included. With a
            // threshold of 5, events 1 to 5 are also reported in full and the sixth is only
            // counted; without a threshold, 0 applies and a count of 1 is already over it. Once
            // Upload has posted the aggregate and removed it, counting starts again at 1.
            if (count > threshold) {
                QELLOG_TRACK(kMethod, L"Threshold crossed %d.So no full reporting for event %s",
                             static_cast<int>(count), event.name.c_str());
                return;
            }
            doFullReport(std::move(origin), std::move(event));
            return;
        }
        default:
            return;
    }
}

void EventHandler::doFullReport(Origin origin, RawEvent event) {
    QELLOG_TRACK(kMethod, L"Doing full report for %s", event.name.c_str());
    telemetryReport::ReportRawEvent(origin, event);
}

}  // namespace Torvan::TVQEL::Telemetry
