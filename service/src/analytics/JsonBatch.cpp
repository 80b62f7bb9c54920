/*
 * Builds the JSON upload requests for one group of events. Convert fetches the device id, collects
 * one set of header values for the whole call, and has CutIntoBatches split the JSON events into
 * runs. Each run becomes a document with its own copy of the headers, its event count and the row
 * ids it carries, so a batch can be traced back to its table rows.
 */
#include "analytics/JsonBatch.h"

#include "analytics/SizeRestrictionPipes.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/ServiceHooks.h"
#include "etwlogging/TvQELLogger.h"

#include <ctime>

namespace Torvan::TVQEL::Analytics {

std::map<std::wstring, std::wstring> CommonBatchHeaders(const EventCategorySettings& settings,
                                                        const std::wstring& eventType,
                                                        const std::wstring& sourceId) {
    std::map<std::wstring, std::wstring> headers;
    headers[L"QEL-EventType"] = eventType;
    for (const std::wstring& node : settings.meteringNodes) {
        // The source id goes into the request headers only when the policy lists it as a metering
        // node, in upper or lower case.
        if (stringutils::EqualsNoCase(node, L"sourceid")) {
            headers[L"sourceid"] = sourceId;
            break;
        }
    }
    return headers;
}

bool FetchDeviceIdForUpload(std::wstring& deviceId) {
    deviceId.clear();
    ITvServiceLocator* locator = ServiceHooks::Locator();
    if (!locator || !locator->GetDeviceId(deviceId) || deviceId.empty()) {
        QELLOG_ERROR(L"Torvan::TVQEL::Analytics::FetchDeviceIdForUpload",
                     L"Device id could not be fetched for setting to event upload header");
        return false;
    }
    return true;
}

bool JsonBatch::Convert(const std::vector<EventRecord>& events, std::vector<UploadBatch>& batches) {
    // Checked before the device id is fetched, so an empty group costs no enrollment call.
    if (events.empty() || m_appId.empty() || m_eventType.empty()) return false;
    std::wstring deviceId;
    if (!FetchDeviceIdForUpload(deviceId)) return false;

    const std::time_t now = std::time(nullptr);
    stringutils::StringMap header;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // Held only while the configuration texts are copied, not while the batches are built.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        header[L"device_type"] = config.m_deviceType;
        header[L"device_os"] = config.m_osName;
        header[L"culture"] = config.m_locale;
        header[L"hw_id"] = config.m_hardwareId;
        header[L"sw_id"] = config.m_softwareId;
    }
    header[L"clientid"] = deviceId;
    header[L"collection_log_size"] = L"0";
    header[L"policy_id"] = m_settings.policyId;
    header[L"timestamp"] = std::to_wstring(static_cast<long long>(now));
    header[L"event_log_size"] = L"0";
    header[L"app_id"] = m_appId;
    header[L"affid"] = L"0";
    // Unlike "timestamp", this is the local wall clock read as seconds since 1970. At UTC+2, a
    // timestamp of 1000000 goes with 1007200 here.
    header[L"qel_evtupl_time"] = std::to_wstring(stringutils::LocalTimeAsEpoch(now));

    const std::map<std::wstring, std::wstring> common = CommonBatchHeaders(m_settings, m_eventType, m_sourceId);
    // Pointers into the caller's vector, which must stay unchanged during the call. Events in
    // another format are left out, and so are their row ids.
    std::vector<const EventRecord*> jsonEvents;
    for (const EventRecord& event : events)
        if (event.m_format == EventRecord::kFormatJson) jsonEvents.push_back(&event);

    bool any = false;
    // A negative size is raised to 0 first, because the cast to unsigned would turn -1 into
    // 18446744073709551615.
    CutIntoBatches(
        jsonEvents, static_cast<std::uint64_t>(std::max(0, m_settings.maxBatchSize)),
        [](const EventRecord& e) { return static_cast<std::uint64_t>(EventSize(e)); },
        [&](const std::vector<const EventRecord*>& run) {
            jsonutils::Document doc = jsonutils::NewDocument();
            doc.SetObject();
            // RapidJSON moves values into their parent without copying, so the header, the list
            // and its items must all use this document's allocator.
            auto& allocator = doc.GetAllocator();
            jsonutils::Value headerObject(rapidjson::kObjectType);
            jsonutils::FlattenToStrings(headerObject, allocator, L"", header, false, false);
            jsonutils::Value list(rapidjson::kArrayType);
            UploadBatch batch;
            for (const EventRecord* event : run) {
                // The layout is changed on a copy, as the caller's record is const and keeps its
                // own.
                EventRecord flat = *event;
                flat.m_rootLayout = 1;
                jsonutils::Value item(rapidjson::kObjectType);
                flat.SerializeJson(item, allocator, jsonutils::Direction::Save);
                list.PushBack(item, allocator);
                // Added in step with event_list, so both have the same order and length; the
                // event-count header below is taken from this list.
                batch.rowIds.push_back(event->m_rowId);
            }
            doc.AddMember(L"header", headerObject, allocator);
            doc.AddMember(L"event_list", list, allocator);
            batch.appId = m_appId;
            batch.eventType = m_eventType;
            batch.headers = common;
            batch.headers[L"event-count"] = std::to_wstring(batch.rowIds.size());
            batch.headers[L"qel-eventformat"] = L"json";
            batch.body = jsonutils::WritePretty(doc);
            batch.contentType = L"application/json";
            batches.push_back(std::move(batch));
            any = true;
        });
    return true;
}

}  // namespace Torvan::TVQEL::Analytics
