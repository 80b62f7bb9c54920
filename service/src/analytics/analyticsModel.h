// The single entry of analytics events into the service and the front of their upload. Report
// runs the semantics pipes on the caller's thread and queues the event; the model thread runs
// the policy pipes and stores what passes in tb_events; events without a policy wait in
// tb_staging until their application's policy arrives.
#pragma once

#include "analytics/AnalyticsPolicyCache.h"
#include "analytics/EventStoreLimits.h"
#include "analytics/ITvAnaltyicsPipe.h"
#include "analytics/UploadHeaderRule.h"
#include "analytics/analyticsFrequencyFinder.h"
#include "analytics/analyticsUploadTask.h"
#include "base/ITvAnalyticsModelFactory.h"
#include "runtime/TvComponent.h"
#include "runtime/safethread.h"
#include "storage/TvKeptDatabase.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Torvan::TVQEL::Analytics {

class analyticsModel : public ITvStandaloneAnalyticsModel, public safethread, public TvComponent {
public:
    // With the queue service the model runs its thread and queues reported events; with the
    // upload queue Init loads the frequency finder.
    analyticsModel(bool queueServiceEnabled, bool uploadQueueEnabled);
    ~analyticsModel() override;

    bool Init() override;
    void Deinit();

    // False when the semantics filter blocks the event or the model is not running.
    bool Report(EventRecord event) override;
    bool GetNextAppToUpload(UploadQueueEntry& entry) override;
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>& entries) override;
    bool Upload(const UploadQueueEntry& entry, CTvErrorInfo& error) override;
    bool HasPendingApps(std::vector<std::wstring> appIds) override;
    bool Reserved() override { return false; }

    // The result of an upload a client application performed itself under a token.
    void OnUploadComplete(const std::wstring& tokenId, bool success);
    // The application's policy changed: its cached policy is dropped and its staged events run again.
    void onPolicyRefresh(const std::wstring& appId);

    // One event through the pipe chain; false when it was blocked or staged.
    bool OnHandleEvent(EventRecord& event);

    // True while the model thread waits with nothing to do but what a failed write left queued
    // for its next wake-up; tests take their next step once it holds.
    bool Settled();

    analyticsFrequencyFinder& FrequencyFinder() { return m_finder; }
    AnalyticsPolicyCache& PolicyCache() { return m_policyCache; }

protected:
    void run() override;

private:
    enum class Outcome { Passed, Blocked, Staged, StagingFailed };

    // An event on its way through the model; a staged event keeps its tb_staging row until the
    // event is stored in tb_events or blocked.
    struct QueuedEvent {
        EventRecord event;
        std::wstring stagedRowId;
        std::time_t reportedAt = 0;
        std::wstring json;  // the row's text, made once the pipes passed the event
    };

    Outcome HandleEvent(EventRecord& event, bool alreadyStaged, std::time_t reportedAt);
    void CreateAnalyticPipes();
    void PullExistingAppsBackToQueue();
    void DrainQueue();
    // Queues the next staged events of refreshed applications while the queue has room for them;
    // false when none were left to pull.
    bool PullStaged();
    // Stores one chunk of handled events in one transaction; false when something of it had to
    // go back to the queue, which then waits for the next wake-up.
    bool StoreChunk(std::vector<QueuedEvent>& chunk, const std::vector<Outcome>& outcomes);
    void MoveQueueToStaging();
    // Evicts what lies beyond report.db's limits and reports the number in the instrumentation.
    void EvictBeyondStoreLimits(bool byAge);
    void ReportEvicted(const EvictedEvents& evicted);
    static void WakeScheduler();

    std::mutex m_queueMutex;
    std::deque<QueuedEvent> m_queue;        // guarded by m_queueMutex
    std::condition_variable m_queueRoom;    // the queue has room, or the model stopped
    std::thread::id m_modelThread;          // guarded by m_queueMutex
    bool m_threadBusy = false;              // the model thread is not waiting for a signal; m_queueMutex
    bool m_wakeRaised = false;              // a wake-up is pending for the drain; m_queueMutex
    int m_roomWaiters = 0;                  // reporters waiting for room; m_queueMutex
    std::set<std::wstring> m_stagedInFlight;  // staged rows queued or being stored; m_queueMutex
    // Applications whose staged events wait to be pulled into the queue after a policy refresh:
    // the last row pulled and a count that a new refresh of the application raises; m_queueMutex.
    struct StagedCursor {
        std::int64_t afterRowId = 0;
        std::uint64_t refresh = 0;
    };
    std::map<std::wstring, StagedCursor> m_stagedCursors;
    std::uint64_t m_refreshes = 0;  // m_queueMutex
    std::atomic<bool> m_started{false};
    const bool m_queueServiceEnabled;
    const bool m_uploadQueueEnabled;
    AnalyticsPolicyCache m_policyCache;
    analyticsUploadTask m_uploadTask;
    analyticsFrequencyFinder m_finder;
    std::vector<std::shared_ptr<ITvAnaltyicsPipe>> m_pipes;  // model thread only
    // The pair whose settings the pipes hold, and the cache generation they were read in; model
    // thread only.
    struct PipePolicy {
        bool valid = false;
        std::wstring appId, eventType;
        std::uint64_t generation = 0;
    } m_pipePolicy;
    HeaderVerdicts m_headerVerdicts;                         // model thread only
    std::int64_t m_writtenSinceEviction = 0;                 // model thread only
    std::unique_ptr<CTvKeptDatabase> m_reportDb;             // the drains' connection; model thread only
    // What the last stop kept beside report.db still waits to be moved into it; set by Init.
    bool m_restoreDue = false;
    std::chrono::steady_clock::time_point m_lastAgeEviction;  // model thread only
};

}  // namespace Torvan::TVQEL::Analytics
