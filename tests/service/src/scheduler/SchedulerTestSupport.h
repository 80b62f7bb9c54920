// Stand-ins for what the scheduler and the core tasks reach beyond themselves (policy, discovery,
// enrollment, analytics, the clock and the random source), and a scriptable task.
#pragma once

#include "base/ITvAnalyticsModelFactory.h"
#include "base/ITvEnrollmentAccess.h"
#include "base/ITvPolicyAccess.h"
#include "base/EventRecord.h"
#include "base/ITvServiceDiscoveryAccess.h"
#include "base/QELConstants.h"
#include "base/TvErrorInfo.h"
#include "base/UploadQueueEntry.h"
#include "policydata/TvPolicyDefault.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvScheduledTask.h"
#include "scheduler/TvSchedulerClock.h"
#include "scheduler/TvSchedulerRandom.h"
#include "security/DeviceEnrollmentStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace schedtest {

using namespace Torvan::TVQEL;

// A fixed start rather than the machine's time, so the deadlines a test expects are the same in
// every run.
inline constexpr std::int64_t kStartTime = 1700000000;

// Polls `condition` for up to `seconds` of real time.
inline bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // wait. The condition is checked before the limit and so is tried at least once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Time moves only when the test says so; the test can see when and until when the scheduler sleeps.
class ManualClock : public ITvSchedulerClock {
public:
    explicit ManualClock(std::int64_t start = kStartTime) : m_now(start) {}

    std::int64_t Now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    // The caller holds lock on its own mutex. The wait publishes its condition variable, mutex and
    // deadline, then sleeps until ready() holds or the manual time reaches the deadline. No
    // real-time limit applies: without Set or a notification from the scheduler's side it stays
    // asleep.
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline,
                   const std::function<bool()>& ready) override {
        {
            // Registration comes before the loop reads Now(). A Set that ran earlier found no
            // waiter to notify, but its new time is then seen by the loop; a later Set finds the
            // waiter.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_waiterCv = &cv;
            m_waiterMutex = lock.mutex();
            m_sleepingUntil = deadline;
            // Counts waits entered, including one that returns at once because ready() already
            // holds.
            ++m_sleeps;
        }
        while (!ready() && Now() < deadline) cv.wait(lock);
        {
            // Withdraws the registration, so a later Set has nobody to notify and SleepingUntil
            // reports no sleep.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_waiterCv = nullptr;
            m_waiterMutex = nullptr;
            m_sleepingUntil.reset();
        }
        // Asked again because the loop also ends on time: false means the deadline came without a
        // signal.
        return ready();
    }

    void Advance(std::int64_t seconds) { Set(Now() + seconds); }
    // Stores the time and copies the waiter's pointers under m_mutex, then lets go of it before
    // locking the waiter's mutex. WaitUntil takes the two in the opposite order, so holding both
    // here could deadlock.
    void Set(std::int64_t now) {
        std::condition_variable* cv = nullptr;
        std::mutex* mutex = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now = now;
            cv = m_waiterCv;
            mutex = m_waiterMutex;
        }
        if (mutex) {
            // The waiter checks the time with this mutex held and gives it up only inside cv.wait.
            // Taking it here keeps the notification from falling between that check and the sleep,
            // where it would be lost.
            std::lock_guard<std::mutex> lock(*mutex);
            cv->notify_all();
        }
    }
    // The deadline of the wait the scheduler is in, if any.
    std::optional<std::int64_t> SleepingUntil() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleepingUntil;
    }
    std::uint64_t Sleeps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }
    // Waits (real time) until the scheduler sleeps for the `count`-th time or later.
    std::optional<std::int64_t> AwaitSleep(std::uint64_t count) {
        std::optional<std::int64_t> deadline;
        WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_sleeps < count || !m_sleepingUntil) return false;
            deadline = m_sleepingUntil;
            return true;
        });
        return deadline;
    }

private:
    std::mutex m_mutex;
    std::int64_t m_now;
    std::condition_variable* m_waiterCv = nullptr;
    std::mutex* m_waiterMutex = nullptr;
    std::optional<std::int64_t> m_sleepingUntil;
    std::uint64_t m_sleeps = 0;
};

