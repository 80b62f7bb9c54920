#include "analytics/analyticsModel.h"

#include "analytics/PolicyPipes.h"
#include "analytics/RegexFilter.h"
#include "analytics/SemanticsPipes.h"
#include "analytics/SizeRestrictionPipes.h"
#include "analytics/StagingStore.h"
#include "analytics/UploadHeaderRule.h"
#include "analytics/UploadStore.h"
#include "base/ITvEventAppSource.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/ServiceHooks.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetrysession/SessionWrap.h"

#include <algorithm>
#include <ctime>

namespace Torvan::TVQEL::Analytics {

namespace {

constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::analyticsModel";

// The semantics pipes that Report and a policy refresh run at once; false when the event is blocked.
bool RunSemantics(EventRecord& event) {
    SemanticsFilter filter;
    if (filter.ShouldBlock(event)) return false;
    event.m_appliedPipes.insert(kPipeSemanticsFilter);
    SemanticsTransForm transform;
    transform.Transform(event);
    event.m_appliedPipes.insert(kPipeSemanticsTransform);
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
    std::vector<EventRecord> oldFormat;
    if (UploadStore::GetOldFormatEvents(oldFormat)) {
        QELLOG_INFO(kMethod, L"Moving old version qel events back to Staging count:%d",
                    static_cast<int>(oldFormat.size()));
        for (EventRecord& event : oldFormat) event.m_rowId.clear();
        if (StagingStore::StoreEvents(oldFormat)) UploadStore::DeleteOldFormatEvents();
    }
    if (m_uploadQueueEnabled) m_finder.Load();
    if (m_queueServiceEnabled) {
        EventAppSources::Register(&EventApps());
        QELLOG_INFO(kMethod, L"starting queue service");
        Start();
    }
    return true;
}

void analyticsModel::Deinit() {
    {
        // Report appends under the same lock, so nothing is queued after the thread's last drain.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (!m_started) return;
        m_started = false;
    }
    if (m_queueServiceEnabled) {
        Stop();
        EventAppSources::Unregister(&EventApps());
    }
    m_finder.Clear();
}

bool analyticsModel::Report(EventRecord event) {
    if (!RunSemantics(event)) {
        QELLOG_INFO(kMethod, L"event got blocked in semantics filter");
        return false;
    }
    if (m_queueServiceEnabled) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (!m_started) return false;
            m_queue.push_back({std::move(event), {}});
        }
        Signal(STATE_WAKEUP);
        return true;
    }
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
    if (uploadedAny) m_finder.OnUploadFinish(entry);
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

    std::vector<EventRecord> staged;
    StagingStore::GetEvents(appId, staged);
    if (staged.empty()) {
        QELLOG_INFO(kMethod, L"No action taken as there are zero events for appid:%s", appId.c_str());
        return;
    }
    std::vector<std::wstring> dropped;
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        for (EventRecord& event : staged) {
            const std::wstring rowId = event.m_rowId;
            // Queued already by an earlier refresh and not stored yet.
            if (m_stagedInFlight.count(rowId)) continue;
            if (event.m_format == EventRecord::kFormatNone || !RunSemantics(event)) {
                dropped.push_back(rowId);
                continue;
            }
            // The row leaves tb_staging only together with the event's outcome (see DrainQueue),
            // so while the model is not running it simply stays there.
            if (!m_started) continue;
            event.m_rowId.clear();
            m_queue.push_back({std::move(event), rowId});
            m_stagedInFlight.insert(rowId);
            ++queued;
        }
    }
    if (!dropped.empty()) StagingStore::DeleteRows(dropped);
    if (queued > 0)
        Signal(STATE_WAKEUP);
    else if (scheduleChanged)
        WakeScheduler();
}

analyticsModel::Outcome analyticsModel::HandleEvent(EventRecord& event, bool alreadyStaged) {
    Telemetry::SessionWrap session;
    session.SetOrigin(event.GetApplicationId(), L"core", L"analyticsmodel",
                      L"Torvan::TVQEL::Analytics::analyticsModel::OnHandleEvent");
    const std::wstring appId = event.GetApplicationId();
    const std::wstring eventType = event.GetEventType();
    EventCategorySettings settings;
    if (!m_policyCache.GetCategorySettings(appId, eventType, settings)) {
        if (!alreadyStaged) StagingStore::StoreEvent(event);
        return Outcome::Staged;
    }
    auto blocked = [&]() {
        if (!(appId == Constants::CoreAppId && eventType == L"instru"))
            session.AddEvent(L"named", L"Event_Blocked_by_filter", {});
        return Outcome::Blocked;
    };
    for (const auto& pipe : m_pipes) {
        pipe->SetPolicy(settings);
        const std::int32_t id = pipe->GetPipeId();
        if (event.m_appliedPipes.count(id)) continue;
        event.m_appliedPipes.insert(id);
        if (pipe->canTransForm(event)) pipe->Transform(event);
        if (pipe->ShouldBlock(event)) return blocked();
    }
    // Some of these values were set by the pipes; an event whose values cannot travel as request
    // headers would fail its batch at every upload, so it goes no further.
    std::wstring badKey, reason;
    if (!EventHeadersSendable(event, badKey, reason)) {
        QELLOG_ERROR(kMethod, L"blocked event for appid:%s eventtype:%s reason:%s cannot be a request header (%s)",
                     appId.c_str(), eventType.c_str(), badKey.c_str(), reason.c_str());
        return blocked();
    }
    event.SetValue(L"qel_stagingtoupload", std::to_wstring(static_cast<long long>(std::time(nullptr))), true);
    return Outcome::Passed;
}

