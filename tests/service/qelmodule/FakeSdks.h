// Test doubles of the SDK objects, the task scheduler and the message service: each records what
// happens to it in a shared journal.
#pragma once

#include "base/ITvMsgService.h"
#include "base/ITvTaskScheduler.h"
#include "qelmodule/SdkFactories.h"

#include <string>
#include <vector>

namespace qeltest {

using namespace Torvan::TVQEL;
using Journal = std::vector<std::string>;

// Provides doubles that write short texts into a Journal owned by the test. The SDK fakes share a
// base that adds "deleted" and their name on destruction, and their interface calls do nothing or
// return false without an entry. The scheduler and message service fakes note their control calls
// instead. As one vector serves all of them, the order of its entries is the order of events
// across the objects. Each fake holds the journal by reference, so the journal must outlive them.
template <class I>
class Counted : public TBase<I> {
public:
    Counted(Journal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    // Overrides a virtual destructor, so deletion through the interface pointer gets here too. The
    // entry marks the end of the object itself, not the release of one pointer: a test that still
    // holds a reference delays it.
    ~Counted() override { m_journal.push_back("deleted " + m_name); }

protected:
    // Used as late as the destructor, so the vector must still exist when the last reference goes.
    Journal& m_journal;
    // The bare name, for example "cdc". Harness uses the same word in its "create" and "destroy"
    // entries, so the three can be matched.
    std::string m_name;
};

// Inherits the constructor of Counted, as the other SDK fakes do, which lets a factory template
// build any of them from a journal and a name. The methods exist to make the class complete: the
// boolean ones report failure and leave their output arguments and the error object as the caller
// passed them.
class FakeCoreSdk : public Counted<ITvCoreSdk> {
public:
    using Counted::Counted;
    bool GetAppInfo(const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool ReportClientEvent(const std::wstring&, TvSdkError&) override { return false; }
    bool GetPolicy(const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool SetEnrollmentData(const std::wstring&, const std::wstring&, TvSdkError&, bool) override { return false; }
    bool GetEnrollmentData(const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool Register(const std::wstring&, const std::wstring&, const std::wstring&, TvSdkError&) override { return false; }
    bool Unregister(const std::wstring&, const std::wstring&, TvSdkError&) override { return false; }
    bool SetParamsForApp(const std::wstring&, const std::wstring&, const std::wstring&, TvSdkError&, bool) override {
        return false;
    }
    bool GetClientId(const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool GetSecurityTokens(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                           const std::wstring&, stringutils::PairList&, TvSdkError&) override {
        return false;
    }
    bool GetTokens(const std::wstring&, stringutils::PairList&, TvSdkError&) override { return false; }
    bool EnrollSelf(ActiveNetwork) override { return false; }
    // Leaves the caller's pointer as it was, so after the false result it must not be taken for a
    // new lookup object.
    bool CreateSmartLookup(const std::wstring&, const std::wstring&, TSafePtr<ITvSmartLookup>&) override {
        return false;
    }
    bool GetPolicyItem(const std::wstring&, const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool ReportRawEvent(const std::wstring&, const std::wstring&, TvSdkError&) override { return false; }
    bool ConfigureEndpoint(const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool GetEndPoints(const std::wstring&, const std::wstring&, std::vector<std::wstring>&) override { return false; }
    bool GetCustomPolicy(const std::wstring&, std::vector<std::wstring>&, TvSdkError&) override { return false; }
    // Ignores the result of the upload, and no entry shows that it was called.
    void OnUploadComplete(std::wstring, TvUploadResult) override {}
};

// Stands for the set-up half of the core API. It is a separate object with its own name, so its
// end can be told from that of the core SDK in the journal.
class FakeCoreSetup : public Counted<ITvCoreSetUp> {
public:
    using Counted::Counted;
    bool UpdateAppState(std::wstring, bool, bool) override { return false; }
    bool UploadInstruData() override { return false; }
    bool UploadUninstallData() override { return false; }
    bool SetEnvironment(std::wstring) override { return false; }
    bool ForceContextSync(std::wstring) override { return false; }
    bool SyncClientIdFromSparrowSDK() override { return false; }
    bool BackupDB(std::wstring) override { return false; }
    bool RestoreDB(std::wstring) override { return false; }
    bool PerformDBIntegrityCheck() override { return false; }
    bool ReportCriticalError(std::wstring, std::wstring, std::int64_t) override { return false; }
};

// Many of these methods return nothing, so a caller gets no sign that the call had no effect.
class FakeCdcSdk : public Counted<ITvCdcSdk> {
public:
    using Counted::Counted;
    void Initialize(const std::wstring&) override {}
    // The output string keeps what the caller put in it. A caller that wants to detect missing
    // data must clear it first.
    void GetData(const std::wstring&, const std::wstring&, std::wstring&) override {}
    void SetData(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                 const std::wstring&) override {}
    // The callback isn't kept: the shared pointer passed in is released on return and no
    // notification will follow.
    void Subscribe(const std::wstring&, const std::wstring&, std::shared_ptr<ITvCdcCallback>) override {}
    void Unsubscribe(const std::wstring&, const std::wstring&) override {}
    void ResetTTLForService(const std::wstring&, const std::wstring&) override {}
    void StartDiscovery(const std::wstring&) override {}
    void GetDiscoveredDevices(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring&) override {}
    bool StopDiscovery(const std::wstring&) override { return false; }
    bool HasDiscoveryApps() override { return false; }
    void RefreshDiscovery(std::int32_t) override {}
    bool UpdateDevice(const CdcDeviceRecord&) override { return false; }
    bool UpdateNetworkAndDevice(const CdcNetworkRecord&, const CdcDeviceRecord&) override { return false; }
    bool RemoveDevice(const CdcDeviceRecord&) override { return false; }
    bool ReplaceLocalDevice(const CdcDeviceRecord&) override { return false; }
};

// Initialize reports failure, yet the module tests still get this object from GetCacheSdk, so the
// getter goes by the result of the factory and not by this call.
class FakeCacheSdk : public Counted<ITvCacheSdk> {
public:
    using Counted::Counted;
    bool Initialize(const std::wstring&, const std::wstring&, const std::wstring&, TvSdkError&) override {
        return false;
    }
    bool GetData(const std::wstring&, const std::wstring&, std::wstring&, TvSdkError&) override { return false; }
    bool SetCacheParams(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                        TvSdkError&) override {
        return false;
    }
    bool SetDataForLocalService(const std::wstring&, const std::wstring&, const std::wstring&, TvSdkError&) override {
        return false;
    }
    bool DeleteLocalService(const std::wstring&, const std::wstring&, TvSdkError&) override { return false; }
    bool GetCacheParams(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring&,
                        TvSdkError&) override {
        return false;
    }
};

// Needs no message service of its own. The test factory for this fake publishes one in the
// configuration separately.
class FakeMsgSdk : public Counted<ITvMsgSdk> {
public:
    using Counted::Counted;
    bool Register(const std::wstring&, TvSdkError&) override { return false; }
    bool Unregister(const std::wstring&, TvSdkError&) override { return false; }
    bool SendEvent(const std::wstring&, TvSdkError&) override { return false; }
    bool UpdateEvent(const std::wstring&, int, TvSdkError&) override { return false; }
    // False with the list untouched, the answer of a messaging type that doesn't support the pull.
    bool GetPendingCommands(std::vector<std::wstring>&) override { return false; }
};

// Not derived from Counted or TBase, so it has no reference count and leaves no "deleted" entry.
// The test owns it and the configuration just points to it. Start, Stop and Pause are noted, the
// other calls pass silently.
class FakeScheduler : public ITvTaskScheduler {
public:
    explicit FakeScheduler(Journal& journal) : m_journal(journal) {}
    int RemoveTask(int, const std::wstring&) override { return 0; }
    void AddTask(int, CTvScheduledTask*) override {}
    bool HasTask(int) override { return false; }
    void RunTasksOfTypeNow(int) override {}
    // Stays 0 whatever was added, in line with HasTask.
    std::size_t GetTaskCount() override { return 0; }
    void Start() override { m_journal.push_back("scheduler start"); }
    void Stop() override { m_journal.push_back("scheduler stop"); }
    void Wakeup() override {}
    // The length is part of the entry: Pause(5) gives "scheduler pause 5", so a wrong duration
    // fails a comparison.
    void Pause(int seconds) override { m_journal.push_back("scheduler pause " + std::to_string(seconds)); }
    void ResetLEForTask(int) override {}

private:
    Journal& m_journal;
};

// Reference counted through TBase, unlike the scheduler. An instance that wasn't made with new
// needs an extra reference held by its owner, or the last release would try to delete it.
class FakeMsgService : public TBase<ITvMsgService> {
public:
    explicit FakeMsgService(Journal& journal) : m_journal(journal) {}
    // Reports success, so a caller that checks the result goes on with its start sequence.
    bool Start() override {
        m_journal.push_back("messages start");
        return true;
    }
    void Stop() override { m_journal.push_back("messages stop"); }
    // The value is written as a number: disabling gives "messages enabled 0", which the Deinit
    // test expects before "messages stop".
    void SetEnabled(int enabled) override { m_journal.push_back("messages enabled " + std::to_string(enabled)); }
    void Restart() override {}
    void Refresh() override {}

private:
    // Refers to the same vector as the scheduler, which is how the order between stopping the two
    // becomes visible.
    Journal& m_journal;
};

}  // namespace qeltest
