// Stand-ins the core SDK tests wire in: device data, OS factory, property and registry stores,
// the analytics model, telemetry, policy and context enrollment, each recording what it was asked.
#pragma once

#include "base/ITvAnalyticsModel.h"
#include "base/ITvContextDataProvider.h"
#include "base/ITvOSFactory.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/ITvTelemetrySdk.h"
#include "base/ModuleConfig.h"
#include "coresdk/CoreSdkServices.h"
#include "storage/TvDbRowCache.h"
#include "service/src/scheduler/SchedulerTestSupport.h"
#include "service/src/storage/StorageTestSupport.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace coretest {

using namespace Torvan::TVQEL;

// Context data comes from a map that a test may edit or break with `fail`. Both ids are present
// from the start, so an unchanged world gives Init a hardware id and a software id to publish.
class FakeProvider : public ITvContextDataProvider {
public:
    bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& out) override {
        // The check comes before `out` is touched, so a failed call leaves the caller's map as it
        // was.
        if (fail)
            return false;
        for (const auto& name : names)
            if (items.count(name))
                out[name] = items[name];
        // Names without an entry are skipped and do not fail the call: asking for hw_id and an
        // unknown name returns true with hw_id alone. The test is on the whole of `out`, so
        // entries the caller had put there beforehand count as well.
        return !out.empty();
    }
    int SetNetworkId(std::wstring) override { return 0; }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }
    std::map<std::wstring, std::wstring> items{{L"hw_id", L"HW-1"}, {L"sw_id", L"SW-1"}};
    bool fail = false;
};

// Configuration checking refuses a null factory, so a world needs an object to point at even
// though this one hands out no networking callback.
class FakeOSFactory : public ITvOSFactory {
public:
    bool CreateNetworkingCallback(TSafePtr<ITvQELNetworkingCallbackV2>&) override { return false; }
};

class FakeProperties : public ITvPropertyStore {
public:
    bool Get(const std::wstring& name, std::wstring& value) override {
        // The lock covers calls made through the interface. Tests read and seed `values` directly,
        // without taking it.
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = values.find(name);
        if (it == values.end())
            return false;
        value = it->second;
        return true;
    }
    bool Set(const std::wstring& name, const std::wstring& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty name is refused and nothing is stored; a name already present has its value
        // replaced.
        if (name.empty())
            return false;
        values[name] = value;
        return true;
    }
    std::mutex mutex;
    std::map<std::wstring, std::wstring> values;
};

// Plays both roles, the owner of the model and the model itself. Lifecycle calls go to `journal`
// in the order they arrive and event reports go to `reported`, so a test can compare the whole
// lifecycle sequence without events mixed into it.
class FakeAnalytics : public ITvCoreAnalytics, public ITvAnalyticsModel {
public:
    ITvAnalyticsModel* Model() override { return this; }
    bool Init() override {
        // Noted before the result is returned, so an Init told to fail still leaves its entry.
        journal.push_back(L"init");
        return initResult;
    }
    void Deinit() override { journal.push_back(L"deinit"); }
    void OnPolicyRefresh(const std::wstring& appId) override { journal.push_back(L"refresh " + appId); }
    void OnUploadComplete(const std::wstring& tokenId, const TvUploadResult& result) override {
        journal.push_back(L"upload " + tokenId + (result.success ? L" ok" : L" failed"));
    }
    bool Report(EventRecord event) override {
        // The id is kept as the parsed record returns it, which need not be spelled as in the
        // client's JSON. It is noted even when `reportResult` makes the call fail.
        reported.push_back(event.GetApplicationId());
        return reportResult;
    }
    bool GetNextAppToUpload(UploadQueueEntry&) override { return false; }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>&) override { return false; }
    bool Upload(const UploadQueueEntry&, CTvErrorInfo&) override { return false; }
    bool HasPendingApps(std::vector<std::wstring>) override { return false; }
    bool Reserved() override { return false; }

    std::vector<std::wstring> journal;
    std::vector<std::wstring> reported;
    bool initResult = true;
    bool reportResult = true;
};

