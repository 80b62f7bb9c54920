// Every task and store that measures from a stored past moment (or keeps an expiry without it),
// after that was written while the clock was 30 days ahead and the clock was then set right: none
// holds its work back beyond its normal interval.
#include "analytics/analyticsFrequencyFinder.h"
#include "analytics/UploadStore.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "cdc/GenericCacheStore.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "cdc/TvCDCObjectImpl.h"
#include "CloudSim.h"
#include "contextenroll/NetworkInfoStore.h"
#include "messaging/TvQELRegistrationStore.h"
#include "messaging/TvRegistrationTimeOutTask.h"
#include "policy/TvCustomPolicyStore.h"
#include "policy/TvPolicyStore.h"
#include "policydata/TvPolicyDefault.h"
#include "scheduler/TvDAUploadTask.h"
#include "scheduler/TvEnrollmentTask.h"
#include "scheduler/TvTaskScheduler.h"
#include "scheduler/TvTimeKeeper.h"

#include "service/src/analytics/AnalyticsTestSupport.h"
#include "service/src/cdc/CdcTestSupport.h"
#include "service/src/scheduler/SchedulerTestSupport.h"

#include <gtest/gtest.h>
#include <qel/BuildConfig.h>

#include <functional>
#include <limits>
#include <memory>

using namespace Torvan::TVQEL;

namespace {

constexpr std::int64_t kAhead = 30 * 86400;

// The analytics model as the upload task sees it, over the real upload queue.
class QueueModel : public schedtest::FakeAnalyticsModel {
public:
    explicit QueueModel(Analytics::analyticsFrequencyFinder& finder) : m_finder(finder) {}
    bool GetNextAppToUpload(UploadQueueEntry& entry) override { return m_finder.GetNextAppToUpload(entry); }

private:
    Analytics::analyticsFrequencyFinder& m_finder;
};

// One data folder with the analytics, policy, cache and messaging tables, and the fakes the core
// tasks reach beyond them.
struct Rig {
    analyticstest::AnalyticsEnv env;
    Analytics::AnalyticsPolicyCache cache;
    Analytics::analyticsFrequencyFinder finder{&cache};
    QueueModel model{finder};
    schedtest::FakePolicy policy;
    schedtest::FakeEnrollment enrollment;
    schedtest::FakeAnalyticsFactory factory;
    schedtest::FakeDiscovery discovery;
    std::unique_ptr<CTvTaskScheduler> scheduler;
    TvCoreTaskContext context{&policy, &enrollment, &factory, nullptr};  // the service's own clock
    std::unique_ptr<CTvScheduledTask> task;
    CTvTimeKeeper keeper;
    std::wstring appId = stringutils::NewGuidString();
    std::int64_t setBackAt = 0;
    CdcNetworkRecord sightings;
    // A cloud data cache object over the simulator, on the service's own clock.
    cloudsim::Simulator sim;
    cdctest::FakeDiscovery cdcDiscovery;
    cdctest::FakePolicy cdcPolicy;
    cdctest::FakeProperties cdcProperties;
    cdctest::FakeScheduler cdcScheduler;
    CTvCDCObjectImpl* cdc = nullptr;

