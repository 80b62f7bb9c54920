#include "analytics/analyticsModel.h"

#include "analytics/EventStoreLimits.h"
#include "analytics/PendingEventStore.h"
#include "analytics/PolicyPipes.h"
#include "analytics/RegexFilter.h"
#include "analytics/SemanticsPipes.h"
#include "analytics/SizeRestrictionPipes.h"
#include "analytics/StagingStore.h"
#include "analytics/UploadHeaderRule.h"
#include "analytics/UploadStore.h"
#include "storage/DbSchema.h"
#include "storage/TvKeptDatabase.h"
#include "base/ITvEventAppSource.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/ServiceHooks.h"
#include "etwlogging/TvQELLogger.h"
#include "qel/BuildConfig.h"
#include "telemetrysession/SessionWrap.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::analyticsModel";
// How long a reporter waits for room in a full queue before its event is refused.
constexpr auto kRoomWait = std::chrono::seconds(2);
// The longest one drain chunk is handled before it is committed.
constexpr auto kChunkTime = std::chrono::seconds(1);
constexpr auto kAgeEvictionInterval = std::chrono::hours(1);

// The semantics filter, whose verdict Report answers on the caller's thread; false when the
// event is blocked.
bool RunSemanticsFilter(EventRecord& event) {
    SemanticsFilter filter;
    if (filter.ShouldBlock(event)) return false;
    event.m_appliedPipes.insert(kPipeSemanticsFilter);
    return true;
}

// The semantics transform, unless it ran already; it needs no policy, so it runs before an event
// waits for one.
void RunSemanticsTransform(EventRecord& event, std::time_t reportedAt) {
    if (!event.m_appliedPipes.insert(kPipeSemanticsTransform).second) return;
    SemanticsTransForm transform;
    transform.Transform(event, reportedAt);
}

bool RunSemantics(EventRecord& event) {
    if (!RunSemanticsFilter(event)) return false;
    RunSemanticsTransform(event, stringutils::UtcNowSeconds());
    return true;
}

// The applications with staged or stored events, whose policies the policy refresh keeps fresh.
class StoredEventApps : public ITvEventAppSource {
public:
    bool GetApps(std::vector<std::wstring>& appIds) override {
        const bool staged = StagingStore::GetApps(appIds);
        return UploadStore::GetApps(appIds) || staged;
    }
};

StoredEventApps& EventApps() {
    static StoredEventApps apps;
    return apps;
}

}  // namespace

analyticsModel::analyticsModel(bool queueServiceEnabled, bool uploadQueueEnabled)
    : TvComponent(L"analyticsmodel", L"core", 0),
      m_queueServiceEnabled(queueServiceEnabled),
      m_uploadQueueEnabled(uploadQueueEnabled),
      m_uploadTask(&m_policyCache),
      m_finder(&m_policyCache) {}

analyticsModel::~analyticsModel() {
    Deinit();
    Stop();
}

void analyticsModel::WakeScheduler() {
    ITvTaskScheduler* scheduler = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        scheduler = config.m_pTaskScheduler;
    }
    if (scheduler) scheduler->Wakeup();
}

bool analyticsModel::Init() {
    if (IsStarted()) return true;
    m_started = true;
    // What the last stop could not write to report.db comes first; while report.db still refuses
    // it, the drains try again.
    m_restoreDue = !PendingEventStore::Restore();
    const int restaged = UploadStore::RestageOldFormatEvents();
    if (restaged > 0) QELLOG_INFO(kMethod, L"Moving old version qel events back to Staging count:%d", restaged);
    if (restaged < 0) QELLOG_ERROR(kMethod, L"Failed to move old version qel events back to Staging; they stay");
    if (m_uploadQueueEnabled) m_finder.Load();
    if (m_queueServiceEnabled) {
        EventAppSources::Register(&EventApps());
        QELLOG_INFO(kMethod, L"starting queue service");
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_threadBusy = true;
        }
        Start();
    }
    return true;
}

bool analyticsModel::Settled() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return !m_threadBusy && m_stagedCursors.empty() && (m_queue.empty() || !m_wakeRaised);
}

void analyticsModel::Deinit() {
    {
        // Report appends under the same lock, so nothing is queued after the thread's last drain.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_started) return;
        m_started = false;
    }
    m_queueRoom.notify_all();
    if (m_queueServiceEnabled) {
        Stop();
        EventAppSources::Unregister(&EventApps());
    }
    m_uploadTask.KeepUndeleted();
    m_finder.Clear();
}