// A telemetry SDK that counts its starts and stops and keeps the packets posted to it.
class CountingTelemetry : public TBase<ITvTelemetrySdk> {
public:
    bool Start() override {
        // Counts attempts: a start refused through `startResult` is included.
        ++starts;
        return startResult;
    }
    bool Stop() override {
        ++stops;
        return true;
    }
    bool PostEvent(Telemetry::SessionPacket packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(std::move(packet));
        return true;
    }
    bool Upload() override {
        ++uploads;
        return uploadResult;
    }
    std::vector<Telemetry::SessionPacket> Packets() {
        // The copy is made under the lock, so a caller can walk through the result while further
        // packets are being posted.
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }

    int starts = 0, stops = 0, uploads = 0;
    bool startResult = true, uploadResult = true;
    std::mutex mutex;
    std::vector<Telemetry::SessionPacket> packets;
};

class FakePolicy : public ITvCorePolicy {
public:
    bool GetRawPolicy(const std::wstring& appId, std::wstring& out, bool force, const TvComponent*,
                      CTvErrorInfo& error) override {
        // Each read is noted with its mode before the outcome is decided, for example "app forced"
        // or "app cached". Tests use this to tell a server read from an ordinary one.
        reads.push_back(appId + (force ? L" forced" : L" cached"));
        if (!available) {
            error.description = L"no policy";
            return false;
        }
        out = policy;
        return true;
    }
    TvParamsResult SetPolicyParams(const std::wstring& appId, const std::wstring&, bool, bool& mustReadServer,
                                   const TvComponent*, CTvErrorInfo& error) override {
        params.push_back(appId);
        // Written on each call, so setting `askServerRead` is what makes the core remember the
        // application for a forced read.
        mustReadServer = askServerRead;
        // The text is set for every result, Stored included. A caller must therefore go by the
        // returned value and not by whether a description is present.
        error.description = L"params refused";
        return paramsResult;
    }
    bool GetRawCustomPolicy(const std::wstring&, const std::wstring&, std::wstring& out, std::wstring& info,
                            const TvComponent*, CTvErrorInfo&) override {
        // Both texts are filled before availability is considered, which lets a test check that
        // the core passes them on even when the call fails.
        out = L"{\"custom\":1}";
        info = L"info";
        return available;
    }
    TvParamsResult SetCustomPolicyParams(const std::wstring&, const std::wstring&, bool, const TvComponent*) override {
        return paramsResult;
    }
    std::wstring policy = L"{\"Settings\":{\"Interval\":30,\"Name\":\"x\"}}";
    bool available = true;
    bool askServerRead = false;
    TvParamsResult paramsResult = TvParamsResult::Stored;
    std::vector<std::wstring> reads;
    std::vector<std::wstring> params;
};

// `accept` decides most answers here, but UpdateAppStatus succeeds regardless of it.
// GetEnrollmentData and UpdateNetwork leave no journal entry, so the last entry can still belong
// to an earlier call.
class FakeContextEnrollment : public ITvCoreContextEnrollment {
public:
    void UpdatePartner(const std::wstring& appId) override { journal.push_back(L"partner " + appId); }
    bool UpdateAppStatus(const std::wstring& appId, const std::wstring& state) override {
        journal.push_back(L"status " + appId + L" " + state);
        return true;
    }
    bool UpdateEnrollmentParams(const std::wstring& appId, const std::wstring&, bool replace) override {
        journal.push_back(L"params " + appId + (replace ? L" replace" : L" merge"));
        return accept;
    }
    bool GetEnrollmentData(const std::wstring&, std::wstring& data) override {
        data = L"{\"k\":\"v\"}";
        return accept;
    }
    bool UpdateNetwork(const ActiveNetwork&) override { return accept; }
    bool ForceSync(CTvErrorInfo&, const std::wstring& trigger) override {
        journal.push_back(L"sync " + trigger);
        return accept;
    }
    std::vector<std::wstring> journal;
    bool accept = true;
};