    Rig() { env.Config().m_pAnalyticsModel = &model; }
    ~Rig() {
        if (cdc) {
            cdc->WaitForJobs();
            cdc->Release();
        }
        env.Config().m_pAnalyticsModel = nullptr;
    }
    CTvCDCObjectImpl& Cdc() {
        if (cdc) return *cdc;
        std::string error;
        EXPECT_TRUE(sim.Start(&error)) << error;
        env.Config().m_pTaskScheduler = &cdcScheduler;
        cdcDiscovery.AddService(Constants::KRVAppId, L"CDC_DeepSecurity", sim.HttpsUrl(L"/cdc/deepsecurity"));
        cdcDiscovery.AddService(Constants::KRVAppId, kCdcDiscoveredDeviceService, sim.HttpsUrl(L"/cdc/discovereddevice"));
        cdcDiscovery.AddService(Constants::KRVAppId, kCdcUpdateDeviceService, sim.HttpsUrl(L"/cdc/updatedevice"));
        CdcServices services;
        services.discovery = &cdcDiscovery;
        services.policy = &cdcPolicy;
        services.properties = &cdcProperties;
        cdc = new CTvCDCObjectImpl(services);
        cdc->AddRef();
        return *cdc;
    }
    std::wstring CdcData() {
        std::wstring data;
        Cdc().GetData(L"app1", L"CDC_DeepSecurity", data);
        return data;
    }
};

constexpr const wchar_t* kCdcInit =
    L"{\"AppId\":\"app1\",\"accountid\":\"acc\",\"subrefid\":\"sub\",\"ClientId\":\"client1\"}";

// How long a reader keeps its work back once the clock is set right: the first of now and
// `normal` seconds later at which it lets the work go, or the whole time the clock was ahead.
// Asking at both moments also shows that a moment taken as now stays that moment.
std::int64_t HeldFor(const std::function<bool()>& goes, std::int64_t normal) {
    for (std::int64_t after : {std::int64_t{0}, normal}) {
        TvClock::ShiftForTest(after);
        const bool went = goes();
        TvClock::ShiftForTest(0);
        if (went) return after;
    }
    return kAhead;
}

struct Reader {
    const char* what;
    std::int64_t normal;                // the longest the reader may keep its work back
    std::function<void(Rig&)> store;    // runs with the clock ahead
    std::function<bool(Rig&)> goes;     // runs with the clock set right: does the work go now?
};

// A scheduled task is due when its period, measured from the run the scheduler recorded (its own
// last-run times are already settled at the set-back), has passed.
bool TaskDue(Rig& r) {
    r.task->SetLastExecutionTime(r.setBackAt);
    const std::int64_t period = r.task->GetFrequency();
    return period >= 0 && r.setBackAt + period <= TvClock::Now();
}

CTvQELRegistrationRequest TimedRegistration(const std::wstring& appId) {
    CTvQELRegistrationRequest request;
    request.appid = appId;
    request.eventid = L"scan";
    request.libpath = L"C:\\lib\\app.dll";
    request.timeout = 600;
    return request;
}

}  // namespace