// Returns low + offset (clamped to high) and remembers the range it was asked for.
class FixedRandom : public ITvRandomSource {
public:
    // With the default offset, a range of 0 to 3600 gives 3600 and a range of 100 to 10000 gives
    // 5100. Only the upper end is clamped, so a negative offset would fall below low.
    std::int64_t Draw(std::int64_t low, std::int64_t high) override {
        m_low = low;
        m_high = high;
        ++m_draws;
        return std::min(low + m_offset, high);
    }
    std::int64_t m_offset = 5000;
    // Stay at -1 until the first draw.
    std::int64_t m_low = -1, m_high = -1;
    int m_draws = 0;
};

// The built-in default policy unless a test changes it; `fail` makes every load fail.
class FakePolicy : public ITvPolicyAccess {
public:
    // Takes the general settings from the same built-in filler the product code provides, so tests
    // need not repeat the defaults.
    FakePolicy() {
        CTvPolicySerializer policy;
        TvPolicyDefault::FillDefaultPolicy(CoreAppId(), policy);
        m_settings = policy.generalSettings;
    }
    static std::wstring CoreAppId() { return Constants::CoreAppId; }

    bool LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& settings, const TvComponent*,
                            int mode) override {
        // Loads may come from the scheduler thread while the test looks on; a test reading m_loads
        // during a run takes the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the failure check, so failed loads are counted too. On failure the
        // caller's settings stay untouched.
        m_loads.emplace_back(appId, mode);
        if (m_fail) return false;
        settings = m_settings;
        return true;
    }
    bool CollectPolicyApps(std::vector<std::wstring>& appIds, bool flag) override {
        m_collectFlag = flag;
        appIds = m_apps;
        // An empty list is reported as false, the same way GetCustomPolicyApps reports it.
        return !m_apps.empty();
    }
    bool GetRawPolicy(const std::wstring& appId, std::wstring& policy, int mode, bool refreshEvents, bool secondFlag,
                      const TvComponent*) override {
        m_rawCalls.push_back({appId, mode, refreshEvents, secondFlag});
        policy = L"{}";
        // The policy text is filled in even for the failing app; only the result tells the two
        // cases apart.
        return appId != m_failingApp;
    }
    bool GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>& apps, bool firstFlag,
                             bool secondFlag) override {
        m_customListFlags = {firstFlag, secondFlag};
        apps = m_customApps;
        return !m_customApps.empty();
    }
    bool GetRawCustomPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                            std::wstring&, bool firstFlag, bool secondFlag, const TvComponent*) override {
        // Application and category are joined into one key: app-1 with category log is recorded as
        // app-1/log.
        m_customCalls.push_back({appId + L"/" + category, firstFlag, secondFlag});
        policy = L"{}";
        return appId != m_failingApp;
    }

    struct RawCall {
        std::wstring appId;
        int mode;
        bool refreshEvents, secondFlag;
    };
    struct CustomCall {
        std::wstring key;
        bool firstFlag, secondFlag;
    };
    std::mutex m_mutex;
    PolicyGeneralSettings m_settings;
    // Atomic so that a test can switch failures on or off while the scheduler thread is loading.
    std::atomic<bool> m_fail{false};
    std::vector<std::pair<std::wstring, int>> m_loads;
    std::vector<std::wstring> m_apps;
    // Starts true, so finding false later proves that a call was made and passed false.
    bool m_collectFlag = true;
    std::vector<RawCall> m_rawCalls;
    std::vector<std::pair<std::wstring, std::wstring>> m_customApps;
    std::pair<bool, bool> m_customListFlags;
    std::vector<CustomCall> m_customCalls;
    std::wstring m_failingApp;
};

