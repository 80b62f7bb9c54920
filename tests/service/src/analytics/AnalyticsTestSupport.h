// Shared pieces of the analytics and telemetry tests: a policy and a cloud locator that the
// tests script, a report.db in a fresh folder with an active configuration, and event builders.
#pragma once

#include "base/EventRecord.h"
#include "base/ITvAnalyticsPolicy.h"
#include "base/ITvServiceLocator.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/ServiceHooks.h"
#include "service/src/storage/StorageTestSupport.h"
#include "storage/TvDatabase.h"

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace analyticstest {

using Torvan::TVQEL::Analytics::EventCategorySettings;
using Torvan::TVQEL::EventRecord;

inline const std::wstring kCoreApp = Torvan::TVQEL::Constants::CoreAppId;
// Two ids that differ from each other, so a test can give one application a policy and leave the
// other without one.
inline const std::wstring kAppA = L"11111111-2222-3333-4444-555555555555";
inline const std::wstring kAppB = L"66666666-7777-8888-9999-000000000000";

// What an enabled event type of a typical cloud policy gives.
inline EventCategorySettings EnabledSettings() {
    EventCategorySettings s;
    s.policyId = L"P-TEST";
    s.enabled = true;
    s.uploadInterval = 7200;
    s.sizeRestriction = true;
    s.reportRejected = false;
    s.maxEventSize = 1048576;
    s.attachedTextLength = 1000;
    // FakeLocator knows neither name until a test passes it to SetUrls, and until then a lookup by
    // it fails with code 404.
    s.uploadServices = {L"QEL_GenAnalytics", L"QEL_DataAnalytics"};
    s.maxBatchSize = 1048576;
    return s;
}

// Settings by event type, with one default for types that were not scripted. The mutex lets a test
// change a type while another thread reads.
class FakeAppPolicy : public Torvan::TVQEL::Analytics::ITvAppPolicy {
public:
    explicit FakeAppPolicy(EventCategorySettings defaults) : m_default(std::move(defaults)) {}
    // Copies the settings out under the lock and succeeds for unknown types too. After Set(L"log",
    // s), "log" yields s and any other type yields the default. A type is therefore switched off
    // through its enabled field, not through a false return.
    bool GetEventCategorySettings(const std::wstring& eventType, EventCategorySettings& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_types.find(eventType);
        out = it == m_types.end() ? m_default : it->second;
        return true;
    }
    // Replaces the whole entry without merging it with the default, so a caller that wants to
    // change one field starts from EnabledSettings() and edits that.
    void Set(const std::wstring& eventType, EventCategorySettings settings) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_types[eventType] = std::move(settings);
    }

private:
    std::mutex m_mutex;
    EventCategorySettings m_default;
    std::map<std::wstring, EventCategorySettings> m_types;
};

