/*
 * Sends one pair's stored events in bounded rounds: read rows, sort out invalid ones, group by
 * source id, batch, post, delete. Upload first clears rows left over from earlier posts, then
 * resolves policy and service URLs once and repeats UploadRound until no rows are left, a step
 * fails or the round limit is reached. Rows that were posted but could not be deleted collect in
 * m_undeleted under its mutex; they must be gone before anything is posted again, or a service
 * would receive them twice. The two async callbacks settle uploads made under a token and touch
 * only the stores.
 */
#include "analytics/analyticsUploadTask.h"

#include "Logging/SaturatingMath.h"
#include "analytics/AsyncUploadStore.h"
#include "analytics/JsonBatch.h"
#include "analytics/PendingEventStore.h"
#include "analytics/RawBatch.h"
#include "analytics/SemanticsPipes.h"
#include "analytics/UploadStore.h"
#include "base/QELConstants.h"
#include "base/ServiceHooks.h"
#include "etwlogging/TvQELLogger.h"
#include "qel/BuildConfig.h"
#include "web/TvQELBaseWebService.h"

#include <windows.h>
#include <winhttp.h>

namespace Torvan::TVQEL::Analytics {

namespace {
// Shared by the log lines of Upload's helpers too, so they appear under Upload's name;
// DoWebRequest logs under its own.
constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::analyticsUploadTask::Upload";
}

// "host/api" and "host/api/" both give "host/api/PostAnalyticsData". An empty URL gets no slash
// and gives the bare "PostAnalyticsData", which is why DoWebRequest skips empty URLs.
std::wstring UploadTarget(const std::wstring& url) {
    std::wstring target = url;
    if (!target.empty() && target.back() != L'/') target += L'/';
    return target + L"PostAnalyticsData";
}

// The cache pointer is borrowed: nothing here frees it, so the cache must outlive the task.
analyticsUploadTask::analyticsUploadTask(AnalyticsPolicyCache* cache)
    : TvComponent(L"analyticsuploadtask", L"scheduler", 0), m_cache(cache) {}

bool analyticsUploadTask::Upload(const UploadQueueEntry& entry, CTvErrorInfo& error, bool& uploadedAny) {
    error = CTvErrorInfo();
    uploadedAny = false;
    const wchar_t* app = entry.appId.c_str();
    const wchar_t* type = entry.eventType.c_str();
    QELLOG_INFO(kMethod, L"starting upload for appid:%s eventtype:%s", app, type);

    // Posting again rows a service already took would send them twice; rows posted before a stop
    // that could not delete them are kept beside report.db.
    if (!PendingEventStore::Restore()) {
        QELLOG_ERROR(kMethod, L"Rows posted before the last stop could not be deleted; upload for appid:%s "
                     L"eventtype:%s waits", app, type);
        return false;
    }
    // With no new ids this retries only what m_undeleted holds. If those rows go now, uploadedAny
    // becomes true, even when a later step fails before anything is posted.
    if (!DeleteUploaded({}, uploadedAny)) {
        QELLOG_ERROR(kMethod, L"Rows of posted batches could not be deleted; upload for appid:%s eventtype:%s waits",
                     app, type);
        return false;
    }
    EventCategorySettings settings;
    if (!GetEventSettings(m_cache, entry.appId, entry.eventType, settings)) {
        QELLOG_INFO(kMethod, L"Failed to get policy for appid:%s eventtype:%s", app, type);
        return false;
    }
    ServiceUrls urls;
    if (!GetServiceUrls(entry.appId, settings.uploadServices, urls, error)) {
        QELLOG_INFO(kMethod, L"Failed to get sd urls for appid:%s eventtype:%s", app, type);
        return false;
    }
    // Settings and URLs stay the same for all rounds. Running out of rounds also ends in true, so
    // true does not prove that the pair has no rows left.
    for (int round = 0; round < BuildConfig::kAnalyticsUploadRounds; ++round) {
        bool more = false;
        if (!UploadRound(entry, settings, urls, error, uploadedAny, more)) return false;
        if (!more) break;
    }
    return true;
}

bool analyticsUploadTask::UploadRound(const UploadQueueEntry& entry, const EventCategorySettings& settings,
                                      const ServiceUrls& urls, CTvErrorInfo& error, bool& uploadedAny, bool& more) {
    const wchar_t* app = entry.appId.c_str();
    const wchar_t* type = entry.eventType.c_str();
    // A few batches at a time, so one run's memory stays bounded however many rows wait.
    const std::size_t batchSize = settings.maxBatchSize > 0 ? static_cast<std::size_t>(settings.maxBatchSize) : 1048576;
    std::vector<EventRecord> events;
    // The limit is the batch size times the number of batches per read. A huge maxBatchSize from
    // the policy saturates the product instead of wrapping round to a tiny limit; zero or a
    // negative one has already become 1048576.
    if (!UploadStore::GetEvents(entry.appId, entry.eventType, events,
                                Ostrel::SaturatingMul<std::size_t>(batchSize, BuildConfig::kAnalyticsUploadReadBatches),
                                more)) {
        if (!uploadedAny) QELLOG_INFO(kMethod, L"Failed to get events from db for appid:%s eventtype:%s", app, type);
        // Once rows have left the pair, a failed read no longer counts as a failed upload.
        return uploadedAny;
    }
    SourceIdEvents bySource;
    if (!Convert(events, bySource)) {
        QELLOG_ERROR(kMethod, L"Failed to convert events to sourceidtoevents for appid:%s eventtype:%s", app, type);
        return false;
    }
    std::vector<UploadBatch> batches;
    if (!CreateBatches(entry, settings, bySource, batches)) {
        QELLOG_ERROR(kMethod, L"Failed to create batch for appid:%s eventtype:%s", app, type);
        return false;
    }
    // Batches go out in order and the first one no service takes ends the run. Batches before it
    // are already settled; its own rows and those of later batches are left untouched in the
    // table.
    for (const UploadBatch& batch : batches) {
        switch (PostBatch(batch, urls, error)) {
            case Posted::No:
                QELLOG_INFO(kMethod, L"Failed to post events for appid:%s eventtype:%s", app, type);
                return false;
            case Posted::Undeliverable:
                // Nothing was sent and no retry can change that; the rows no longer block the pair.
                QELLOG_ERROR(kMethod, L"Setting aside %d undeliverable events for appid:%s eventtype:%s: %s",
                             static_cast<int>(batch.rowIds.size()), app, type, error.description.c_str());
                if (!UploadStore::UpdateStatus(batch.rowIds, EventStatus::InProgress)) return false;
                error = CTvErrorInfo();
                uploadedAny = true;
                break;
            case Posted::Yes:
                // PostBatch can return Yes with an error set: when the first service takes the
                // batch and the second fails, error holds the second's failure. It is cleared so
                // that a successful upload does not report it.
                error = CTvErrorInfo();
                uploadedAny = true;
                // Each posted batch leaves the table at once: a stop or crash later in this upload
                // then sends again at most the batch that was in flight.
                bool deleted = false;
                // The result goes into a separate flag because DeleteUploaded starts by setting
                // its out parameter to false, which would erase the progress just recorded in
                // uploadedAny.
                if (!DeleteUploaded(batch.rowIds, deleted)) {
                    QELLOG_ERROR(kMethod, L"Failed to delete %d uploaded events for appid:%s eventtype:%s; "
                                 L"ending the upload", static_cast<int>(batch.rowIds.size()), app, type);
                    return false;
                }
                break;
        }
    }
    // Rows left unbatched would be read again and again.
    std::size_t batched = 0;
    for (const UploadBatch& batch : batches) batched += batch.rowIds.size();
    // Progress is measured by row ids, not by batches: three batches without a single row id still
    // sum to 0 and stop the rounds.
    if (batched == 0) more = false;
    return true;
}

// Every service is tried, even after one has taken the batch, and a single success is enough for
// Yes. The rows are then deleted, so a service that failed does not get this batch again. With no
// success, one header refusal and one network failure give No, which leaves the rows for a later
// run; only header refusals from all services give Undeliverable.
analyticsUploadTask::Posted analyticsUploadTask::PostBatch(const UploadBatch& batch, const ServiceUrls& urls,
                                                           CTvErrorInfo& error) {
    bool posted = false, refusedEverywhere = true;
    for (const auto& [service, serviceUrls] : urls) {
        CTvErrorInfo requestError;
        if (DoWebRequest(service, serviceUrls, batch, requestError)) {
            posted = true;
            error = CTvErrorInfo();
        } else {
            error = requestError;
            // The header rule refuses a request before anything is sent.
            if (requestError.code != static_cast<std::int32_t>(ERROR_WINHTTP_INVALID_HEADER) ||
                requestError.category != kErrorCategoryApi)
                refusedEverywhere = false;
        }
    }
    if (posted) return Posted::Yes;
    // An empty map leaves refusedEverywhere at true although nothing was tried, so it has to be
    // excluded here.
    return refusedEverywhere && !urls.empty() ? Posted::Undeliverable : Posted::No;
}

// Takes the ids by value because the list is extended and, on failure, moved into m_undeleted.
// With row 2 kept from before and a batch of rows 4 and 5, one call deletes 4, 5 and 2; if it
// fails, all three are kept. The lock is held across the store call, so no other thread sees the
// list while it is emptied.
bool analyticsUploadTask::DeleteUploaded(std::vector<std::wstring> rowIds, bool& deleted) {
    deleted = false;
    std::lock_guard<std::mutex> lock(m_undeletedMutex);
    rowIds.insert(rowIds.end(), m_undeleted.begin(), m_undeleted.end());
    m_undeleted.clear();
    // Nothing to delete counts as success, but deleted stays false.
    if (rowIds.empty()) return true;
    if (UploadStore::DeleteUploaded(rowIds)) {
        deleted = true;
        return true;
    }
    m_undeleted = std::move(rowIds);
    return false;
}

void analyticsUploadTask::KeepUndeleted() {
    std::lock_guard<std::mutex> lock(m_undeletedMutex);
    if (m_undeleted.empty()) return;
    // Keep runs only when the deletion fails. The list is cleared once either succeeds; ids kept
    // this way are dealt with by the Restore call at the start of Upload.
    if (UploadStore::DeleteUploaded(m_undeleted) || PendingEventStore::Keep({}, m_undeleted)) {
        m_undeleted.clear();
        return;
    }
    QELLOG_ERROR(kMethod, L"Rows of %d posted events could not be deleted or kept; they may be posted again",
                 static_cast<int>(m_undeleted.size()));
}

// One resolved service is enough: if two of three lookups fail, the result is true with one entry,
// and the batches go to that service alone. Without a locator every lookup fails. Entries are
// added to urls without clearing it, so callers pass an empty map.
bool analyticsUploadTask::GetServiceUrls(const std::wstring& appId, const std::vector<std::wstring>& services,
                                         ServiceUrls& urls, CTvErrorInfo& error) {
    if (services.empty()) return false;
    ITvServiceLocator* locator = ServiceHooks::Locator();
    for (const std::wstring& service : services) {
        std::vector<std::wstring> found;
        CTvErrorInfo lookupError;
        if (locator && locator->GetServersForService(appId, service, found, lookupError) && !found.empty())
            urls[service] = found;
        else
            error = lookupError;
    }
    if (urls.empty()) return false;
    // Failed lookups of other services no longer matter once one has been found.
    error = CTvErrorInfo();
    return true;
}

bool analyticsUploadTask::Convert(const std::vector<EventRecord>& events, SourceIdEvents& bySource) {
    SemanticsFilter filter;
    filter.SetPolicy(EventCategorySettings());
    std::vector<std::wstring> invalid;
    for (const EventRecord& event : events) {
        // The filter works on a copy, so nothing it might change reaches the event that is
        // batched.
        EventRecord copy = event;
        if (event.m_format == EventRecord::kFormatNone || filter.ShouldBlock(copy)) {
            QELLOG_INFO(kMethod, L"INvalid event with rowid:%s detected.smarking it for deletion",
                        event.m_rowId.c_str());
            invalid.push_back(event.m_rowId);
            continue;
        }
        bySource[event.GetSourceId()].push_back(event);
    }
    if (!invalid.empty()) UploadStore::Drop(invalid);
    // False when no valid event remains, which ends the run in UploadRound; the invalid rows have
    // been handed to Drop by then.
    return !bySource.empty();
}

bool analyticsUploadTask::CreateBatches(const UploadQueueEntry& entry, const EventCategorySettings& settings,
                                        const SourceIdEvents& bySource, std::vector<UploadBatch>& batches) {
    if (bySource.empty()) return false;
    // Each converter sees events of one source id and one format. Whatever is not raw goes to the
    // JSON converter, which relies on Convert having removed events without a format.
    for (const auto& [sourceId, events] : bySource) {
        std::vector<EventRecord> json, raw;
        for (const EventRecord& event : events)
            (event.m_format == EventRecord::kFormatRaw ? raw : json).push_back(event);
        JsonBatch jsonBatch(settings, sourceId, entry.appId, entry.eventType);
        RawBatch rawBatch(settings, sourceId, entry.appId, entry.eventType);
        if (!json.empty()) jsonBatch.Convert(json, batches);
        if (!raw.empty()) rawBatch.Convert(raw, batches);
    }
    return !batches.empty();
}

// The URLs of one service are alternatives: the first that accepts the batch ends the loop, unlike
// the services in PostBatch, which are all tried. After a complete failure error describes the
// last URL tried; if all URLs were empty, it is left as it came.
bool analyticsUploadTask::DoWebRequest(const std::wstring& serviceName, const std::vector<std::wstring>& urls,
                                       const UploadBatch& batch, CTvErrorInfo& error) {
    constexpr const wchar_t* kRequest = L"Torvan::TVQEL::Analytics::analyticsUploadTask::DoWebRequest";
    for (const std::wstring& url : urls) {
        if (url.empty()) continue;
        // A new client per URL, so headers added for a failed attempt do not pile up on the next.
        CTvQELBaseWebService web(batch.appId, serviceName, L"");
        web.m_name = m_name;
        web.m_module = m_module;
        for (const auto& [name, value] : batch.headers) web.AddHeader(name, value);
        web.SetContentType(batch.contentType);
        // Uploading instrumentation must not produce instrumentation of its own.
        if (batch.appId == Constants::CoreAppId && batch.eventType == L"instru") web.SuppressTelemetry(true);
        try {
            // Failure arrives as a thrown CTvErrorInfo, which moves the loop on to the next URL;
            // an exception of another type leaves the method.
            web.Post(UploadTarget(url), batch.body);
            error = web.GetLastError();
            QELLOG_INFO(kRequest, L"Successfully uploaded telemetry record to server");
            return true;
        } catch (const CTvErrorInfo& failure) {
            error = failure;
            QELLOG_ERROR(kRequest, L"REST call failed, %s", failure.ToLogString().c_str());
        }
    }
    return false;
}

void analyticsUploadTask::OnAsyncUploadSuccess(const std::wstring& tokenId) {
    // The event ids are looked up through the token, so the token may be deleted only after the
    // status update.
    UploadStore::UpdateStatus(AsyncUploadStore::GetEventIds(tokenId), EventStatus::Uploaded);
    AsyncUploadStore::DeleteToken(tokenId);
}

void analyticsUploadTask::OnAsyncUploadFailure(const std::wstring& tokenId) {
    // Back to Pending, so that a later upload can pick the rows up again; the token is spent
    // either way.
    UploadStore::UpdateStatus(AsyncUploadStore::GetEventIds(tokenId), EventStatus::Pending);
    AsyncUploadStore::DeleteToken(tokenId);
}

}  // namespace Torvan::TVQEL::Analytics
