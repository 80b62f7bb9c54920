/*
 * Counts telemetry records into one aggregate per source, name and local day, and carries these
 * aggregates between memory, JSON text and the telemetry store. Init fills the map from stored
 * rows, the Add methods reach their aggregate through Find and raise its counters, Store writes
 * the map out, and Upload posts the aggregates and writes back what is left. The map and its
 * events are shared under m_mutex, which Find expects its caller to hold. Init takes no lock, so
 * it has to finish before other threads use the model.
 */
#include "telemetry/AggregationModel.h"

#include "base/JsonUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetry/TelemetryReport.h"
#include "telemetry/TelemetryStore.h"

#include <ctime>
#include <sstream>

namespace Torvan::TVQEL::Telemetry {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Telemetry::AggregationModel";

// The sum is made in 32 bits and then widened for the map, so 4294967295 plus 1 gives 0. An amount
// of 0 still creates the entry, which is how a source that has only failed gets a success count of
// 0.
std::int64_t AddCounter(std::map<std::wstring, std::int64_t>& counters, const std::wstring& name,
                        std::uint32_t amount) {
    auto it = counters.find(name);
    const std::uint32_t current = it == counters.end() ? 0u : static_cast<std::uint32_t>(it->second);
    const std::uint32_t next = current + amount;
    counters[name] = next;
    return next;
}

// Keeps a running sum and the number of samples instead of the quotient, so later samples can be
// added without loss: 120 and then 80 leave {200, 2}, an average of 100.
void AddAverage(AggregateEvent& event, const std::wstring& name, std::uint64_t value) {
    auto& slot = event.avgcounters[name];
    slot.first += value;
    slot.second += 1;
}

// Reads the leading number, so "150ms" gives 150. Text that does not start with a number, or one
// too large for the type, gives 0, which AddRawEvent still counts as a sample.
std::uint64_t ReadUnsigned(const std::wstring& text) {
    std::wistringstream in(text);
    unsigned long long value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

// Both strings are copied into the allocator, as callers pass temporaries such as the result of
// std::to_wstring, which are gone before the document is written.
void AddString(jsonutils::Value& object, jsonutils::Allocator& allocator, const std::wstring& key,
               const std::wstring& value) {
    jsonutils::Value name(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator);
    jsonutils::Value text(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    object.AddMember(name, text, allocator);
}

}  // namespace

// Location is left out because operator== ignores it: keys that compare equal must hash equal, or
// find could miss the existing aggregate and a second one would be made for the same source.
std::size_t AggregateKeyHash::operator()(const AggregateKey& key) const {
    std::hash<std::wstring> h;
    std::size_t seed = 0;
    for (const std::wstring* part : {&key.name, &key.bucketId, &key.module, &key.component, &key.appId})
        seed ^= h(*part) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

// Seconds count from 1970 in UTC while the day is cut in local time: "1700000000" is 20231114 in
// UTC but 20231115 where clocks are two hours ahead. Find refuses a record whose day is empty.
std::wstring BucketIdFromTimestamp(const std::wstring& seconds) {
    std::wistringstream in(seconds);
    long long value = 0;
    if (!(in >> value) || value < 1) return {};
    const std::time_t t = static_cast<std::time_t>(value);
    std::tm local{};
    if (localtime_s(&local, &t) != 0) return {};
    wchar_t text[16] = {};
    swprintf(text, 16, L"%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

// Builds the text of one store row, which FromJson reads back under the same keys. Empty texts are
// left out. After an exception the result is false, and Store and Upload leave the aggregate out
// of the rows they write.
bool AggregateEvent::ToJson(const AggregateEvent& event, std::wstring& text) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        auto& allocator = doc.GetAllocator();
        auto addText = [&](const wchar_t* key, const std::wstring& value) {
            if (!value.empty()) AddString(doc, allocator, key, value);
        };
        addText(L"name", event.name);
        addText(L"type", event.type);
        addText(L"origin_module", event.origin.module);
        addText(L"origin_component", event.origin.component);
        addText(L"origin_location", event.origin.location);
        addText(L"origin_appid", event.origin.appId);
        addText(L"bucketId", event.bucketId);
        addText(L"creationTimeStamp", event.creationTimeStamp);
        addText(L"lastActiveEvent", event.lastActiveEvent);
        jsonutils::Value numeric(rapidjson::kObjectType);
        // Numbers are written as JSON strings, and FromJson skips a numeric counter that is not a
        // string, so the two have to change together.
        for (const auto& [name, value] : event.numericCounters)
            AddString(numeric, allocator, name, std::to_wstring(value));
        doc.AddMember(L"numericCounters", numeric, allocator);
        jsonutils::Value averages(rapidjson::kObjectType);
        for (const auto& [name, value] : event.avgcounters) {
            jsonutils::Value pair(rapidjson::kObjectType);
            AddString(pair, allocator, L"numerator", std::to_wstring(value.first));
            AddString(pair, allocator, L"denominator", std::to_wstring(value.second));
            jsonutils::Value key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator);
            averages.AddMember(key, pair, allocator);
        }
        doc.AddMember(L"avgcounters", averages, allocator);
        text = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A missing or wrongly typed text keeps the value event already had, and the result is still true.
// The caller therefore passes a new event and checks the fields it needs, as Init does. After
// false, event may be partly filled.
bool AggregateEvent::FromJson(AggregateEvent& event, const std::wstring& text) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!jsonutils::Parse(doc, text) || !doc.IsObject()) return false;
        auto readText = [&](const wchar_t* key, std::wstring& out) {
            auto it = doc.FindMember(key);
            if (it != doc.MemberEnd() && it->value.IsString())
                out.assign(it->value.GetString(), it->value.GetStringLength());
        };
        readText(L"name", event.name);
        readText(L"type", event.type);
        readText(L"origin_module", event.origin.module);
        readText(L"origin_component", event.origin.component);
        readText(L"origin_location", event.origin.location);
        readText(L"origin_appid", event.origin.appId);
        readText(L"bucketId", event.bucketId);
        readText(L"creationTimeStamp", event.creationTimeStamp);
        readText(L"lastActiveEvent", event.lastActiveEvent);
        auto numeric = doc.FindMember(L"numericCounters");
        if (numeric != doc.MemberEnd() && numeric->value.IsObject()) {
            for (auto m = numeric->value.MemberBegin(); m != numeric->value.MemberEnd(); ++m) {
                const auto& member = *m;
                if (!member.value.IsString()) continue;
                const std::wstring value(member.value.GetString(), member.value.GetStringLength());
                // An empty text becomes -1, which AddCounter takes as 4294967295, so adding 1 then
                // gives 0.
                event.numericCounters[std::wstring(member.name.GetString(), member.name.GetStringLength())] =
                    value.empty() ? -1 : WStringToInt64(value);
            }
        }
        auto averages = doc.FindMember(L"avgcounters");
        if (averages != doc.MemberEnd() && averages->value.IsObject()) {
            for (auto m = averages->value.MemberBegin(); m != averages->value.MemberEnd(); ++m) {
                const auto& member = *m;
                if (!member.value.IsObject()) continue;
                std::int64_t numerator = 0, denominator = 0;
                JsonReadInt64(member.value, L"numerator", numerator);
                JsonReadInt64(member.value, L"denominator", denominator);
                event.avgcounters[std::wstring(member.name.GetString(), member.name.GetStringLength())] = {
                    static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator)};
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Rows that cannot be parsed or lack a name, type, creation time, bucket or application id are
// skipped, and the result is still true. Module, component and location may be empty.
bool AggregationModel::Init() {
    QELLOG_TRACK(kMethod, L"Init aggregation model");
    const std::vector<std::wstring> texts = TelemetryStore::LoadAll();
    QELLOG_TRACK(kMethod, L"loading existing events to memory:%d", static_cast<int>(texts.size()));
    for (const std::wstring& text : texts) {
        auto event = std::make_shared<AggregateEvent>();
        if (!AggregateEvent::FromJson(*event, text)) continue;
        if (event->name.empty() || event->type.empty() || event->creationTimeStamp.empty() ||
            event->bucketId.empty() || event->origin.appId.empty())
            continue;
        const AggregateKey key{event->origin.module, event->origin.component, event->origin.location,
                               event->origin.appId,  event->name,             event->bucketId};
        // If two rows have the same key, the later one replaces the earlier; their counters are
        // not added together.
        m_aggregates[key] = event;
    }
    return true;
}

// Returns the aggregate for this source, name and day, making it on first use. Null means that the
// name is empty or the timestamp gives no day, as "0" does; the Add methods then return false and
// leave total untouched.
std::shared_ptr<AggregateEvent> AggregationModel::Find(const Origin& origin, const std::wstring& name,
                                                       const std::wstring& timestamp, const std::wstring& type) {
    const AggregateKey key{origin.module, origin.component, origin.location, origin.appId, name,
                           BucketIdFromTimestamp(timestamp)};
    if (key.name.empty() || key.bucketId.empty()) return nullptr;
    auto it = m_aggregates.find(key);
    // An existing aggregate keeps the type and location it was made with; the ones passed in are
    // not compared.
    if (it != m_aggregates.end()) return it->second;
    auto event = std::make_shared<AggregateEvent>();
    event->creationTimeStamp = std::to_wstring(static_cast<long long>(std::time(nullptr)));
    event->bucketId = BucketIdFromTimestamp(event->creationTimeStamp);
    event->origin = {key.module, key.component, key.location, key.appId};
    event->name = key.name;
    event->type = type;
    m_aggregates.emplace(key, event);
    return event;
}

// Sets total to the aggregate's new count. Time and size are averaged over successful calls only:
// three calls with one failure give total 3, success 2 and two samples for each average.
bool AggregationModel::AddFunctionCall(Origin origin, FunctionCallRecord record, std::uint32_t& total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto event = Find(origin, record.name, record.timestamp, L"fc");
    if (!event) return false;
    total = static_cast<std::uint32_t>(AddCounter(event->numericCounters, L"total", 1));
    if (record.success) {
        AddCounter(event->numericCounters, L"success", 1);
        AddAverage(*event, L"timetakenms", static_cast<std::uint32_t>(record.timeTakenMs));
        AddAverage(*event, L"sizeinBytes", static_cast<std::uint32_t>(record.size));
    } else {
        AddCounter(event->numericCounters, L"success", 0);
    }
    jsonutils::MapToJson(record.data, event->lastActiveEvent);
    return true;
}

// Each event raises total, whatever its type. A "binary" event also adds 1 to success if
// is_success is exactly "1", else 0; a "timed" event adds a time sample unless the time is absent
// or empty.
bool AggregationModel::AddRawEvent(Origin origin, RawEvent raw, std::uint32_t& total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto event = Find(origin, raw.name, raw.timestamp, raw.type);
    if (!event) return false;
    total = static_cast<std::uint32_t>(AddCounter(event->numericCounters, L"total", 1));
    if (raw.type == L"binary") {
        auto it = raw.data.find(L"is_success");
        AddCounter(event->numericCounters, L"success", it != raw.data.end() && it->second == L"1" ? 1 : 0);
    }
    if (raw.type == L"timed") {
        auto it = raw.data.find(L"time_taken");
        if (it != raw.data.end() && !it->second.empty()) AddAverage(*event, L"timetakenms", ReadUnsigned(it->second));
    }
    // Only the data of the latest event is kept; it replaces what the one before left.
    jsonutils::MapToJson(raw.data, event->lastActiveEvent);
    return true;
}

// The lock is held until the store has answered, so no record changes an aggregate between
// conversion and writing. The model keeps its content and goes on counting from the same totals.
void AggregationModel::Store() {
    std::vector<std::wstring> texts;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [key, event] : m_aggregates) {
        std::wstring text;
        if (AggregateEvent::ToJson(*event, text)) texts.push_back(text);
    }
    if (!TelemetryStore::StoreAll(texts, true))
        QELLOG_ERROR(kMethod, L"Failed to store %d aggregates; the store keeps what it held",
                     static_cast<int>(texts.size()));
}

// False means only that the model was empty; after a failed post the result is still true. The
// lock covers the whole run, so the posting code must not call back into this model, as std::mutex
// is not recursive.
bool AggregationModel::Upload() {
    QELLOG_TRACK(kMethod, L"upload telemetry store to instru event");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_aggregates.empty()) {
        TelemetryStore::Clear();
        QELLOG_TRACK(kMethod, L"No telemetry events to upload");
        return false;
    }
    std::size_t kept = 0;
    for (auto it = m_aggregates.begin(); it != m_aggregates.end();) {
        // One that can never be posted (no origin) is dropped, or such aggregates would pile up.
        if (!telemetryReport::IsAggregatedEventValid(*it->second)) {
            // erase returns the next element, so the iterator is advanced by hand only for an
            // aggregate that stays.
            it = m_aggregates.erase(it);
            continue;
        }
        if (telemetryReport::PostAggregatedEvent(it->second)) {
            it = m_aggregates.erase(it);
        } else {
            ++kept;
            ++it;
        }
    }
    // The store mirrors what is left, so a crash before the next stop neither loses the kept
    // aggregates nor brings back the uploaded ones.
    std::vector<std::wstring> texts;
    for (const auto& [key, event] : m_aggregates) {
        std::wstring text;
        if (AggregateEvent::ToJson(*event, text)) texts.push_back(text);
    }
    // Refused, the store keeps its old rows: a crash then brings back aggregates already posted
    // rather than lose those that were not.
    if (!TelemetryStore::StoreAll(texts, true))
        QELLOG_ERROR(kMethod, L"Failed to store the %d aggregates left after the upload; the store keeps what it held",
                     static_cast<int>(texts.size()));
    if (kept) QELLOG_TRACK(kMethod, L"keeping %d aggregates whose upload failed", static_cast<int>(kept));
    return true;
}

// Copies the events themselves, not just the pointers, so the caller can read them without the
// lock while records keep arriving.
std::vector<std::shared_ptr<AggregateEvent>> AggregationModel::Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<AggregateEvent>> out;
    for (const auto& [key, event] : m_aggregates) out.push_back(std::make_shared<AggregateEvent>(*event));
    return out;
}

}  // namespace Torvan::TVQEL::Telemetry
