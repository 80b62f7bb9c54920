// Packs the JSON events of one (application, event type, source id) group into request bodies
// {"header": {...}, "event_list": [...]} within the policy's batch size.
#pragma once

#include "analytics/UploadBatch.h"
#include "base/ITvAnalyticsPolicy.h"

namespace Torvan::TVQEL::Analytics {

// The request headers every batch of a group carries before its count and format.
std::map<std::wstring, std::wstring> CommonBatchHeaders(const EventCategorySettings& settings,
                                                        const std::wstring& eventType,
                                                        const std::wstring& sourceId);
// The device id for the upload headers; logs and fails when enrollment has none.
bool FetchDeviceIdForUpload(std::wstring& deviceId);

class JsonBatch {
public:
    JsonBatch(EventCategorySettings settings, std::wstring sourceId, std::wstring appId, std::wstring eventType)
        : m_settings(std::move(settings)), m_sourceId(std::move(sourceId)), m_appId(std::move(appId)),
          m_eventType(std::move(eventType)) {}

    bool Convert(const std::vector<EventRecord>& events, std::vector<UploadBatch>& batches);

private:
    EventCategorySettings m_settings;
    std::wstring m_sourceId, m_appId, m_eventType;
};

}  // namespace Torvan::TVQEL::Analytics