TEST(StoredTimeReaders, AClockSetBackHoldsNothingBackBeyondItsInterval) {
    const Reader readers[] = {
        {"scheduler: a task's last run, kept over a restart", 600,
         [](Rig& r) {
             CTvTaskScheduler scheduler(TvSchedulerServices{&r.policy, &r.discovery, nullptr, nullptr});
             scheduler.AddTask(kTaskTypePolicyRefresh, new schedtest::ScriptedTask(L"Refresh", 600));
         },
         [](Rig& r) {
             if (!r.scheduler) {
                 r.scheduler = std::make_unique<CTvTaskScheduler>(TvSchedulerServices{&r.policy, &r.discovery, nullptr, nullptr});
                 r.scheduler->AddTask(kTaskTypePolicyRefresh, new schedtest::ScriptedTask(L"Refresh", 600));
             }
             CTvScheduledTask* next = nullptr;
             const std::int64_t delay = r.scheduler->GetNextTaskToExecute(next);
             const bool due = next && delay == 0;
             r.scheduler->ReleaseTask(next);
             return due;
         }},
        {"analytics upload task: the pair's last upload", 360,
         [](Rig& r) {
             Analytics::EventCategorySettings settings = analyticstest::EnabledSettings();
             settings.uploadInterval = 360;
             r.env.policy.SetApp(analyticstest::kAppA, settings);
             ASSERT_TRUE(Analytics::UploadStore::StoreEvents({analyticstest::JsonEvent(analyticstest::kAppA, L"log")}));
             ASSERT_TRUE(r.finder.Load());  // stamps the new pair's upload time
             r.task = std::make_unique<CTvDAUploadTask>(r.context);
         },
         TaskDue},
        {"enrollment task: its last run and the last enrollment", 3600,
         [](Rig& r) {
             // The server's expiry is on the server's clock, which was right.
             r.enrollment.m_info.deviceid = L"device-1";
             r.enrollment.m_info.enrollstatus = L"enrolled";
             r.enrollment.m_info.ttl = std::to_wstring(TvClock::Now() - kAhead + 3600);
             r.enrollment.m_info.lastEnrollmentTime = std::to_wstring(TvClock::Now());
             r.task = std::make_unique<CTvEnrollmentTask>(r.context);
             r.task->Execute();
         },
         TaskDue},
        {"registration time-out task: a timed registration", 600,
         [](Rig& r) { ASSERT_TRUE(CTvQELRegistrationStore::Store(TimedRegistration(r.appId))); },
         [](Rig&) {
             CTvRegistrationTimeOutTask task;
             return task.GetFrequency() == 0 && task.Execute() == kTaskRemove;
         }},
        {"policy store: a policy's freshness from its retrieval", 600,
         [](Rig& r) {
             const std::wstring policy = L"{\"policy_id\":\"" + r.appId +
                                         L"\",\"policy_version\":\"1\",\"policy_general_settings\":{\"policy_expiry\":"
                                         L"\"600\"}}";
             ASSERT_TRUE(CTvPolicyStore::Store(r.appId, policy, std::to_wstring(TvClock::Now()), L"\"e\""));
         },
         [](Rig& r) {
             std::wstring policy, time;
             bool expired = false;
             return !CTvPolicyStore::GetRaw(r.appId, policy, time, expired) && expired;
         }},
        {"time keeper: a repeat of a recorded request", 5,
         [](Rig& r) { r.keeper.RecordExecution(r.appId, L"ConfigureEndpoint", L"set", {{L"k", L"v"}}); },
         [](Rig& r) { return r.keeper.ShouldAllowExecution(r.appId, L"ConfigureEndpoint", L"set", {{L"k", L"v"}}, 5); }},
        {"device upload: a device seen since the last upload", 0,
         [](Rig& r) {
             ActiveNetwork network;
             network.m_gatewayMac = L"GW1";
             network.m_routerMac = L"R";
             network.m_ssid = L"S";
             network.m_connectionType = 1;
             network.m_lastEnrollmentTime = network.m_lastSeenTime = std::to_wstring(TvClock::Now());
             ASSERT_TRUE(NetworkInfoStore::Store(network));
             CdcDeviceRecord device;
             device.macs.push_back({L"D1", L"wifi/lan"});
             ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(device));
             r.sightings.gatewayMac = L"GW1";
             r.sightings.entries.push_back({L"D1", L"wifi/lan", std::to_wstring(TvClock::Now()), L"10.0.0.1"});
             ASSERT_TRUE(TvCDCDiscoveryStore::StoreNetwork(r.sightings));
             ASSERT_TRUE(TvCDCDiscoveryStore::UpdateLastUploadTime(r.sightings, std::to_wstring(TvClock::Now())));
         },
         [](Rig& r) {
             r.sightings.entries[0].lastSeen = std::to_wstring(TvClock::Now());
             if (!TvCDCDiscoveryStore::StoreNetwork(r.sightings)) return false;
             CTvPolicySerializer defaults;
             TvPolicyDefault::FillDefaultPolicy(L"app", defaults);
             CdcUploadContext context;
             std::vector<CdcNetworkRecord> networks;
             std::vector<CdcDeviceRecord> devices;
             return TvCDCDiscoveryStore::PrepareRequest(context, networks, devices, defaults.generalSettings,
                                                        TvClock::Now()) &&
                    !devices.empty() && !devices.front().macs.empty() && devices.front().macs[0].macAddress == L"D1";
         }},
        {"cloud data cache: a service's last fetch", 31,
         [](Rig& r) {
             r.Cdc().Initialize(kCdcInit);
             r.CdcData();
             r.Cdc().WaitForJobs();
             ASSERT_NE(r.CdcData().find(L"\"status\":\"fresh\""), std::wstring::npos);
         },
         [](Rig& r) { return r.CdcData().find(L"\"status\":\"stale\"") != std::wstring::npos; }},
        {"cloud data cache: a network's device list", 61,
         [](Rig& r) {
             r.Cdc().StartDiscovery(L"app1");
             ASSERT_TRUE(TvCDCDiscoveryStore::WriteDiscoveryCache(L"nw1", L"dev1", L"{\"devices\":[]}", L"60",
                                                                  std::to_wstring(TvClock::Now())));
         },
         [](Rig& r) {
             std::wstring list;
             r.Cdc().GetDiscoveredDevices(L"app1", L"nw1", L"dev1", list);
             r.Cdc().WaitForJobs();
             return list.find(L"\"status\":\"stale\"") != std::wstring::npos;
         }},
        {"custom policy: an expiry kept without the moment it was fixed at is asked for again", 0,
         [](Rig& r) {
             const std::int64_t now = TvClock::Now();
             const std::int64_t ttl = TvClock::CappedExpiry(now + 600, now, BuildConfig::kCachedAnswerMaxLifetimeSeconds);
             ASSERT_TRUE(CTvCustomPolicyStore::Store(r.appId, L"c", L"CFG", std::to_wstring(ttl), L"{}", L""));
         },
         [](Rig& r) {
             std::wstring config, info, ttl;
             bool expired = false;
             return !CTvCustomPolicyStore::GetPolicy(r.appId, L"c", config, info, ttl, expired) && expired;
         }},
        {"generic cache: an entry's expiry from its fetch", 600,
         [](Rig& r) {
             GenericCacheEntry entry;
             entry.svcType = L"autorefresh";
             entry.svcData = L"{}";
             entry.ttl = TvClock::Now() + 600;
             entry.dataExpiryInterval = L"600";
             ASSERT_TRUE(GenericCacheStore::Save(entry, r.appId, L"svc"));
         },
         [](Rig& r) {
             // As every reader of the expiry does.
             const std::int64_t now = TvClock::Now();
             GenericCacheStore::SettleExpiry(r.appId, L"svc", now);
             GenericCacheEntry entry;
             return GenericCacheStore::Load(r.appId, L"svc", entry) && entry.ttl <= now;
         }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.what);
        Rig rig;
        TvClock::ShiftForTest(kAhead);
        reader.store(rig);
        TvClock::ShiftForTest(0);
        if (::testing::Test::HasFatalFailure()) return;
        rig.setBackAt = TvClock::Now();
        EXPECT_EQ(HeldFor([&] { return reader.goes(rig); }, reader.normal), reader.normal)
            << "it goes one normal interval after the set-back, not before and not later";
    }
}