bool analyticsModel::Report(EventRecord event) {
    if (!RunSemanticsFilter(event)) {
        QELLOG_INFO(kMethod, L"event got blocked in semantics filter");
        return false;
    }
    const std::time_t reportedAt = stringutils::UtcNowSeconds();
    if (m_queueServiceEnabled) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            // The queue holds about what the model thread commits in a second, so a crash loses
            // no more than that: a reporter waits for room. The model thread never waits for
            // itself (the service's own log records reach it here).
            if (std::this_thread::get_id() != m_modelThread &&
                m_queue.size() >= BuildConfig::kAnalyticsQueueLimit) {
                ++m_roomWaiters;
                m_queueRoom.wait_for(lock, kRoomWait, [&] {
                    return !m_started || m_queue.size() < BuildConfig::kAnalyticsQueueLimit;
                });
                --m_roomWaiters;
                if (m_queue.size() >= BuildConfig::kAnalyticsQueueLimit) return false;
            }
            if (!m_started) return false;
            // The transform runs on the model thread, first of its pipes, as of this moment.
            m_queue.push_back({std::move(event), {}, reportedAt, {}});
            // One wake-up per drain is enough: the drain takes everything queued meanwhile.
            wake = !m_wakeRaised;
            m_wakeRaised = true;
        }
        if (wake) Signal(STATE_WAKEUP);
        return true;
    }
    RunSemanticsTransform(event, reportedAt);
    QELLOG_INFO(kMethod, L"queue service is disabled.so move to store directly");
    return StagingStore::StoreEvent(event);
}

bool analyticsModel::GetNextAppToUpload(UploadQueueEntry& entry) { return m_finder.GetNextAppToUpload(entry); }

bool analyticsModel::GetAllAppsToUpload(std::vector<UploadQueueEntry>& entries) {
    return analyticsFrequencyFinder::FillFromStore(entries);
}

bool analyticsModel::Upload(const UploadQueueEntry& entry, CTvErrorInfo& error) {
    bool uploadedAny = false;
    const bool result = m_uploadTask.Upload(entry, error, uploadedAny);
    if (uploadedAny)
        m_finder.OnUploadFinish(entry);
    else if (!result)
        m_finder.OnUploadFailed(entry);
    return result;
}

bool analyticsModel::HasPendingApps(std::vector<std::wstring> appIds) {
    StagingStore::GetApps(appIds);
    std::vector<std::wstring> stored;
    UploadStore::GetApps(stored);
    for (const std::wstring& appId : stored)
        if (std::find(appIds.begin(), appIds.end(), appId) == appIds.end()) appIds.push_back(appId);
    return !appIds.empty();
}

void analyticsModel::OnUploadComplete(const std::wstring& tokenId, bool success) {
    if (success) {
        QELLOG_INFO(kMethod, L"on upload success for taskid:%s", tokenId.c_str());
        m_uploadTask.OnAsyncUploadSuccess(tokenId);
    } else {
        QELLOG_INFO(kMethod, L"on upload failure for taskid:%s", tokenId.c_str());
        m_uploadTask.OnAsyncUploadFailure(tokenId);
    }
    m_finder.Refresh();
    WakeScheduler();
}

void analyticsModel::onPolicyRefresh(const std::wstring& appId) {
    if (!m_queueServiceEnabled) return;
    QELLOG_INFO(kMethod, L"policy refresh handler for appid:%s", appId.c_str());
    m_policyCache.Remove(appId);
    bool scheduleChanged = false;
    m_finder.OnPolicyRefresh(appId, scheduleChanged);

    if (!StagingStore::HasEvents(appId)) {
        QELLOG_INFO(kMethod, L"No action taken as there are zero events for appid:%s", appId.c_str());
        return;
    }
    {
        // The model thread pulls the staged events a queue's worth at a time, so a large backlog
        // never sits in memory at once. The rows stay in tb_staging until their events are
        // stored, so while the model is not running they simply wait there.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_started) return;
        m_stagedCursors[appId] = {0, ++m_refreshes};
    }
    Signal(STATE_WAKEUP);
    // The drain wakes the scheduler only for new pairs; a changed interval must not wait for it.
    if (scheduleChanged) WakeScheduler();
}

