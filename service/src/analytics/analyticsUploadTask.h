// Uploads the stored events of one (application, event type) pair: reads the pending rows,
// drops invalid ones, batches the rest by source id, posts each batch to every analytics service
// of the pair's policy and deletes the rows of each batch that a service took.
#pragma once

#include "analytics/AnalyticsPolicyCache.h"
#include "analytics/UploadBatch.h"
#include "base/TvErrorInfo.h"
#include "base/UploadQueueEntry.h"
#include "runtime/TvComponent.h"

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

using SourceIdEvents = std::map<std::wstring, std::vector<EventRecord>>;
using ServiceUrls = std::map<std::wstring, std::vector<std::wstring>>;

class analyticsUploadTask : public TvComponent {
public:
    explicit analyticsUploadTask(AnalyticsPolicyCache* cache);

    // True when every batch of the pair was posted; uploadedAny when rows were uploaded.
    bool Upload(const UploadQueueEntry& entry, CTvErrorInfo& error, bool& uploadedAny);
    bool Convert(const std::vector<EventRecord>& events, SourceIdEvents& bySource);
    bool CreateBatches(const UploadQueueEntry& entry, const EventCategorySettings& settings,
                       const SourceIdEvents& bySource, std::vector<UploadBatch>& batches);
    bool GetServiceUrls(const std::wstring& appId, const std::vector<std::wstring>& services, ServiceUrls& urls,
                        CTvErrorInfo& error);
    bool DoWebRequest(const std::wstring& serviceName, const std::vector<std::wstring>& urls,
                      const UploadBatch& batch, CTvErrorInfo& error);
    void OnAsyncUploadSuccess(const std::wstring& tokenId);
    void OnAsyncUploadFailure(const std::wstring& tokenId);

private:
    AnalyticsPolicyCache* m_cache;
};

// The upload target of a service URL; a URL without a path gets its "/".
std::wstring UploadTarget(const std::wstring& url);

}  // namespace Torvan::TVQEL::Analytics
