// Decides on the telemetry thread what becomes of each function-call record and raw event:
// aggregated, reported in full as an analytics event, both, or nothing, by the core policy.
#pragma once

#include "base/ITvEventDispatcher.h"
#include "telemetry/AggregationModel.h"
#include "telemetry/PolicyEngine.h"

#include <string>

namespace Torvan::TVQEL::Telemetry {

class EventHandler : public PolicyEngine {
public:
    explicit EventHandler(AggregationModel* model) : m_model(model) {}

    // Registers for the core application's policy refresh; false without a dispatcher.
    bool Load(ITvEventDispatcher* dispatcher);
    void Unload();
    void OnHandleFunctionCall(Origin origin, FunctionCallRecord record);
    void OnHandleRawEvent(Origin origin, RawEvent event);
    void doFullReport(Origin origin, RawEvent event);

    bool IsLoaded() const { return m_loaded; }

private:
    AggregationModel* m_model;
    std::wstring m_token;
    ITvEventDispatcher* m_dispatcher = nullptr;
    bool m_loaded = false;
};

}  // namespace Torvan::TVQEL::Telemetry
