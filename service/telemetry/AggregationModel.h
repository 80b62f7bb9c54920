// Telemetry condensed into one aggregate per day and source: every function-call record and raw
// event is counted into the aggregate of its origin, name and local day, kept in
// tb_telemetrystore between runs and turned into "instru" analytics events by Upload.
#pragma once

#include "telemetrysession/SessionWrap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Torvan::TVQEL::Telemetry {

struct AggregateEvent {
    std::wstring name;
    std::wstring type;
    Origin origin;
    std::map<std::wstring, std::int64_t> numericCounters;
    std::map<std::wstring, std::pair<std::uint64_t, std::uint64_t>> avgcounters;  // numerator, denominator
    std::wstring bucketId;
    std::wstring creationTimeStamp;
    std::wstring lastActiveEvent;

    static bool ToJson(const AggregateEvent& event, std::wstring& text);
    static bool FromJson(AggregateEvent& event, const std::wstring& text);
};

// Location is carried but does not tell aggregates apart.
struct AggregateKey {
    std::wstring module, component, location, appId, name, bucketId;
    bool operator==(const AggregateKey& other) const {
        return name == other.name && bucketId == other.bucketId && module == other.module &&
               component == other.component && appId == other.appId;
    }
};

struct AggregateKeyHash {
    std::size_t operator()(const AggregateKey& key) const;
};

// The local date "%04d%02d%02d" of a seconds text; empty for a value below 1 or no number.
std::wstring BucketIdFromTimestamp(const std::wstring& seconds);

class AggregationModel {
public:
    bool Init();
    bool AddFunctionCall(Origin origin, FunctionCallRecord record, std::uint32_t& total);
    bool AddRawEvent(Origin origin, RawEvent event, std::uint32_t& total);
    void Store();
    // Hands every aggregate on as instrumentation events; an aggregate leaves the model (and the
    // store) only once it was handed on, so a failed post keeps it for the next upload.
    bool Upload();

    std::vector<std::shared_ptr<AggregateEvent>> Snapshot();

private:
    std::shared_ptr<AggregateEvent> Find(const Origin& origin, const std::wstring& name,
                                         const std::wstring& timestamp, const std::wstring& type);

    std::unordered_map<AggregateKey, std::shared_ptr<AggregateEvent>, AggregateKeyHash> m_aggregates;
    std::mutex m_mutex;
};

}  // namespace Torvan::TVQEL::Telemetry
