/*
 * Applies the settings in m_settings to one event: the filters answer whether it is dropped, and
 * RawTransform turns a JSON event into one delimited text line. In the filters that look a value
 * up in a list, an empty list or a missing value lets the event pass. RawTransform works in two
 * steps that share m_clientId: canTransForm fetches it and Transform writes it into the event, so
 * canTransForm has to succeed first for the same event. The format switches to raw only when each
 * configured column has a value.
 */
#include "analytics/PolicyPipes.h"

#include "base/ModuleConfig.h"
#include "base/ServiceHooks.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>

namespace Torvan::TVQEL::Analytics {

namespace {

bool Contains(const std::vector<std::wstring>& list, const std::wstring& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

bool GeneralFilter::ShouldBlock(EventRecord& event) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::GeneralFilter::ShouldBlock";
    // Runs for every event: the event's texts are copied only where a verdict needs them.
    if (!m_settings.enabled) {
        QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s reason:Policy Disabled",
                    event.GetApplicationId().c_str(), event.GetEventType().c_str());
        return true;
    }
    if (m_settings.sourceIdBlockList.empty()) return false;
    const std::wstring sourceId = event.GetSourceId();
    if (sourceId.empty()) return false;
    // Contains compares exactly and only the event's id is lower-cased, so an entry of the block
    // list takes effect only when it is in lower case.
    if (Contains(m_settings.sourceIdBlockList, ToLower(sourceId))) {
        QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s sourceid:%s reason:sourceid block",
                    event.GetApplicationId().c_str(), event.GetEventType().c_str(), sourceId.c_str());
        return true;
    }
    return false;
}

bool ModuleFilter::ShouldBlock(EventRecord& event) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::ModuleFilter::ShouldBlock";
    if (m_settings.modules.empty()) return false;
    const std::wstring component = event.GetComponent();  // lower-cased
    // An event that names no component passes in both modes, even when the list says what is
    // allowed.
    if (component.empty()) return false;
    const bool listed = Contains(m_settings.modules, component);
    const std::wstring appId = event.GetApplicationId(), eventType = event.GetEventType();
    // The same list is read in two ways. With only "core" in it, an event from "ui" passes when it
    // is a block list and is dropped when it is an allow list.
    if (m_settings.filtersAreBlockLists) {
        if (!listed) return false;
        QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s module:%s reason:Module in Blacklist",
                    appId.c_str(), eventType.c_str(), component.c_str());
        return true;
    }
    if (listed) return false;
    QELLOG_INFO(kMethod, L"blocked event for appid:%s eventtype:%s module:%s reason:Module not in whitelist",
                appId.c_str(), eventType.c_str(), component.c_str());
    return true;
}

bool RawFilter::ShouldBlock(EventRecord& event) {
    if (event.m_format != EventRecord::kFormatRaw || m_settings.rawEnabled) return false;
    QELLOG_INFO(L"Torvan::TVQEL::Analytics::RawFilter::ShouldBlock",
                L"blocked event for appid:%s eventtype:%s module:%s reason:raw disabled",
                event.GetApplicationId().c_str(), event.GetEventType().c_str(), event.GetComponent().c_str());
    return true;
}

bool RawTransform::canTransForm(EventRecord& event) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::RawTransform::canTransForm";
    if (event.m_format != EventRecord::kFormatJson) return false;
    if (m_settings.rawEnabled && m_settings.jsonToRaw && !m_settings.rawColumns.empty()) {
        // Cleared first, so that a failed lookup cannot leave the id fetched for an earlier event
        // in place.
        m_clientId.clear();
        if (ITvServiceLocator* locator = ServiceHooks::Locator()) locator->GetDeviceId(m_clientId);
        if (m_clientId.empty()) {
            QELLOG_ERROR(kMethod, L"Transform not applied for appid:%s eventtype:%s module:%s reason:clientid empty",
                         event.GetApplicationId().c_str(), event.GetEventType().c_str(),
                         event.GetComponent().c_str());
            return false;
        }
        return true;
    }
    QELLOG_INFO(kMethod,
                L"Transform not applied for appid:%s eventtype:%s: either Raw support and JsonToRaw and "
                L"rawColumnsList not set",
                event.GetApplicationId().c_str(), event.GetEventType().c_str());
    return false;
}

std::wstring CleanRawValue(const std::wstring& value) {
    std::wstring out;
    out.reserve(value.size());
    wchar_t previousKept = 0;  // the nearest character that was not replaced
    for (wchar_t c : value) {
        // The backslash itself stays. A replaced character does not update previousKept, so each
        // "n" directly after that backslash goes: backslash, n, n, x becomes backslash, two
        // blanks, x.
        if (c == L'\n' || c == L'\x0001' || (c == L'n' && previousKept == L'\\')) {
            out += L' ';
            continue;
        }
        out += c;
        previousKept = c;
    }
    return out;
}

void RawTransform::Transform(EventRecord& event) {
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // Held for both reads, so the two ids come from one state of the shared configuration, and
        // released before the columns are worked through.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        event.SetValue(L"hw_id", config.m_hardwareId, true);
        event.SetValue(L"sw_id", config.m_softwareId, true);
    }
    event.SetValue(L"clientid", m_clientId, true);

    std::wstring fieldNames;
    std::vector<std::wstring> values;
    for (const std::wstring& column : m_settings.rawColumns) {
        // The field list keeps the configured spelling and ends in a comma; only the lookup below
        // uses the lower-case name.
        fieldNames += column + L",";
        const std::wstring name = ToLower(column);
        std::wstring value;
        // The prefix picks the source: "d.url" reads url from the event data, "s.web" yields the
        // constant "#web#", and a plain name reads the event section, where the ids set above can
        // be found too.
        if (name.rfind(L"d.", 0) == 0) {
            MapFindString(event.m_eventData, name.substr(2), value);
        } else if (name.rfind(L"s.", 0) == 0) {
            value = L"#" + name.substr(2) + L"#";
        } else {
            MapFindString(event.m_event, name, value);
        }
        if (value.empty()) return;  // stays a JSON event
        values.push_back(value);
    }
    std::wstring raw;
    // A separator follows each value, the last one included. CleanRawValue removes U+0001 from the
    // values, so the number of separators equals the number of columns.
    for (const std::wstring& value : values) raw += CleanRawValue(value) + L"\x0001";
    event.m_data = raw;
    event.SetValue(L"fieldnames", fieldNames, true);
    event.SetValue(L"storage_code", event.GetEventType(), true);
    event.SetValue(L"rawversion", L"qel_" + NormalizeVersionString(kProductVersion), true);
    // The values now live in m_data. RawBatch picks events by this format and by a non-empty
    // m_data, so both have to be set together.
    event.m_eventData.clear();
    event.m_format = EventRecord::kFormatRaw;
}

}  // namespace Torvan::TVQEL::Analytics