// Answers every service with one local URL that nothing listens on.
class FakeUrlLookup : public ITvServiceUrlLookup {
public:
    bool GetServersForService(const std::wstring&, bool, bool, const TvComponent*, const std::wstring&,
                              std::vector<std::wstring>& urls, std::wstring*) override {
        // Assignment replaces what the caller's list held before.
        urls = {L"https://127.0.0.1:9/"};
        return true;
    }
};

// A data folder, a configuration that passes ValidateConfig, and the services with fakes.
struct CoreWorld {
    CoreWorld() {
        // The holder is shared by the whole process, so a configuration published by an earlier
        // test has to go before this world sets up its own.
        ModuleConfigHolder::Instance().Clear();
        // The device row is cached for the process; each world starts without one.
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        config.m_dataFolder = folder.Path();
        config.m_pFactory = &osFactory;
        config.m_pContextDataProvider = &provider;
        config.m_routingProcedure = [](QELEvent::Packet, QELEvent::Context) { return true; };
        config.m_pPropertyStore = &properties;
        config.m_pServiceUrlLookup = &urlLookup;
        // The core receives a unique_ptr and will delete what it gets, while the fake is a member
        // of this world. A small forwarding object is therefore made per call, and the fake with
        // its journal survives several Init and Deinit cycles.
        services.createAnalytics = [this]() -> std::unique_ptr<ITvCoreAnalytics> {
            auto model = std::make_unique<ForwardingAnalytics>(analytics);
            return model;
        };
        services.createTelemetry = [this](ITvEventDispatcher*) { return TSafePtr<ITvTelemetrySdk>(&telemetry); };
        services.policy = &policy;
        services.contextEnrollment = &context;
        // Tests move this clock by hand with Advance, so waiting periods are covered without
        // sleeping.
        services.clock = &clock;
        // This reference is not given back. The smart pointers made by `createTelemetry` add and
        // release their own, and the count must not reach zero for an object that was not
        // allocated by itself.
        telemetry.AddRef();  // lives here
    }
    // Runs before the members are destroyed. After Init the holder refers to `config` in this
    // object, so it must be cleared while that is still alive.
    ~CoreWorld() {
        CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
        ModuleConfigHolder::Instance().Clear();
    }

    // Hands the world's one fake model to each core object that asks for one.
    class ForwardingAnalytics : public ITvCoreAnalytics {
    public:
        explicit ForwardingAnalytics(FakeAnalytics& target) : m_target(target) {}
        ITvAnalyticsModel* Model() override { return &m_target; }
        bool Init() override { return m_target.Init(); }
        void Deinit() override { m_target.Deinit(); }
        void OnPolicyRefresh(const std::wstring& appId) override { m_target.OnPolicyRefresh(appId); }
        void OnUploadComplete(const std::wstring& tokenId, const TvUploadResult& result) override {
            m_target.OnUploadComplete(tokenId, result);
        }

    private:
        // A plain reference: the world must outlive each core object created from its services.
        FakeAnalytics& m_target;
    };

    // Declaration order matters. The folder is built first and destroyed last, and `services`,
    // whose callbacks capture this world, is destroyed before the fakes they use.
    storagetest::TempFolder folder{L"coresdk"};
    FakeOSFactory osFactory;
    FakeProvider provider;
    FakeProperties properties;
    FakeUrlLookup urlLookup;
    FakeAnalytics analytics;
    CountingTelemetry telemetry;
    FakePolicy policy;
    FakeContextEnrollment context;
    schedtest::ManualClock clock;
    ModuleConfig config;
    CoreSdkServices services;
};

}  // namespace coretest