bool analyticsModel::PullStaged() {
    std::wstring appId;
    StagedCursor cursor;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_stagedCursors.empty() || m_queue.size() >= BuildConfig::kAnalyticsQueueLimit / 2) return false;
        appId = m_stagedCursors.begin()->first;
        cursor = m_stagedCursors.begin()->second;
    }
    const std::size_t limit = BuildConfig::kAnalyticsDrainEvents;
    std::vector<EventRecord> staged;
    StagingStore::GetEventsAfter(appId, cursor.afterRowId, limit, staged);
    std::vector<std::wstring> dropped;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        auto it = m_stagedCursors.find(appId);
        // A refresh since the read starts the application over; these rows come again then.
        if (it == m_stagedCursors.end() || it->second.refresh != cursor.refresh) return true;
        for (EventRecord& event : staged) {
            const std::wstring rowId = event.m_rowId;
            it->second.afterRowId = std::max<std::int64_t>(it->second.afterRowId, _wtoi64(rowId.c_str()));
            // Queued already by an earlier refresh and not stored yet.
            if (m_stagedInFlight.count(rowId)) continue;
            if (event.m_format == EventRecord::kFormatNone || !RunSemantics(event)) {
                dropped.push_back(rowId);
                continue;
            }
            event.m_rowId.clear();
            m_queue.push_back({std::move(event), rowId, stringutils::UtcNowSeconds(), {}});
            m_stagedInFlight.insert(rowId);
        }
        if (staged.size() < limit) m_stagedCursors.erase(it);
    }
    if (!dropped.empty()) StagingStore::DeleteRows(dropped);
    return true;
}

analyticsModel::Outcome analyticsModel::HandleEvent(EventRecord& event, bool alreadyStaged, std::time_t reportedAt) {
    // Pipe order holds: the transform follows the filter, which Report ran.
    if (event.m_appliedPipes.count(kPipeSemanticsFilter)) RunSemanticsTransform(event, reportedAt);
    {
        // The pair is compared where the event keeps it; once the pipes hold its settings the
        // copies kept with them stand for it, as a pipe may change the event or clear it.
        static const std::wstring kAppIdKey = L"applicationid", kEventTypeKey = L"eventtype", kNone;
        auto valueOf = [&](const std::wstring& key) -> const std::wstring& {
            const auto it = event.m_event.find(key);
            return it == event.m_event.end() ? kNone : it->second;
        };
        const std::wstring& appId = valueOf(kAppIdKey);
        const std::wstring& eventType = valueOf(kEventTypeKey);
        // Consecutive events of one pair share the settings the pipes already hold while no
        // policy has left the cache since they were read.
        const std::uint64_t generation = m_policyCache.Generation();
        if (!m_pipePolicy.valid || m_pipePolicy.generation != generation || m_pipePolicy.appId != appId ||
            m_pipePolicy.eventType != eventType) {
            m_pipePolicy.valid = false;
            EventCategorySettings settings;
            if (!m_policyCache.GetCategorySettings(appId, eventType, settings)) {
                if (!alreadyStaged && !StagingStore::StoreEvent(event)) return Outcome::StagingFailed;
                return Outcome::Staged;
            }
            // Every pipe takes the settings, also those the event will skip.
            for (const auto& pipe : m_pipes) pipe->SetPolicy(settings);
            m_pipePolicy = {true, appId, eventType, generation};
        }
    }
    const std::wstring& appId = m_pipePolicy.appId;
    const std::wstring& eventType = m_pipePolicy.eventType;
    auto blocked = [&]() {
        if (!(appId == Constants::CoreAppId && eventType == L"instru")) {
            // The session posts when it closes, here, as it would at the end of the handling.
            Telemetry::SessionWrap session;
            session.SetOrigin(appId, L"core", L"analyticsmodel",
                              L"Torvan::TVQEL::Analytics::analyticsModel::OnHandleEvent");
            session.AddEvent(L"named", L"Event_Blocked_by_filter", {});
        }
        return Outcome::Blocked;
    };
    for (const auto& pipe : m_pipes) {
        const std::int32_t id = pipe->GetPipeId();
        if (event.m_appliedPipes.count(id)) continue;
        event.m_appliedPipes.insert(id);
        if (pipe->canTransForm(event)) pipe->Transform(event);
        if (pipe->ShouldBlock(event)) return blocked();
    }
    // Some of these values were set by the pipes; an event whose values cannot travel as request
    // headers would fail its batch at every upload, so it goes no further.
    std::wstring badKey, reason;
    if (!EventHeadersSendable(event, m_headerVerdicts, badKey, reason)) {
        QELLOG_ERROR(kMethod, L"blocked event for appid:%s eventtype:%s reason:%s cannot be a request header (%s)",
                     appId.c_str(), eventType.c_str(), badKey.c_str(), reason.c_str());
        return blocked();
    }
    static const std::wstring kStagingToUpload = L"qel_stagingtoupload";
    event.SetValue(kStagingToUpload, std::to_wstring(static_cast<long long>(stringutils::UtcNowSeconds())), true);
    return Outcome::Passed;
}

