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
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

using SourceIdEvents = std::map<std::wstring, std::vector<EventRecord>>;
using ServiceUrls = std::map<std::wstring, std::vector<std::wstring>>;

class analyticsUploadTask : public TvComponent {
public:
    explicit analyticsUploadTask(AnalyticsPolicyCache* cache);

    // True when every batch of the pair was posted or set aside as undeliverable; uploadedAny
    // when rows left the pair. A run reads a few batches' worth of rows at a time.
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
    // At the stop: rows of posted batches still to delete are deleted, or kept beside report.db
    // when it still refuses, so that no later run posts them again.
    void KeepUndeleted();

private:
    enum class Posted { Yes, No, Undeliverable };
    // One bounded read of the pair's rows, batched and posted; false ends the run.
    bool UploadRound(const UploadQueueEntry& entry, const EventCategorySettings& settings, const ServiceUrls& urls,
                     CTvErrorInfo& error, bool& uploadedAny, bool& more);
    Posted PostBatch(const UploadBatch& batch, const ServiceUrls& urls, CTvErrorInfo& error);
    // Deletes the rows of posted batches with those kept from an earlier failure, or keeps them
    // all for the start of the next run; `deleted` tells whether any rows went.
    bool DeleteUploaded(std::vector<std::wstring> rowIds, bool& deleted);

    AnalyticsPolicyCache* m_cache;
    std::mutex m_undeletedMutex;
    // Rows of posted batches whose deletion failed: deleted before anything is posted again.
    std::vector<std::wstring> m_undeleted;
};

// The upload target of a service URL; a URL without a path gets its "/".
std::wstring UploadTarget(const std::wstring& url);

}  // namespace Torvan::TVQEL::Analytics
