/*
 * Decides which application and event type pair is uploaded next. Load reads the saved upload
 * times and builds a queue of the pairs found in tb_events; GetNextAppToUpload then sorts it when
 * needed and returns its front without removing it. The caller reports the outcome: OnUploadFinish
 * stamps the pair with the current time and rebuilds the queue, OnUploadFailed moves the pair
 * behind other overdue ones. New events and policy changes adjust the queue in between and tell
 * whether to wake the scheduler. m_mutex guards the queue and its maps in these later calls, which
 * do nothing before Load.
 */
#include "analytics/analyticsFrequencyFinder.h"

#include "Logging/SaturatingMath.h"
#include "analytics/UploadStore.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>

namespace Torvan::TVQEL::Analytics {

namespace {
constexpr const wchar_t* kMethod = L"Torvan::TVQEL::Analytics::analyticsFrequencyFinder";
constexpr std::int64_t kFutureLimit = 432000;  // 5 days
}  // namespace

std::int64_t analyticsFrequencyFinder::Now() { return TvClock::Now(); }

// A pair is due at its last upload time plus its interval. When both are overdue the shorter
// interval wins, else the earlier due time. At now 1000, a pair uploaded at 500 with interval 300
// goes before one uploaded at 100 with interval 600, although the latter was due at 700 and the
// former at 800. A due time equal to now is not yet overdue.
bool DueFirst(const UploadQueueEntry& a, const UploadQueueEntry& b, std::int64_t now) {
    // The saturating sum keeps a very large time or interval from wrapping round to a negative due
    // time.
    const std::int64_t dueA = Ostrel::SaturatingAdd<std::int64_t>(a.lastUploadTime, a.uploadInterval);
    const std::int64_t dueB = Ostrel::SaturatingAdd<std::int64_t>(b.lastUploadTime, b.uploadInterval);
    if (dueA < now && dueB < now) return a.uploadInterval < b.uploadInterval;
    return dueA < dueB;
}

bool DueFirst(const UploadQueueEntry& a, std::uint64_t aFailedAt, const UploadQueueEntry& b, std::uint64_t bFailedAt,
              std::int64_t now) {
    const bool aOverdue = Ostrel::SaturatingAdd<std::int64_t>(a.lastUploadTime, a.uploadInterval) < now;
    const bool bOverdue = Ostrel::SaturatingAdd<std::int64_t>(b.lastUploadTime, b.uploadInterval) < now;
    // Among overdue pairs the one with the lower failure number goes first, and 0 stands for no
    // failure. Pairs that failed as numbers 3 and 5 therefore follow one that has not failed, with
    // 3 before 5, so a pair that keeps failing cannot hold the front.
    if (aOverdue && bOverdue && aFailedAt != bFailedAt) return aFailedAt < bFailedAt;
    return DueFirst(a, b, now);
}

bool analyticsFrequencyFinder::Load() {
    if (m_loaded.exchange(true)) return true;
    // The saved times must be in the map before the queue is built, because PopulateApps stamps a
    // pair it finds no time for with the current time and saves that.
    UploadTimeStore::LoadAll(m_lastUpload);
    PopulateApps();
    return true;
}

void analyticsFrequencyFinder::Clear() {
    if (!m_loaded) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loaded = false;
    m_lastUpload.clear();
    m_failedAt.clear();
    m_queue.clear();
    m_inQueue.clear();
}

void analyticsFrequencyFinder::Refresh() {
    if (!m_loaded) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    PopulateApps();
}

bool analyticsFrequencyFinder::FillFromStore(std::vector<UploadQueueEntry>& entries) {
    entries.clear();
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    UploadStore::GetAppEventTypes(pairs);
    // Time and interval start at 0 as placeholders, which PopulateApps fills in.
    for (const auto& [appId, eventType] : pairs) entries.push_back({appId, eventType, 0, 0});
    return !entries.empty();
}

bool analyticsFrequencyFinder::GetNextAppToUpload(UploadQueueEntry& entry) {
    if (!m_loaded) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) {
        QELLOG_INFO(kMethod, L"no apps in queue for report event");
        return false;
    }
    // An upload time stamped while the clock was ahead counts as now, and is kept as now: measured
    // from the future, a pair would wait for as long as the clock was off and sort behind the rest.
    const std::int64_t now = Now();
    for (UploadQueueEntry& queued : m_queue) {
        const std::int64_t measured = TvClock::PastMoment(queued.lastUploadTime, now);
        if (measured == queued.lastUploadTime) continue;
        QELLOG_INFO(kMethod, L"last upload time %s of appid:%s eventtype:%s is in the future, using now",
                    std::to_wstring(queued.lastUploadTime).c_str(), queued.appId.c_str(), queued.eventType.c_str());
        // The queue entry, the map and the table are all corrected; otherwise the next
        // PopulateApps would take the future time from the map again.
        queued.lastUploadTime = measured;
        m_lastUpload[{queued.appId, queued.eventType}] = measured;
        UploadTimeStore::Save(queued.appId, queued.eventType, measured);
        m_needsSort = true;
    }
    if (m_needsSort.exchange(false)) {
        QELLOG_INFO(kMethod, L"sorting apps-eventtype in queue count:%d", static_cast<int>(m_queue.size()));
        auto failedAt = [this](const UploadQueueEntry& e) {
            auto it = m_failedAt.find({e.appId, e.eventType});
            return it == m_failedAt.end() ? std::uint64_t{0} : it->second;
        };
        // One value of now serves the whole sort. If it moved between comparisons, a pair could
        // turn overdue half way and break the consistent order std::sort requires.
        std::sort(m_queue.begin(), m_queue.end(), [&](const UploadQueueEntry& a, const UploadQueueEntry& b) {
            return DueFirst(a, failedAt(a), b, failedAt(b), now);
        });
    }
    // The pair is handed out whether or not it is due yet, so the caller has to compare the times
    // itself.
    entry = m_queue.front();
    QELLOG_INFO(kMethod, L"next app to run is appid:%s eventtype:%s frequency:%d lastruntime:%s",
                entry.appId.c_str(), entry.eventType.c_str(), entry.uploadInterval,
                std::to_wstring(entry.lastUploadTime).c_str());
    return true;
}