bool analyticsModel::OnHandleEvent(EventRecord& event) {
    return HandleEvent(event, false, stringutils::UtcNowSeconds()) == Outcome::Passed;
}

void analyticsModel::CreateAnalyticPipes() {
    QELLOG_INFO(kMethod, L" creating analytics pipes");
    m_pipes.clear();
    m_pipePolicy.valid = false;
    m_pipes.push_back(std::make_shared<SemanticsFilter>());
    m_pipes.push_back(std::make_shared<SemanticsTransForm>());
    m_pipes.push_back(std::make_shared<SizeRestrictionFilter>());
    m_pipes.push_back(std::make_shared<SizeRestrictionTransform>());
    m_pipes.push_back(std::make_shared<GeneralFilter>());
    m_pipes.push_back(std::make_shared<ModuleFilter>());
    m_pipes.push_back(std::make_shared<RegexFilter>());
    m_pipes.push_back(std::make_shared<RawFilter>());
    m_pipes.push_back(std::make_shared<RawTransform>());
}

void analyticsModel::PullExistingAppsBackToQueue() {
    ITvAnalyticsPolicy* policy = ServiceHooks::Policy();
    if (!policy) return;
    for (const std::wstring& appId : policy->GetPolicyTableApps()) {
        if (!policy->HasRawPolicy(appId, ITvAnalyticsPolicy::kCacheThenStale)) continue;
        QELLOG_INFO(kMethod, L"policy for appid:%s available.so push app events backto queue", appId.c_str());
        onPolicyRefresh(appId);
    }
}

void analyticsModel::DrainQueue() {
    {
        // Reports from now on raise a wake-up again, so none of them waits past this drain.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_wakeRaised = false;
    }
    if (m_restoreDue && PendingEventStore::Restore()) {
        m_restoreDue = false;
        PullExistingAppsBackToQueue();  // the events kept at the stop are staged now
    }
    for (;;) {
        while (m_started && PullStaged()) {}
        // One chunk: what is queued, up to a few hundred events, taken under one hold of the lock
        // (reporters would otherwise meet the drain at every event), then handled for about a
        // second at most and committed at once, so a flood cannot hold its events in memory
        // while the drain falls behind.
        std::vector<QueuedEvent> chunk;
        bool room = false;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            const std::size_t take = std::min(m_queue.size(), BuildConfig::kAnalyticsDrainEvents);
            chunk.reserve(take);
            for (std::size_t i = 0; i < take; ++i) {
                chunk.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            // Waiting reporters go on once half the queue is free, not one event at a time.
            room = m_roomWaiters > 0 && m_queue.size() <= BuildConfig::kAnalyticsQueueLimit / 2;
        }
        if (room) m_queueRoom.notify_all();
        if (chunk.empty()) return;
        std::vector<Outcome> outcomes;
        outcomes.reserve(chunk.size());
        const auto deadline = std::chrono::steady_clock::now() + kChunkTime;
        for (QueuedEvent& item : chunk) {
            if (!outcomes.empty() && (!m_started || std::chrono::steady_clock::now() >= deadline)) break;
            Outcome outcome = Outcome::Blocked;  // an event without a format is discarded
            if (item.event.m_format != EventRecord::kFormatNone) {
                QELLOG_TRACK(kMethod, L"analyticsModel handling new event");
                outcome = HandleEvent(item.event, !item.stagedRowId.empty(), item.reportedAt);
            }
            // The row's text is made once: an event whose write failed keeps it for the next drain.
            if (outcome == Outcome::Passed && item.json.empty()) item.event.ToJson(item.json);
            outcomes.push_back(outcome);
        }
        if (outcomes.size() < chunk.size()) {
            // Not handled in time, or the model stops: back to the front of the queue, in order.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            for (std::size_t i = chunk.size(); i-- > outcomes.size();) m_queue.push_front(std::move(chunk[i]));
            chunk.resize(outcomes.size());
        }
        if (!StoreChunk(chunk, outcomes) || !m_started) return;
    }
}