TEST(StoredTimeReaders, TheRuleItself) {
    EXPECT_EQ(TvClock::PastMoment(100, 200), 100);
    EXPECT_EQ(TvClock::PastMoment(300, 200), 200) << "a moment later than now counts as now";
    EXPECT_EQ(TvClock::PastMoment(200, 200), 200);
    // An expiry 600 s after a base in the future runs 600 s from now; one after a past base stays.
    EXPECT_EQ(TvClock::ExpiryFrom(1000, 1600, 200), 800);
    EXPECT_EQ(TvClock::ExpiryFrom(100, 700, 200), 700);
    EXPECT_EQ(TvClock::ExpiryFrom(1000, 900, 200), 900) << "an expiry before its base is no lifetime";
    EXPECT_EQ(TvClock::ExpiryFrom(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 200), 200);
    // An expiry without its base is kept at most the longest lifetime from now; one further ahead
    // was fixed while the clock was ahead.
    EXPECT_EQ(TvClock::CappedExpiry(900, 200, 600), 800);
    EXPECT_EQ(TvClock::CappedExpiry(700, 200, 600), 700);
    EXPECT_EQ(TvClock::CappedExpiry(std::numeric_limits<std::int64_t>::max(), 200, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(TvClock::ExpiryHolds(800, 200, 600));
    EXPECT_FALSE(TvClock::ExpiryHolds(801, 200, 600));
    EXPECT_FALSE(TvClock::ExpiryHolds(200, 200, 600));
    TvClock::ShiftForTest(kAhead);
    const std::int64_t ahead = TvClock::Now();
    TvClock::ShiftForTest(0);
    EXPECT_GE(ahead - TvClock::Now(), kAhead - 2);
}
