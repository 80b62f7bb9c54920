#include "base/EventRecord.h"

#include "base/ModuleConfig.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"

namespace Torvan::TVQEL {

namespace {

std::wstring Lookup(const stringutils::StringMap& map, const wchar_t* key) {
    auto it = map.find(key);
    return it == map.end() ? std::wstring() : it->second;
}

void Set(stringutils::StringMap& map, const std::wstring& key, const std::wstring& value, bool onlyIfAbsent) {
    if (key.empty()) return;
    if (onlyIfAbsent && map.count(key)) return;
    map[key] = value;
}

}  // namespace

std::wstring EventRecord::GetApplicationId() const { return Lookup(m_event, L"applicationid"); }
std::wstring EventRecord::GetEventType() const { return Lookup(m_event, L"eventtype"); }
std::wstring EventRecord::GetSourceId() const { return Lookup(m_event, L"sourceid"); }
std::wstring EventRecord::GetTimestamp() const { return Lookup(m_event, L"timestamp"); }

std::wstring EventRecord::GetComponent() const {
    std::wstring value;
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

void EventRecord::SetEventDataValue(const std::wstring& key, const std::wstring& value, bool onlyIfAbsent) {
    Set(m_eventData, key, value, onlyIfAbsent);
}

void EventRecord::SerializeJson(jsonutils::Value& document, jsonutils::Allocator& allocator,
                                jsonutils::Direction direction) {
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

bool EventRecord::FromJson(const std::wstring& text) {
    if (text.empty()) return false;
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!jsonutils::Parse(doc, text)) return false;
        SerializeJson(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    for (const wchar_t* key : {L"applicationid", L"eventtype", L"sourceid"}) {
        auto it = m_event.find(key);
        if (it != m_event.end()) it->second = ToLower(it->second);
    }
    return true;
}

bool EventRecord::FromJsonAndRaw(const std::wstring& json, const std::wstring& raw) {
    if (!FromJson(json)) return false;
    m_data = raw;
    return !raw.empty();
}

bool EventRecord::ToJson(std::wstring& out) const {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!jsonutils::Parse(doc, L"{}")) return false;
        // Writing leaves the record as it is; the direction only decides which way data flows.
        const_cast<EventRecord*>(this)->SerializeJson(doc, doc.GetAllocator(), jsonutils::Direction::Save);
        out = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Torvan::TVQEL
