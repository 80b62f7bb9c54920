// Packs the raw events of one (application, event type, source id) group into line-per-event
// text bodies within the policy's batch size.
#pragma once

#include "analytics/UploadBatch.h"
#include "base/ITvAnalyticsPolicy.h"

namespace Torvan::TVQEL::Analytics {

class RawBatch {
public:
    RawBatch(EventCategorySettings settings, std::wstring sourceId, std::wstring appId, std::wstring eventType)
        : m_settings(std::move(settings)), m_sourceId(std::move(sourceId)), m_appId(std::move(appId)),
          m_eventType(std::move(eventType)) {}

    bool Convert(const std::vector<EventRecord>& events, std::vector<UploadBatch>& batches);

private:
    EventCategorySettings m_settings;
    std::wstring m_sourceId, m_appId, m_eventType;
};

}  // namespace Torvan::TVQEL::Analytics