// A discovery answer of the given entries, in order.
class FakeDiscovery : public ITvServiceDiscoveryAccess {
public:
    bool GetSerializedSDInfo(const std::wstring& appId, bool fallBack, bool stale, const TvComponent*,
                             std::wstring& answer) override {
        // Recorded before the failure check, so refused requests show up in m_calls as well.
        m_calls.push_back({appId, fallBack, stale});
        if (m_fail) return false;
        // A placeholder: the two lookups below ignore the answer they are given and read m_entries
        // instead.
        answer = L"answer";
        return true;
    }
    std::vector<std::wstring> GetServiceEntries(const std::wstring&) override {
        std::vector<std::wstring> names;
        for (const auto& entry : m_entries) names.push_back(entry.service_name);
        return names;
    }
    bool FindServiceEntry(const std::wstring&, const std::wstring& name, SDServiceEntry& entry) override {
        // The first entry with the name wins if a test adds duplicates; without a match the
        // caller's entry is left alone.
        for (const auto& candidate : m_entries)
            if (candidate.service_name == name) {
                entry = candidate;
                return true;
            }
        return false;
    }
    void Add(const std::wstring& service, const std::wstring& retryType, const std::wstring& randomize = L"") {
        SDServiceEntry entry;
        entry.service_name = service;
        entry.additional_params.retry_type = retryType;
        entry.additional_params.randomize = randomize;
        m_entries.push_back(entry);
    }

    struct Call {
        std::wstring appId;
        bool fallBack, stale;
    };
    std::vector<SDServiceEntry> m_entries;
    std::vector<Call> m_calls;
    bool m_fail = false;
};

class FakeEnrollment : public ITvEnrollmentAccess {
public:
    class Client : public ITvBasicEnrollmentClient {
    public:
        // Keeps a reference, not a copy, so changes a test makes to the owner reach clients
        // already handed out. The owner must outlive them.
        explicit Client(FakeEnrollment& owner) : m_owner(owner) {}
        bool GetDeviceId(std::wstring& deviceId) override {
            ++m_owner.m_getDeviceIdCalls;
            deviceId = m_owner.m_deviceId;
            // The id is written even when the call is set to fail.
            return m_owner.m_deviceIdOk;
        }
        bool GetEnrollInfo(DeviceInfo& info) override {
            info = m_owner.m_info;
            // Success depends on the device id alone: an untouched m_info reports failure though
            // the structure has been copied out.
            return !m_owner.m_info.deviceid.empty();
        }
        bool GetLastError(CTvErrorInfo& error) override {
            if (!m_owner.m_lastError) return false;
            error = *m_owner.m_lastError;
            return true;
        }

    private:
        FakeEnrollment& m_owner;
    };

    std::unique_ptr<ITvBasicEnrollmentClient> CreateBasicEnrollmentClient(const std::wstring& appId, bool cacheOnly,
                                                                           bool offlineAllowed,
                                                                           const TvComponent*) override {
        m_clients.push_back({appId, cacheOnly, offlineAllowed});
        return std::make_unique<Client>(*this);
    }
    bool ForceSync(CTvErrorInfo& error, const std::wstring& flag, const TvComponent*) override {
        // The flag is recorded whether or not the sync is set to fail; setting m_syncError both
        // supplies the error and makes the call return false.
        m_syncFlags.push_back(flag);
        if (m_syncError) error = *m_syncError;
        return !m_syncError;
    }

    struct ClientArgs {
        std::wstring appId;
        bool cacheOnly, offlineAllowed;
    };
    std::wstring m_deviceId = L"device-1";
    bool m_deviceIdOk = true;
    int m_getDeviceIdCalls = 0;
    DeviceInfo m_info;
    std::optional<CTvErrorInfo> m_lastError;
    std::optional<CTvErrorInfo> m_syncError;
    std::vector<std::wstring> m_syncFlags;
    std::vector<ClientArgs> m_clients;
};