class FakePolicy : public Torvan::TVQEL::Analytics::ITvAnalyticsPolicy {
public:
    std::shared_ptr<Torvan::TVQEL::Analytics::ITvAppPolicy> GetSerializedPolicy(const std::wstring& appId,
                                                                                 int mode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the lookup, so a request that ends in nullptr counts as well.
        // HasRawPolicy and GetPolicyTableApps leave the counter alone.
        ++m_loads;
        auto it = m_apps.find(appId);
        // Hands out the same object that SetApp returned, so a later Set on it also reaches code
        // that already holds the policy.
        if (it != m_apps.end()) return it->second;
        if (mode == kCacheStaleThenDefault && m_coreDefault) return m_coreDefault;
        return nullptr;
    }
    bool HasRawPolicy(const std::wstring& appId, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_apps.count(appId) > 0;
    }
    // The ids come out in the map's sorted order, not in the order of the SetApp calls: kAppA
    // precedes kAppB even if it was added last.
    std::vector<std::wstring> GetPolicyTableApps() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> apps;
        for (const auto& [app, policy] : m_apps) apps.push_back(app);
        return apps;
    }
    bool GetTelemetrySettings(Torvan::TVQEL::Analytics::TelemetryPolicySettings& out) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Until SetTelemetry has been called, out keeps what the caller put there.
        if (!m_hasTelemetry) return false;
        out = m_telemetry;
        return true;
    }

    // The returned pointer is the test's handle for scripting single event types. A second call
    // for the same id installs a new object, while holders of the earlier one keep it alive and
    // see none of the new settings.
    std::shared_ptr<FakeAppPolicy> SetApp(const std::wstring& appId, EventCategorySettings defaults = EnabledSettings()) {
        auto policy = std::make_shared<FakeAppPolicy>(std::move(defaults));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_apps[appId] = policy;
        return policy;
    }
    void SetTelemetry(bool fcAggregation, std::wstring components, std::wstring thresholds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hasTelemetry = true;
        // The braces fill the settings by position, so this order has to match the declaration of
        // TelemetryPolicySettings.
        m_telemetry = {fcAggregation, std::move(components), std::move(thresholds)};
    }
    int Loads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loads;
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::shared_ptr<Torvan::TVQEL::Analytics::ITvAppPolicy>> m_apps;
    std::shared_ptr<FakeAppPolicy> m_coreDefault;
    bool m_hasTelemetry = false;
    Torvan::TVQEL::Analytics::TelemetryPolicySettings m_telemetry;
    int m_loads = 0;
};

class FakeLocator : public Torvan::TVQEL::ITvServiceLocator {
public:
    // The first argument is ignored, so the answer for a service is the same whatever is passed
    // there. On failure urls stays as it was and only error is filled.
    bool GetServersForService(const std::wstring&, const std::wstring& serviceName, std::vector<std::wstring>& urls,
                              Torvan::TVQEL::CTvErrorInfo& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_urls.find(serviceName);
        if (it == m_urls.end()) {
            error.code = 404;
            error.description = L"no service " + serviceName;
            return false;
        }
        // A service registered with an empty list still counts as found: the call returns true and
        // urls becomes empty.
        urls = it->second;
        return true;
    }
    bool GetDeviceId(std::wstring& deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        deviceId = m_deviceId;
        // deviceId is overwritten even on failure. SetDeviceId(L"") is how a test gets the false
        // return.
        return !deviceId.empty();
    }
    void SetUrls(const std::wstring& service, std::vector<std::wstring> urls) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_urls[service] = std::move(urls);
    }
    void SetDeviceId(std::wstring id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deviceId = std::move(id);
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::vector<std::wstring>> m_urls;
    std::wstring m_deviceId = L"device-0001";
};

// Accepts calls without queuing or running anything, so tasks never start by themselves in a test.
// The one trace left is the number of wakeups, atomic because Wakeup may come from a thread other
// than the test's.
class FakeScheduler : public Torvan::TVQEL::ITvTaskScheduler {
public:
    int RemoveTask(int, const std::wstring&) override { return 0; }
    void AddTask(int, Torvan::TVQEL::CTvScheduledTask*) override {}
    bool HasTask(int) override { return false; }
    void RunTasksOfTypeNow(int) override {}
    std::size_t GetTaskCount() override { return 0; }
    void Start() override {}
    void Stop() override {}
    void Wakeup() override { ++wakeups; }
    void Pause(int) override {}
    void ResetLEForTask(int) override {}
    std::atomic<int> wakeups{0};
};

