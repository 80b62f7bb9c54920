// Which (application, event type) pair is due for upload next: the queue of pairs with stored
// events, their last upload times (mirrored in tb_eventupload) and their policy intervals.
#pragma once

#include "analytics/AnalyticsPolicyCache.h"
#include "analytics/UploadTimeStore.h"
#include "base/EventRecord.h"
#include "base/UploadQueueEntry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Torvan::TVQEL::Analytics {

class analyticsFrequencyFinder {
public:
    explicit analyticsFrequencyFinder(AnalyticsPolicyCache* cache) : m_cache(cache) {}

    bool Load();
    void Clear();
    void Refresh();
    // Every pair with uploadable rows, with time and interval 0.
    static bool FillFromStore(std::vector<UploadQueueEntry>& entries);
    bool GetNextAppToUpload(UploadQueueEntry& entry);
    void OnNewEvents(const std::vector<EventRecord>& events, bool& wakeUp);
    void OnPolicyRefresh(const std::wstring& appId, bool& wakeUp);
    void OnUploadFinish(const UploadQueueEntry& entry);
    // An upload of the pair failed without uploading anything: it keeps its last upload time
    // but falls behind the other due pairs, so no pair can starve the rest.
    void OnUploadFailed(const UploadQueueEntry& entry);

    // For tests: the current time in seconds; the queue as it stands.
    static std::int64_t Now();
    std::vector<UploadQueueEntry> QueueSnapshot();

private:
    void PopulateApps();  // caller holds m_mutex

    AnalyticsPolicyCache* m_cache;
    std::mutex m_mutex;
    std::vector<UploadQueueEntry> m_queue;
    std::map<AppEventPair, bool> m_inQueue;
    std::map<AppEventPair, std::int64_t> m_lastUpload;
    // When each pair last failed, as a running count: 0 never, later failures higher.
    std::map<AppEventPair, std::uint64_t> m_failedAt;
    std::uint64_t m_failures = 0;
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_needsSort{false};
};

// Queue order at `now`: overdue pairs by interval, the others by due time.
bool DueFirst(const UploadQueueEntry& a, const UploadQueueEntry& b, std::int64_t now);
// As DueFirst, with overdue pairs that failed behind the others, the latest failure last.
bool DueFirst(const UploadQueueEntry& a, std::uint64_t aFailedAt, const UploadQueueEntry& b, std::uint64_t bFailedAt,
              std::int64_t now);

}  // namespace Torvan::TVQEL::Analytics
