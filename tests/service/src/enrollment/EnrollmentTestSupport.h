// Stand-ins the enrollment tests plug into the configuration: discovery answering with the
// simulator's URLs, the policy, the property store, the scheduler, the dispatcher, messaging and
// the analytics pipeline, each recording what it was asked.
#pragma once

#include "base/EventRecord.h"
#include "base/ITvAnalyticsModel.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvMsgService.h"
#include "base/ITvPolicyAccess.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/ITvTaskScheduler.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvScheduledTask.h"
#include "service/src/callback/CallbackTestSupport.h"
#include "storage/TvDbRowCache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace enrolltest {

using namespace Torvan::TVQEL;

// Answers each lookup with the URLs the test put in urls, whatever application or service is asked
// for. Leaving urls empty makes the lookup fail; the last string parameter is not written in
// either case.
class FakeUrlLookup : public ITvServiceUrlLookup {
public:
    bool GetServersForService(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                              const TvComponent* parent, const std::wstring& serviceName,
                              std::vector<std::wstring>& out, std::wstring*) override {
        // One entry reads application, service, the two flags as digits, then the parent's module.
        // With fallBackToCore set, staleAllowed clear and no parent, that is "app|service|10|-".
        asked.push_back(appId + L"|" + serviceName + L"|" + (fallBackToCore ? L"1" : L"0") +
                        (staleAllowed ? L"1" : L"0") + L"|" + (parent ? parent->m_module : L"-"));
        // The caller's list is replaced even on failure, so nothing it held before survives the
        // call.
        out = urls;
        return !urls.empty();
    }
    std::vector<std::wstring> urls;
    std::vector<std::wstring> asked;
};

// Just LoadPolicySettings gives an answer here. The other queries return false and leave their
// output parameters as they were.
class FakePolicy : public ITvPolicyAccess {
public:
    bool LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& out, const TvComponent*,
                            int mode) override {
        // Application and mode are joined, so mode 2 is recorded as "app|2".
        asked.push_back(appId + L"|" + std::to_wstring(mode));
        // The settings are copied out at the time of the call, so a test that changes them affects
        // the next load and not an earlier one.
        out = settings;
        return true;
    }
    bool CollectPolicyApps(std::vector<std::wstring>&, bool) override { return false; }
    bool GetRawPolicy(const std::wstring&, std::wstring&, int, bool, bool, const TvComponent*) override {
        return false;
    }
    bool GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>&, bool, bool) override {
        return false;
    }
    bool GetRawCustomPolicy(const std::wstring&, const std::wstring&, std::wstring&, std::wstring&, bool, bool,
                            const TvComponent*) override {
        return false;
    }
    PolicyGeneralSettings settings;
    std::vector<std::wstring> asked;
};