// A data folder of its own with report.db, an active configuration and the fakes plugged in.
class AnalyticsEnv {
public:
    AnalyticsEnv() : m_folder(L"analytics"), m_config(m_folder.Path()) {
        auto& c = m_config.Config();
        c.m_osName = L"Windows";
        c.m_osVersion = L"10.0";
        c.m_deviceType = L"pc";
        c.m_locale = L"en-US";
        c.m_hardwareId = L"hw-1";
        c.m_softwareId = L"{sw-1}";
        // The configuration gets a raw pointer, so the scheduler has to outlive it; the member
        // order below takes care of that.
        c.m_pTaskScheduler = &scheduler;
        // The hooks are shared by the process, so only one environment should be alive at a time:
        // a second would replace these pointers, and the first to be destroyed would clear them
        // for both.
        Torvan::TVQEL::ServiceHooks::SetPolicy(&policy);
        Torvan::TVQEL::ServiceHooks::SetLocator(&locator);
    }
    ~AnalyticsEnv() {
        // The destructor body runs before the members are destroyed, so the hooks are null before
        // the fakes they pointed to are gone.
        Torvan::TVQEL::ServiceHooks::SetPolicy(nullptr);
        Torvan::TVQEL::ServiceHooks::SetLocator(nullptr);
    }

    Torvan::TVQEL::ModuleConfig& Config() { return m_config.Config(); }
    storagetest::FakeTelemetrySdk& Telemetry() { return m_config.Telemetry(); }
    const storagetest::TempFolder& Folder() const { return m_folder; }

    // Reads report.db behind the stores' back.
    std::wstring Query(const std::wstring& sql, const std::vector<std::wstring>& parameters = {}) {
        Torvan::TVQEL::CTvDatabase db;
        // A connection of its own per call, closed on return. The marker text makes a failed open
        // show up in a comparison as something other than an empty result.
        if (!db.Open(m_folder.File(L"report.db"), false, false)) return L"<no db>";
        return storagetest::ReadOne(db, sql, parameters);
    }
    // The name is pasted into the SQL, so a WHERE clause may follow it. If the database cannot be
    // opened, stoi gets "<no db>" and throws std::invalid_argument.
    int Count(const std::wstring& table) { return std::stoi(Query(L"SELECT COUNT(*) FROM " + table)); }
    // Changes report.db behind the stores' back (a trigger that makes a write fail, for one).
    bool Exec(const std::wstring& sql) {
        Torvan::TVQEL::CTvDatabase db;
        // False covers both a failed open and a failed statement; the statement is not tried if
        // the open fails.
        return db.Open(m_folder.File(L"report.db"), false, false) && db.Execute(sql);
    }

    // Declared before the folder and the configuration, and so destroyed after them.
    FakePolicy policy;
    FakeLocator locator;
    FakeScheduler scheduler;

private:
    // Must stay ahead of m_config, whose initializer uses this folder's path.
    storagetest::TempFolder m_folder;
    storagetest::ActiveConfig m_config;
};

inline std::wstring NowText() { return std::to_wstring(static_cast<long long>(std::time(nullptr))); }

// A JSON event of the type with the given event_data.
inline EventRecord JsonEvent(const std::wstring& appId, const std::wstring& type,
                             std::map<std::wstring, std::wstring> data = {{L"message", L"hello"}}) {
    EventRecord e(EventRecord::kFormatJson, 0);
    e.SetValue(L"applicationid", appId);
    e.SetValue(L"eventtype", type);
    e.SetValue(L"timestamp", NowText());
    // An explicit empty map gives an event without event_data fields; leaving the argument out
    // gives the single field message = hello.
    for (auto& [k, v] : data) e.SetEventDataValue(k, v);
    return e;
}

inline EventRecord RawEventRecord(const std::wstring& appId, const std::wstring& type, const std::wstring& raw) {
    EventRecord e(EventRecord::kFormatRaw, 0);
    e.SetValue(L"applicationid", appId);
    e.SetValue(L"eventtype", type);
    e.SetValue(L"timestamp", NowText());
    e.SetValue(L"rawversion", L"qel_3.3.122.0");
    e.SetValue(L"storage_code", type);
    // Fixed at the two names a and b whatever raw holds, so tests that depend on matching fields
    // must choose raw accordingly.
    e.SetValue(L"fieldnames", L"a,b,");
    e.m_data = raw;
    return e;
}

}  // namespace analyticstest
