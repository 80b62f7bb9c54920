/*
 * Keeps an event as two string maps and moves them to and from JSON through one routine,
 * SerializeJson, whose direction argument decides whether the maps are filled or written out. The
 * getters and setters work on the maps alone, so a change reaches JSON text only at the next
 * ToJson. The format must be set before loading or saving, because event_data takes part only for
 * JSON events.
 */
#include "base/EventRecord.h"

#include "base/ModuleConfig.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"

#include <utility>

namespace Torvan::TVQEL {

namespace {

constexpr std::size_t kJsonPoolBytes = 8192;
constexpr std::size_t kJsonStackBytes = 256;

// A missing key and a stored empty value both come back as empty text; GetValue also returns
// whether the key was found.
std::wstring Lookup(const stringutils::StringMap& map, const wchar_t* key) {
    auto it = map.find(key);
    return it == map.end() ? std::wstring() : it->second;
}

// One search of the map, and the value copied (or moved) only where it is kept: the model thread
// sets several values of every event.
template <typename Text>
void Set(stringutils::StringMap& map, const std::wstring& key, Text&& value, bool onlyIfAbsent) {
    if (key.empty()) return;
    // The search gives the first key not less than the wanted one, so it serves both as the match
    // test and as the insertion hint. With keys "a" and "c", setting "b" stops at "c" and inserts
    // just before it.
    auto it = map.lower_bound(key);
    if (it != map.end() && it->first == key) {
        if (!onlyIfAbsent) it->second = std::forward<Text>(value);
        return;
    }
    map.emplace_hint(it, key, std::forward<Text>(value));
}

}  // namespace

std::wstring EventRecord::GetApplicationId() const { return Lookup(m_event, L"applicationid"); }
std::wstring EventRecord::GetEventType() const { return Lookup(m_event, L"eventtype"); }
std::wstring EventRecord::GetSourceId() const { return Lookup(m_event, L"sourceid"); }
std::wstring EventRecord::GetTimestamp() const { return Lookup(m_event, L"timestamp"); }

std::wstring EventRecord::GetComponent() const {
    std::wstring value;
    // A hit in the event section ends the search, so event_data cannot override it.
    if (!MapFindString(m_event, L"component", value) && m_format == kFormatJson)
        MapFindString(m_eventData, L"component", value);
    return ToLower(value);
}

bool EventRecord::GetValue(const std::wstring& key, std::wstring& value) const {
    return MapFindString(m_event, key, value);
}

void EventRecord::SetValue(const std::wstring& key, const std::wstring& value, bool onlyIfAbsent) {
    Set(m_event, key, value, onlyIfAbsent);
}

void EventRecord::SetValue(const std::wstring& key, std::wstring&& value, bool onlyIfAbsent) {
    Set(m_event, key, std::move(value), onlyIfAbsent);
}

void EventRecord::SetEventDataValue(const std::wstring& key, const std::wstring& value, bool onlyIfAbsent) {
    Set(m_eventData, key, value, onlyIfAbsent);
}

void EventRecord::SerializeJson(jsonutils::Value& document, jsonutils::Allocator& allocator,
                                jsonutils::Direction direction) {
    // With layout 0 the paths are "event" and "event/event_data"; any other value gives the empty
    // path, meaning the root, and "event_data".
    const bool nested = m_rootLayout == 0;
    const std::wstring eventPath = nested ? L"event" : L"";
    const std::wstring eventDataPath = nested ? L"event/event_data" : L"event_data";
    if (direction == jsonutils::Direction::Load) {
        jsonutils::GetObjectAsMap(document, allocator, eventPath, m_event, true);
        if (m_format == kFormatJson) jsonutils::GetObjectAsMap(document, allocator, eventDataPath, m_eventData, false);
    } else {
        jsonutils::FlattenToStrings(document, allocator, eventPath, m_event, false, true);
        if (m_format == kFormatJson)
            jsonutils::FlattenToStrings(document, allocator, eventDataPath, m_eventData, false, false);
    }
}

// A false result does not promise untouched maps: an exception while event_data loads comes after
// the event section was read.
bool EventRecord::FromJson(const std::wstring& text) {
    if (text.empty()) return false;
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!jsonutils::Parse(doc, text)) return false;
        SerializeJson(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    // These lookups use lower-case names, so they rely on the event section's keys having been
    // lower-cased during loading.
    for (const wchar_t* key : {L"applicationid", L"eventtype", L"sourceid"}) {
        auto it = m_event.find(key);
        if (it != m_event.end()) it->second = ToLower(it->second);
    }
    return true;
}

bool EventRecord::FromJsonAndRaw(const std::wstring& json, const std::wstring& raw) {
    if (!FromJson(json)) return false;
    m_data = raw;
    // With empty raw text the result is false, yet the sections stay loaded and the data is now
    // empty.
    return !raw.empty();
}

bool EventRecord::ToJson(std::wstring& out) const {
    try {
        // Every analytics event is written here once: its members live in a pool on the stack,
        // so an event of ordinary size costs no block from the heap for its document.
        alignas(16) char buffer[kJsonPoolBytes];
        // The order of buffer, pool and document matters: destruction runs in reverse, so the
        // document goes before the memory it uses.
        jsonutils::Allocator pool(buffer, sizeof(buffer), kJsonPoolBytes);
        jsonutils::Document doc(&pool, kJsonStackBytes);
        doc.SetObject();
        // Writing leaves the record as it is; the direction only decides which way data flows.
        const_cast<EventRecord*>(this)->SerializeJson(doc, pool, jsonutils::Direction::Save);
        // The caller's text is replaced only after the whole document has been written, so an
        // earlier exception leaves it unchanged.
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Torvan::TVQEL