// Rebuilds the queue from the store. It does not lock, because Refresh and OnUploadFinish call it
// with m_mutex held and a std::mutex must not be locked twice by one thread.
void analyticsFrequencyFinder::PopulateApps() {
    QELLOG_INFO(kMethod, L"populating apps from db");
    m_queue.clear();
    m_inQueue.clear();
    FillFromStore(m_queue);
    const std::int64_t now = Now();
    for (UploadQueueEntry& entry : m_queue) {
        const AppEventPair pair{entry.appId, entry.eventType};
        m_inQueue[pair] = true;
        auto it = m_lastUpload.find(pair);
        // A saved time up to 432000 seconds ahead is accepted here, and GetNextAppToUpload
        // corrects it later. One 3 days ahead is kept for now, while one 6 days ahead is replaced
        // by the current time at once, like a missing one.
        if (it != m_lastUpload.end() && it->second <= Ostrel::SaturatingAdd<std::int64_t>(now, kFutureLimit)) {
            entry.lastUploadTime = it->second;
        } else {
            entry.lastUploadTime = now;
            QELLOG_INFO(kMethod,
                        L"updating last upload time as lastuploadtime not in tb_eventupload appid:%s eventtype:%s",
                        entry.appId.c_str(), entry.eventType.c_str());
            m_lastUpload[pair] = now;
            UploadTimeStore::Save(entry.appId, entry.eventType, now);
        }
        EventCategorySettings settings;
        // Without settings the interval stays 0, which makes the pair due at its last upload time.
        if (GetEventSettings(m_cache, entry.appId, entry.eventType, settings)) entry.uploadInterval = settings.uploadInterval;
    }
    m_needsSort = true;
}