bool analyticsModel::OnHandleEvent(EventRecord& event) { return HandleEvent(event, false) == Outcome::Passed; }

void analyticsModel::CreateAnalyticPipes() {
    QELLOG_INFO(kMethod, L" creating analytics pipes");
    m_pipes.clear();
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
    std::vector<EventRecord> passed;
    std::vector<bool> passedFromStaging;
    std::vector<std::wstring> released;  // staged rows whose events are now stored or blocked
    std::vector<std::wstring> handled;   // staged rows taken off the queue in this drain
    while (true) {
        QueuedEvent item;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) break;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const bool staged = !item.stagedRowId.empty();
        if (staged) handled.push_back(item.stagedRowId);
        if (item.event.m_format == EventRecord::kFormatNone) {
            if (staged) released.push_back(item.stagedRowId);
        } else {
            QELLOG_TRACK(kMethod, L"analyticsModel handling new event");
            switch (HandleEvent(item.event, staged)) {
                case Outcome::Passed:
                    passed.push_back(std::move(item.event));
                    passedFromStaging.push_back(staged);
                    if (staged) released.push_back(item.stagedRowId);
                    break;
                case Outcome::Blocked:
                    if (staged) released.push_back(item.stagedRowId);
                    break;
                case Outcome::Staged:
                    break;  // a staged event keeps its row; a new one was just staged
            }
        }
        if (!m_started) break;
    }

    if (!passed.empty() || !released.empty()) {
        if (UploadStore::StoreEventsReleasingStaged(passed, released)) {
            if (!passed.empty())
                QELLOG_INFO(kMethod, L"Storing %d Events in Upload Store", static_cast<int>(passed.size()));
            if (m_started && !passed.empty()) {
                bool wakeUp = false;
                m_finder.OnNewEvents(passed, wakeUp);
                if (wakeUp) WakeScheduler();
            }
        } else {
            // Nothing of the transaction was kept: staged events still have their rows; the
            // others go back to staging so that a later refresh runs them again.
            std::vector<EventRecord> back;
            for (std::size_t i = 0; i < passed.size(); ++i)
                if (!passedFromStaging[i]) back.push_back(passed[i]);
            QELLOG_ERROR(kMethod, L"Failed to store %d events in upload store; moving %d back to staging",
                         static_cast<int>(passed.size()), static_cast<int>(back.size()));
            if (!back.empty()) StagingStore::StoreEvents(back);
        }
    }
    if (!handled.empty()) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        for (const std::wstring& rowId : handled) m_stagedInFlight.erase(rowId);
    }
}

void analyticsModel::MoveQueueToStaging() {
    std::vector<EventRecord> pending;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        while (!m_queue.empty()) {
            // An event that came from staging still has its row there.
            if (m_queue.front().stagedRowId.empty()) pending.push_back(std::move(m_queue.front().event));
            m_queue.pop_front();
        }
        m_stagedInFlight.clear();
    }
    QELLOG_INFO(kMethod, L"inserting pending events back to staging store count:%d", static_cast<int>(pending.size()));
    StagingStore::StoreEvents(pending);
    QELLOG_INFO(kMethod, L"analyticsModel thread stopped");
}

void analyticsModel::run() {
    CreateAnalyticPipes();
    PullExistingAppsBackToQueue();
    // Events reported between Init and the start of this thread raised no wake-up of their own.
    DrainQueue();
    while (m_started) {
        const int signal = WaitForSignal({STATE_WAKEUP, STATE_STOP});
        if (signal == STATE_STOP) {
            QELLOG_INFO(kMethod, L"STATE_STOP is signalled.so exiting");
            break;
        }
        ResetSignal(STATE_WAKEUP);
        DrainQueue();
    }
    MoveQueueToStaging();
}

}  // namespace Torvan::TVQEL::Analytics
