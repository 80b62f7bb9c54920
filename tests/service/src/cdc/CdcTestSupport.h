// Fakes for what the cloud-data objects reach above their layer (discovery, policy, properties,
// scheduler, event dispatcher), an in-process subscriber and a settable clock.
#pragma once

#include "base/ITvEventDispatcher.h"
#include "base/ITvPolicyAccess.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvServiceDiscoveryAccess.h"
#include "base/ITvTaskScheduler.h"
#include "cdc/CdcServices.h"
#include "cdc/ITvCdcCallback.h"
#include "policydata/TvPolicySerializer.h"
#include "runtime/TvScheduledTask.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cdctest {

using namespace Torvan::TVQEL;

// Stands in for the services around the cloud-data objects, so that tests set the inputs and read
// back what was asked. Each fake has plain members to steer it, such as fail, edits or values, and
// others that record calls. Most of them guard their methods with a mutex, so calls may come from
// other threads, but public containers reached directly by a test bypass that lock. Discovery
// works in two steps: the answer text from the first call is the key for looking up entries
// afterwards.
class FakeDiscovery : public ITvServiceDiscoveryAccess {
public:
    void Add(const std::wstring& appId, SDServiceEntry entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_services[appId].push_back(std::move(entry));
    }
    void AddService(const std::wstring& appId, const std::wstring& name, const std::wstring& primary,
                    const std::wstring& secondary = L"", const std::wstring& refreshType = L"",
                    const std::wstring& method = L"") {
        SDServiceEntry entry;
        entry.service_name = name;
        entry.primary_url = primary;
        entry.secondary_url = secondary;
        entry.refresh_type = refreshType;
        entry.additional_params.http_method = method;
        // Add takes the lock, so this method must not hold it here: std::mutex cannot be locked
        // twice by one thread.
        Add(appId, entry);
    }
    bool GetSerializedSDInfo(const std::wstring& appId, bool fallBack, bool stale, const TvComponent* parent,
                             std::wstring& answer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The call is counted and its arguments kept before the failure check, so refused requests
        // are visible to a test as well.
        ++calls;
        lastFallBack = fallBack;
        lastStale = stale;
        lastModule = parent ? parent->m_module : L"";
        if (fail || m_services.count(appId) == 0) return false;
        // The answer is simply the application id, which GetServiceEntries and FindServiceEntry
        // then use as their key. On failure it is left untouched.
        answer = appId;
        return true;
    }
    std::vector<std::wstring> GetServiceEntries(const std::wstring& answer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> names;
        for (const auto& e : m_services[answer]) names.push_back(e.service_name);
        // These names appear in the list, but FindServiceEntry returns false for them, which lets
        // a test produce a service that is announced without details.
        for (const auto& name : extraNames) names.push_back(name);
        return names;
    }
    bool FindServiceEntry(const std::wstring& answer, const std::wstring& name, SDServiceEntry& entry) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& e : m_services[answer])
            if (e.service_name == name) {
                entry = e;
                return true;
            }
        return false;
    }

    std::atomic<bool> fail{false};
    std::atomic<int> calls{0};
    bool lastFallBack = true, lastStale = false;
    std::wstring lastModule;
    std::vector<std::wstring> extraNames;  // listed without an entry

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::vector<SDServiceEntry>> m_services;
};

class FakePolicy : public ITvPolicyAccess {
public:
    bool LoadPolicySettings(const std::wstring& appId, PolicyGeneralSettings& settings, const TvComponent*,
                            int mode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the failure check, so modes also lists the loads that were refused.
        modes.push_back(mode);
        if (fail) return false;
        const auto it = edits.find(appId);
        // The edit works on the settings as the caller passed them in, so fields it does not set
        // keep their values. An application without an edit still loads successfully.
        if (it != edits.end()) it->second(settings);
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

    bool fail = false;
    std::map<std::wstring, std::function<void(PolicyGeneralSettings&)>> edits;
    std::vector<int> modes;

private:
    std::mutex m_mutex;
};

class FakeProperties : public ITvPropertyStore {
public:
    bool Get(const std::wstring& name, std::wstring& value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = values.find(name);
        // A missing property returns false and leaves the caller's value as it was.
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool Set(const std::wstring& name, const std::wstring& value) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (name.empty()) return false;
        values[name] = value;
        return true;
    }
    std::map<std::wstring, std::wstring> values;

private:
    std::mutex m_mutex;
};

class FakeScheduler : public ITvTaskScheduler {
public:
    // The scheduler owns the tasks it kept and frees them here, so a test must not delete a task
    // it has added.
    ~FakeScheduler() {
        for (auto& [type, task] : tasks) delete task;
    }
    int RemoveTask(int, const std::wstring&) override { return 0; }
    void AddTask(int type, CTvScheduledTask* task) override {
        // Only the first task of a type is kept. A later one is destroyed at once, so the caller
        // must not use its pointer after AddTask in either case without checking which was kept.
        if (tasks.count(type)) {
            task->Destroy();
            return;
        }
        tasks[type] = task;
    }
    bool HasTask(int type) override { return tasks.count(type) != 0; }
    // Nothing runs by itself; a test that wants a task to run takes it from tasks.
    void RunTasksOfTypeNow(int) override {}
    std::size_t GetTaskCount() override { return tasks.size(); }
    void Start() override {}
    void Stop() override {}
    void Wakeup() override {}
    void Pause(int) override {}
    void ResetLEForTask(int type) override { resets.push_back(type); }

    std::map<int, CTvScheduledTask*> tasks;
    std::vector<int> resets;
};

class FakeDispatcher : public ITvEventDispatcher {
public:
    bool Register(const QELEvent::Registration&) override { return true; }
    bool Unregister(const QELEvent::Registration&) override { return true; }
    bool Post(const QELEvent::Packet& packet) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        packets.push_back(packet);
        return true;
    }
    bool InternalRegister(const QELEvent::InternalListener&, std::wstring&) override { return true; }
    bool InternalUnregister(const std::wstring&) override { return true; }
    // Returns a copy made under the lock, so the caller can go through it while further packets
    // are posted.
    std::vector<QELEvent::Packet> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return packets;
    }

private:
    std::mutex m_mutex;
    std::vector<QELEvent::Packet> packets;
};

// Records every delivery; answers with `result`, optionally running `during` first.
class RecordingCallback : public ITvCdcCallback {
public:
    explicit RecordingCallback(bool answer = true) : result(answer) {}
    bool OnData(const std::wstring& data) override {
        // Runs before the lock is taken, so the hook may call Received() on this same object
        // without deadlock. The data is recorded afterwards, even when the answer is false.
        if (during) during();
        std::lock_guard<std::mutex> lock(m_mutex);
        received.push_back(data);
        return result;
    }
    std::vector<std::wstring> Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return received;
    }
    std::atomic<bool> result;
    std::function<void()> during;

private:
    std::mutex m_mutex;
    std::vector<std::wstring> received;
};

// A clock that moves only when told to. The time is held through a shared pointer, so copies of a
// Clock share one time.
struct Clock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1800000000);
    std::function<std::int64_t()> Function() const {
        // The function captures the shared pointer and not the Clock itself. It therefore sees
        // later changes, and it stays valid after the Clock is gone.
        auto value = now;
        return [value] { return value->load(); };
    }
    // Moves the time for every function already handed out: Advance(60) on a new clock makes them
    // return 1800000060.
    void Advance(std::int64_t seconds) { now->fetch_add(seconds); }
    std::int64_t Now() const { return now->load(); }
};

}  // namespace cdctest