void analyticsFrequencyFinder::OnNewEvents(const std::vector<EventRecord>& events, bool& wakeUp) {
    wakeUp = false;
    if (!m_loaded || events.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const EventRecord& event : events) {
        const AppEventPair pair{event.GetApplicationId(), event.GetEventType()};
        // Only the first event of a pair not yet queued does any work. The entry made in m_inQueue
        // below also stops later events of the same list from queueing the pair twice.
        if (m_inQueue.count(pair)) continue;
        // Starting from the current time, a new pair waits one full interval before it is due.
        UploadQueueEntry entry{pair.first, pair.second, Now(), 0};
        QELLOG_INFO(kMethod, L"Overwriting last upload time for appid:%s eventtype:%s to current time:%s ",
                    entry.appId.c_str(), entry.eventType.c_str(), std::to_wstring(entry.lastUploadTime).c_str());
        m_lastUpload[pair] = entry.lastUploadTime;
        UploadTimeStore::Save(entry.appId, entry.eventType, entry.lastUploadTime);
        EventCategorySettings settings;
        if (GetEventSettings(m_cache, entry.appId, entry.eventType, settings)) entry.uploadInterval = settings.uploadInterval;
        QELLOG_INFO(kMethod, L"adding appid:%s eventtype:%s freq:%d to queue", entry.appId.c_str(),
                    entry.eventType.c_str(), entry.uploadInterval);
        m_queue.push_back(entry);
        m_inQueue[pair] = true;
        m_needsSort = true;
        // Only an event that brings in a new pair gets this far, so events of queued pairs do not
        // wake the scheduler.
        if (event.m_marker == 0) wakeUp = true;
    }
    QELLOG_INFO(kMethod, L"shouldwakeup scheduler is %d", wakeUp ? 1 : 0);
}

void analyticsFrequencyFinder::OnPolicyRefresh(const std::wstring& appId, bool& wakeUp) {
    wakeUp = false;
    if (!m_loaded || appId.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    for (UploadQueueEntry& entry : m_queue) {
        if (entry.appId != appId) continue;
        EventCategorySettings settings;
        // An interval that stays the same causes neither a new sort nor a wake-up.
        if (GetEventSettings(m_cache, appId, entry.eventType, settings) && settings.uploadInterval != entry.uploadInterval) {
            QELLOG_INFO(kMethod, L"updating frequency for appid:%s eventtype:%s frequency:%d", appId.c_str(),
                        entry.eventType.c_str(), settings.uploadInterval);
            entry.uploadInterval = settings.uploadInterval;
            changed = true;
        }
    }
    if (changed) {
        m_needsSort = true;
        wakeUp = true;
    }
    QELLOG_INFO(kMethod, L"shouldwakeup scheduler is %d", wakeUp ? 1 : 0);
}

void analyticsFrequencyFinder::OnUploadFinish(const UploadQueueEntry& entry) {
    if (!m_loaded || entry.appId.empty() || entry.eventType.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    QELLOG_INFO(kMethod, L"updating lastuploadtime for  appid:%s eventtype:%s", entry.appId.c_str(),
                entry.eventType.c_str());
    const std::int64_t now = Now();
    // Must precede PopulateApps, which takes the time from this map. The rebuild drops the pair
    // when the store lists no more events to upload for it.
    m_lastUpload[{entry.appId, entry.eventType}] = now;
    m_failedAt.erase({entry.appId, entry.eventType});
    UploadTimeStore::Save(entry.appId, entry.eventType, now);
    PopulateApps();
}

void analyticsFrequencyFinder::OnUploadFailed(const UploadQueueEntry& entry) {
    if (!m_loaded || entry.appId.empty() || entry.eventType.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A rising number rather than a clock time, so the order of failures does not depend on the
    // system clock. The last upload time is left alone, and the pair stays due.
    m_failedAt[{entry.appId, entry.eventType}] = ++m_failures;
    m_needsSort = true;
}

std::vector<UploadQueueEntry> analyticsFrequencyFinder::QueueSnapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock. Its order may be unsorted, since sorting waits for
    // GetNextAppToUpload.
    return m_queue;
}

}  // namespace Torvan::TVQEL::Analytics
