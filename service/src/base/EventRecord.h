// One analytics event as the analytics model receives, filters, stores and uploads it: a JSON
// event (an "event" section and its "event_data" section) or a raw event (an event section and
// an opaque data text).
#pragma once

#include "base/JsonUtils.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct EventRecord {
    enum : std::int32_t { kFormatNone = 0, kFormatJson = 1, kFormatRaw = 2 };

    explicit EventRecord(std::int32_t format = kFormatNone, std::int32_t marker = 0)
        : m_format(format), m_marker(marker) {}

    std::wstring GetApplicationId() const;
    std::wstring GetEventType() const;
    std::wstring GetSourceId() const;
    std::wstring GetTimestamp() const;
    // From the event section, else (JSON events only) from event_data; lower-cased.
    std::wstring GetComponent() const;
    bool GetValue(const std::wstring& key, std::wstring& value) const;
    // An empty key is ignored; with onlyIfAbsent an existing entry is kept.
    void SetValue(const std::wstring& key, const std::wstring& value, bool onlyIfAbsent = false);
    void SetValue(const std::wstring& key, std::wstring&& value, bool onlyIfAbsent = false);
    void SetEventDataValue(const std::wstring& key, const std::wstring& value, bool onlyIfAbsent = false);

    // Reads the sections of a JSON text; "applicationid", "eventtype" and "sourceid" values
    // are lower-cased. False for an empty or malformed text.
    bool FromJson(const std::wstring& text);
    // FromJson of `json`, then the raw text as data; true only when the raw text is not empty.
    bool FromJsonAndRaw(const std::wstring& json, const std::wstring& raw);
    // The sections as an indented JSON text.
    bool ToJson(std::wstring& out) const;
    // Reads (Load) or writes (Save) the sections at the places the root layout selects.
    void SerializeJson(jsonutils::Value& document, jsonutils::Allocator& allocator, jsonutils::Direction direction);

    std::int32_t m_format;
    stringutils::StringMap m_event;      // keys lower-case when read from or written to JSON
    stringutils::StringMap m_eventData;  // JSON events only; keys as they come
    std::wstring m_data;                 // raw events only
    std::wstring m_rowId;                // the analytics upload store's row
    std::int32_t m_marker;               // 1 for events converted from the service's log records
    std::set<std::int32_t> m_appliedPipes;
    // 0: the sections are "event" and "event/event_data"; otherwise the root's string members
    // and the root's "event_data".
    std::int32_t m_rootLayout = 0;
    std::vector<std::wstring> m_texts;
};

}  // namespace Torvan::TVQEL