class FakeAnalyticsModel : public ITvStandaloneAnalyticsModel {
public:
    bool Report(EventRecord) override { return true; }
    bool GetNextAppToUpload(UploadQueueEntry& entry) override {
        if (!m_next) return false;
        // The entry is copied, not consumed, so the same one is offered again until a test or a
        // derived class changes m_next.
        entry = *m_next;
        return true;
    }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>& entries) override {
        entries = m_all;
        return !m_all.empty();
    }
    bool Upload(const UploadQueueEntry& entry, CTvErrorInfo& error) override {
        // Logged before the outcome is chosen, so failed attempts count as uploads here.
        m_uploads.push_back(entry.appId + L"/" + entry.eventType);
        if (m_uploadLog) m_uploadLog->push_back(m_uploads.back());
        // m_uploadError fails uploads of every application and fills in the error. m_failingApp
        // fails just one, and on its own leaves the caller's error untouched.
        if (entry.appId == m_failingApp || m_uploadError) {
            if (m_uploadError) error = *m_uploadError;
            return false;
        }
        return true;
    }
    bool HasPendingApps(std::vector<std::wstring>) override { return !m_all.empty(); }
    bool Reserved() override { return false; }
    bool Init() override { return m_initOk; }

    std::optional<UploadQueueEntry> m_next;
    std::vector<UploadQueueEntry> m_all;
    std::vector<std::wstring> m_uploads;
    // Borrowed, so the vector must outlive the model.
    std::vector<std::wstring>* m_uploadLog = nullptr;  // also records here when set
    std::wstring m_failingApp;
    std::optional<CTvErrorInfo> m_uploadError;
    bool m_initOk = true;
};

// Hands out models whose state the test set up beforehand (through `prototype`).
class FakeAnalyticsFactory : public ITvAnalyticsModelFactory {
public:
    std::unique_ptr<ITvStandaloneAnalyticsModel> CreateAnalyticsModel(bool runQueueThread, bool secondSwitch) override {
        m_switches = {runQueueThread, secondSwitch};
        // A copy, so later changes to prototype affect only models created afterwards.
        auto model = std::make_unique<FakeAnalyticsModel>(prototype);
        // A model's own list disappears with the model; the shared list lets a test read the
        // uploads afterwards, in order across models. The factory must therefore outlive its
        // models.
        model->m_uploadLog = &m_uploads;
        return model;
    }
    FakeAnalyticsModel prototype;
    std::vector<std::wstring> m_uploads;  // of every model handed out
    // Both start true, so a recorded false can only come from a call.
    std::pair<bool, bool> m_switches{true, true};
};

inline CTvErrorInfo MakeError(ErrorCategory category, const std::wstring& appId = L"",
                              const std::wstring& service = L"") {
    CTvErrorInfo error;
    error.code = 7;
    error.category = category;
    // Empty arguments add no parameter, so a test can build an error that names no application or
    // service.
    if (!appId.empty()) error.SetParam(kErrorParamAppId, appId);
    if (!service.empty()) error.SetParam(kErrorParamServiceName, service);
    return error;
}

// A task whose period and result the test sets; it counts its runs and its deletion.
class ScriptedTask : public CTvScheduledTask {
public:
    // Kept outside the task, so a test can still read the deletion count when the task is gone;
    // m_runs ends with the task.
    struct Counters {
        std::atomic<int> runs{0};
        std::atomic<int> deletions{0};
    };

    ScriptedTask(std::wstring name, std::int64_t frequency, Counters* counters = nullptr)
        : m_taskName(std::move(name)), m_frequency(frequency), m_counters(counters) {}
    ~ScriptedTask() override {
        if (m_counters) ++m_counters->deletions;
    }

    std::int64_t GetFrequency() override {
        const std::int64_t override = GetOverrideFrequency();
        // Zero counts as an override, and only a negative value means none. With a frequency of
        // 3600, an override of 60 gives 60 and -1 gives 3600.
        return override >= 0 ? override : m_frequency.load();
    }
    std::int32_t Execute() override {
        // Cleared first, so an override lasts for one run, while a new one set by m_onExecute
        // survives for the next.
        SetOverrideFrequency(-1);
        if (m_counters) ++m_counters->runs;
        ++m_runs;
        // Runs before the error and the result are read, so the callback can still decide both for
        // this run.
        if (m_onExecute) m_onExecute();
        if (m_error) SetLastError(*m_error);
        return m_result.load();
    }
    std::wstring GetName() override { return m_taskName; }
    bool UsesPersistedLastExecution() override { return m_persisted; }

    std::wstring m_taskName;
    std::atomic<std::int64_t> m_frequency;
    std::atomic<std::int32_t> m_result{kTaskSucceeded};
    std::atomic<int> m_runs{0};
    std::optional<CTvErrorInfo> m_error;
    std::function<void()> m_onExecute;
    bool m_persisted = true;
    Counters* m_counters;
};

}  // namespace schedtest