bool analyticsModel::StoreChunk(std::vector<QueuedEvent>& chunk, const std::vector<Outcome>& outcomes) {
    std::vector<DrainedEvent> drained;
    std::vector<std::size_t> passed, stagingFailed;
    std::size_t staged = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        switch (outcomes[i]) {
            case Outcome::Passed:
                drained.push_back({&chunk[i].event, chunk[i].stagedRowId, &chunk[i].json});
                passed.push_back(i);
                break;
            case Outcome::Blocked:
                if (!chunk[i].stagedRowId.empty()) drained.push_back({nullptr, chunk[i].stagedRowId});
                break;
            case Outcome::Staged:
                if (chunk[i].stagedRowId.empty()) ++staged;
                break;  // a staged event keeps its row; a new one was just staged
            case Outcome::StagingFailed:
                stagingFailed.push_back(i);
                break;
        }
    }
    // The limits of report.db are kept in the same transaction as the drain's rows, counted
    // between passes so each table stays within its limit plus a tenth of it.
    const bool ageDue = std::chrono::steady_clock::now() - m_lastAgeEviction >= kAgeEvictionInterval;
    const bool evictionDue =
        ageDue || m_writtenSinceEviction + static_cast<std::int64_t>(passed.size() + staged) >=
                      std::max<std::int64_t>(1, BuildConfig::kAnalyticsAppEventLimit / 10);
    std::size_t stored = 0;
    bool written = drained.empty();
    bool evictionTried = false, evictionKept = false;
    EvictedEvents evicted;
    if (!drained.empty() || evictionDue) {
        CTvKeptDatabase::Use use(*m_reportDb);
        bool failed = !use;
        if (use) {
            CTvDbTransaction transaction(use.Db());
            std::size_t count = 0;
            const bool rows =
                transaction.IsActive() && (drained.empty() || UploadStore::StoreDrained(use.Db(), drained, count));
            bool evictionRan = false;
            if (rows && evictionDue) {
                evictionTried = true;
                const std::int64_t nowLocal = stringutils::LocalTimeAsEpoch(stringutils::UtcNowSeconds());
                evictionRan = EvictBeyondLimits(use.Db(), DefaultEventStoreLimits(), nowLocal, ageDue, evicted);
            }
            const bool committed = rows && transaction.Commit();
            if (committed) {
                written = true;
                stored = count;
                evictionKept = evictionRan;
            }
            failed = !committed || (evictionDue && !evictionRan);
        }
        // The next drain opens the file again, with its checks.
        if (failed) use.Failed();
    }
    std::vector<std::size_t> requeue = stagingFailed;
    if (written) {
        if (stored > 0) QELLOG_INFO(kMethod, L"Storing %d Events in Upload Store", static_cast<int>(stored));
        if (m_started && !passed.empty()) {
            // Only the first event of a pair can add it to the schedule, so the finder needs no
            // more than that one.
            std::vector<EventRecord> events;
            std::set<AppEventPair> seen;
            for (std::size_t i : passed)
                if (seen.insert({chunk[i].event.GetApplicationId(), chunk[i].event.GetEventType()}).second)
                    events.push_back(chunk[i].event);
            bool wakeUp = false;
            m_finder.OnNewEvents(events, wakeUp);
            if (wakeUp) WakeScheduler();
        }
    } else {
        // Nothing of the transaction was kept: the passed events wait in the queue for the next
        // drain (their pipes are marked as run), staged ones still have their rows.
        QELLOG_ERROR(kMethod, L"Failed to store %d events in upload store; they stay queued",
                     static_cast<int>(passed.size()));
        requeue.insert(requeue.end(), passed.begin(), passed.end());
        std::sort(requeue.begin(), requeue.end());
    }
    if (!stagingFailed.empty())
        QELLOG_ERROR(kMethod, L"Failed to stage %d events; they stay queued", static_cast<int>(stagingFailed.size()));
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        std::vector<bool> keep(chunk.size(), false);
        for (std::size_t i : requeue) keep[i] = true;
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (!keep[i] && !chunk[i].stagedRowId.empty()) m_stagedInFlight.erase(chunk[i].stagedRowId);
        for (auto it = requeue.rbegin(); it != requeue.rend(); ++it) m_queue.push_front(std::move(chunk[*it]));
    }
    if (evictionTried) {
        // A pass that was tried counts, so one that keeps failing does not run at every drain.
        m_writtenSinceEviction = 0;
        if (ageDue) m_lastAgeEviction = std::chrono::steady_clock::now();
    } else {
        m_writtenSinceEviction += static_cast<std::int64_t>(stored + staged);
    }
    if (evictionKept) ReportEvicted(evicted);
    return requeue.empty();
}