// A property store held in a map, which a test can fill beforehand or inspect afterwards through
// values.
class FakeProperties : public ITvPropertyStore {
public:
    bool Get(const std::wstring& name, std::wstring& value) override {
        const auto it = values.find(name);
        // A missing name leaves the caller's value untouched, whereas a name stored with an empty
        // value is found and returns true.
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool Set(const std::wstring& name, const std::wstring& value) override {
        // An empty name is refused and stores nothing; setting a known name again overwrites its
        // value.
        if (name.empty()) return false;
        values[name] = value;
        return true;
    }
    std::map<std::wstring, std::wstring> values;
};

// Keeps the tasks it is given; the test runs them.
class FakeScheduler : public ITvTaskScheduler {
public:
    // The scheduler owns the tasks it was given and deletes them here, so a test may run a task
    // through its pointer but must not delete it while it is still listed.
    ~FakeScheduler() {
        for (auto& [type, task] : tasks) delete task;
    }
    // Nothing is taken out of the list: after a RemoveTask call the task is still there, and
    // HasTask still reports its type.
    int RemoveTask(int, const std::wstring&) override { return 0; }
    // Tasks stay in the order they were added, and a second one of the same type becomes a further
    // entry.
    void AddTask(int type, CTvScheduledTask* task) override { tasks.emplace_back(type, task); }
    bool HasTask(int type) override {
        for (auto& t : tasks)
            if (t.first == type) return true;
        return false;
    }
    // Running by type does nothing, so a test that wants a task's effect calls Execute on the
    // stored pointer.
    void RunTasksOfTypeNow(int) override {}
    std::size_t GetTaskCount() override { return tasks.size(); }
    void Start() override {}
    void Stop() override {}
    void Wakeup() override { ++wakeups; }
    void Pause(int) override {}
    void ResetLEForTask(int) override {}
    std::vector<std::pair<int, CTvScheduledTask*>> tasks;
    int wakeups = 0;
};

// Posted packets are copied into a list and go to no listener. The registration calls succeed
// without keeping anything, and InternalRegister leaves its string unwritten.
class FakeDispatcher : public ITvEventDispatcher {
public:
    bool Register(const QELEvent::Registration&) override { return true; }
    bool Unregister(const QELEvent::Registration&) override { return true; }
    bool Post(const QELEvent::Packet& packet) override {
        posted.push_back(packet);
        return true;
    }
    bool InternalRegister(const QELEvent::InternalListener&, std::wstring&) override { return true; }
    bool InternalUnregister(const std::wstring&) override { return true; }
    std::vector<QELEvent::Packet> posted;
};

class FakeMessaging : public ITvMsgService {
public:
    // No references are counted and Release never destroys the object, because it lives as a
    // member of the environment.
    std::int32_t AddRef() override { return 1; }
    std::int32_t Release() override { return 1; }
    bool Start() override { return true; }
    void Stop() override {}
    void SetEnabled(int) override {}
    // Restart is the one call that leaves a trace, so a test can require an exact number of
    // restarts.
    void Restart() override { ++restarts; }
    void Refresh() override {}
    int restarts = 0;
};

// Every application event the logger forwards, as the text of its "message".
class FakeAnalytics : public ITvAnalyticsModel {
public:
    bool Report(EventRecord event) override {
        // Reports may come from several threads. A test that reads messages while reporting can
        // still go on has to hold this mutex too.
        std::lock_guard<std::mutex> lock(mutex);
        std::wstring message;
        MapFindString(event.m_eventData, L"message", message);
        // Each report adds one entry, even when the event yields no message text, so the size of
        // the list equals the number of reports.
        messages.push_back(message);
        return true;
    }
    bool GetNextAppToUpload(UploadQueueEntry&) override { return false; }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>&) override { return false; }
    bool Upload(const UploadQueueEntry&, CTvErrorInfo&) override { return false; }
    bool HasPendingApps(std::vector<std::wstring>) override { return false; }
    bool Reserved() override { return false; }
    std::mutex mutex;
    std::vector<std::wstring> messages;
};

// A fresh data folder, the callback host, and every stand-in above wired into the configuration.
class EnrollmentEnvironment : public callbacktest::CallbackEnvironment {
public:
    EnrollmentEnvironment() {
        // The device row cache is reached through a static call and not through this object, so a
        // row cached by an earlier test could still be there. It is removed before the test starts
        // and again in the destructor.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        ModuleConfig& config = Config();
        config.m_osName = L"Windows";
        config.m_locale = L"en-US";
        // This id falls in rollout bucket 26 for "offline_enrollment", above the default share of
        // 20. A test that needs an offline id to be allowed must set another software id or pass a
        // higher throttle.
        config.m_softwareId = L"sw-id-for-tests";
        // The configuration receives plain pointers to members of this object, so code that uses
        // them must finish before the environment goes away. A test may set one to null afterwards
        // to run without that service.
        config.m_pServiceUrlLookup = &lookup;
        config.m_pPolicyAccess = &policy;
        config.m_pPropertyStore = &properties;
        config.m_pTaskScheduler = &scheduler;
        config.m_pEventDispatcher = &dispatcher;
        config.m_pMessageService = &messaging;
        config.m_pStore = &store;
        config.m_pAnalyticsModel = &analytics;
    }
    ~EnrollmentEnvironment() { CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid"); }

    FakeUrlLookup lookup;
    FakePolicy policy;
    FakeProperties properties;
    FakeScheduler scheduler;
    FakeDispatcher dispatcher;
    FakeMessaging messaging;
    storagetest::FakeStore store;
    FakeAnalytics analytics;
};

}  // namespace enrolltest