void analyticsModel::EvictBeyondStoreLimits(bool byAge) {
    m_writtenSinceEviction = 0;
    if (byAge) m_lastAgeEviction = std::chrono::steady_clock::now();
    EvictedEvents evicted;
    const std::int64_t nowLocal = stringutils::LocalTimeAsEpoch(stringutils::UtcNowSeconds());
    if (EvictBeyondLimits(DefaultEventStoreLimits(), nowLocal, byAge, evicted)) ReportEvicted(evicted);
}

void analyticsModel::ReportEvicted(const EvictedEvents& evicted) {
    if (evicted.staged == 0 && evicted.stored == 0) return;
    QELLOG_INFO(kMethod, L"evicted unsent events beyond the limits of report.db: staged:%lld stored:%lld",
                static_cast<long long>(evicted.staged), static_cast<long long>(evicted.stored));
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"core", L"analyticsmodel",
                      L"Torvan::TVQEL::Analytics::analyticsModel::EvictBeyondStoreLimits");
    session.AddEvent(L"named", L"Events_Evicted",
                     {{L"staged", std::to_wstring(evicted.staged)}, {L"stored", std::to_wstring(evicted.stored)}});
}

void analyticsModel::MoveQueueToStaging() {
    std::vector<EventRecord> pending;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        while (!m_queue.empty()) {
            // An event that came from staging still has its row there.
            QueuedEvent& item = m_queue.front();
            if (item.stagedRowId.empty()) {
                RunSemanticsTransform(item.event, item.reportedAt);
                pending.push_back(std::move(item.event));
            }
            m_queue.pop_front();
        }
        m_stagedInFlight.clear();
        m_stagedCursors.clear();
    }
    QELLOG_INFO(kMethod, L"inserting pending events back to staging store count:%d", static_cast<int>(pending.size()));
    // When report.db refuses them (another process holds it), they wait beside it for the next start.
    if (!pending.empty() && !StagingStore::StoreEvents(pending)) {
        if (PendingEventStore::Keep(pending, {}))
            QELLOG_ERROR(kMethod, L"Failed to stage %d queued events at stop; they wait beside report.db",
                         static_cast<int>(pending.size()));
        else
            QELLOG_ERROR(kMethod, L"Failed to stage %d queued events at stop; they are lost",
                         static_cast<int>(pending.size()));
    }
    QELLOG_INFO(kMethod, L"analyticsModel thread stopped");
}

void analyticsModel::run() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_modelThread = std::this_thread::get_id();
    }
    // One connection to report.db for the thread's drains; every other store opens its own.
    m_reportDb = std::make_unique<CTvKeptDatabase>(GetDatabaseForTable(L"tb_events"));
    CreateAnalyticPipes();
    EvictBeyondStoreLimits(true);
    PullExistingAppsBackToQueue();
    // Events reported between Init and the start of this thread raised no wake-up of their own.
    DrainQueue();
    while (m_started) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_threadBusy = false;
        }
        const int signal = WaitForSignal({STATE_WAKEUP, STATE_STOP});
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_threadBusy = true;
        }
        if (signal == STATE_STOP) {
            QELLOG_INFO(kMethod, L"STATE_STOP is signalled.so exiting");
            break;
        }
        ResetSignal(STATE_WAKEUP);
        DrainQueue();
    }
    m_reportDb.reset();
    MoveQueueToStaging();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_threadBusy = false;
}

}  // namespace Torvan::TVQEL::Analytics
