// Covers the core API object: Init's checks, what it publishes and registers, the hardware and
// software ids, two Init/Deinit cycles, and each request's error codes and messages.
#include "coresdk/coreSdk.h"

#include "base/ITvTelemetrySdk.h"
#include "discovery/TvServiceDiscoveryStore.h"
#include "scheduler/TvEnrollmentDataUploadTask.h"
#include "service/coresdk/CoreSdkTestSupport.h"
#include "storage/DbSchema.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

namespace coretest {
using qeltest::LogCapture;
namespace {

const std::wstring kApp = L"a1b2c3d4-0000-4000-8000-000000000001";
// An id of 65 characters, which the request tables below expect to be refused in the same way as
// an empty one.
const std::wstring kLongApp(65, L'a');

std::string Narrow(const std::wstring& text) { return stringutils::ToUtf8(text); }

// The core is not created in SetUp, because many tests first change the configuration or a fake
// and then call Start, and some need an object that was never initialised.
class CoreSdkTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Some tests have already called Deinit themselves, and some never called Init, so Deinit
        // has to tolerate both. It runs before `world` is destroyed because the configuration and
        // the fakes live there.
        if (core)
            core->Deinit();
        core.Reset();
    }

    // The assertion leaves this helper only, so a test continues past a failed Start; look at the
    // first reported failure when later ones follow.
    void Start() {
        core = new coreSdk(world.services);
        ASSERT_TRUE(core->Init(world.config));
    }

    CoreWorld world;
    TSafePtr<coreSdk> core;
};

// ---- construction, Init and Deinit ----

TEST_F(CoreSdkTest, EveryRequestFailsWithCode10BeforeInitAndAfterDeinit) {
    core = new coreSdk(world.services);
    // Each entry supplies its own output variable, so one loop can treat requests with different
    // signatures alike. The list is kept by hand: a new request that takes a TvSdkError has to be
    // added here to be covered.
    const std::vector<std::pair<std::string, std::function<bool(coreSdk&, TvSdkError&)>>> calls = {
        {"GetAppInfo", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetAppInfo(L"{}", o, e); }},
        {"ReportClientEvent", [](coreSdk& c, TvSdkError& e) { return c.ReportClientEvent(L"{}", e); }},
        {"GetPolicy", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetPolicy(kApp, o, e); }},
        {"SetEnrollmentData", [](coreSdk& c, TvSdkError& e) { return c.SetEnrollmentData(kApp, L"{}", e, false); }},
        {"GetEnrollmentData", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetEnrollmentData(kApp, o, e); }},
        {"Register", [](coreSdk& c, TvSdkError& e) { return c.Register(kApp, L"{}", L"", e); }},
        {"Unregister", [](coreSdk& c, TvSdkError& e) { return c.Unregister(kApp, L"{}", e); }},
        {"SetParamsForApp", [](coreSdk& c, TvSdkError& e) { return c.SetParamsForApp(kApp, L"QEL_Policy", L"{}", e, false); }},
        {"GetClientId", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetClientId(kApp, o, e); }},
        {"GetSecurityTokens",
         [](coreSdk& c, TvSdkError& e) { stringutils::PairList o; return c.GetSecurityTokens(L"GET", L"", L"k", L"s", L"1", o, e); }},
        {"GetTokens", [](coreSdk& c, TvSdkError& e) { stringutils::PairList o; return c.GetTokens(L"{}", o, e); }},
        {"GetPolicyItem", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetPolicyItem(kApp, L"a", o, e); }},
        {"ReportRawEvent", [](coreSdk& c, TvSdkError& e) { return c.ReportRawEvent(L"{}", L"raw", e); }},
        {"ConfigureEndpoint", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.ConfigureEndpoint(L"{}", o, e); }},
        {"GetCustomPolicy", [](coreSdk& c, TvSdkError& e) { std::vector<std::wstring> o; return c.GetCustomPolicy(L"{}", o, e); }},
    };
    // Round 0 meets an object that was never initialised and round 1 one that has been through
    // Init and Deinit. Both must give the same answer, so Deinit has to bring back the refusing
    // state.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name + (round ? " after Deinit" : " before Init"));
            TvSdkError error;
            EXPECT_FALSE(call(*core, error));
            EXPECT_EQ(error.code, 10);
            EXPECT_EQ(error.message, L"Core SDK is not initialized");
            // The code is added to a fixed base: 0x80040300 + 10 gives 0x8004030A.
            EXPECT_EQ(error.ToHResult(), 0x8004030Au);
        }
        // These three calls take no error record, so the return value, and for the lookup an
        // output that stays empty, is what a caller can see.
        std::vector<std::wstring> urls;
        EXPECT_FALSE(core->GetEndPoints(kApp, L"QEL_Policy", urls));
        EXPECT_FALSE(core->EnrollSelf(ActiveNetwork{}));
        TSafePtr<ITvSmartLookup> lookup;
        EXPECT_FALSE(core->CreateSmartLookup(L"{}", L"json", lookup));
        EXPECT_FALSE(lookup);
        // The single cycle between the rounds; after round 1 the object is left de-initialised.
        if (round == 0) {
            ASSERT_TRUE(core->Init(world.config));
            core->Deinit();
        }
    }
}

TEST_F(CoreSdkTest, InitNamesTheFirstMissingConfigurationPart) {
    struct Case {
        bool factory, router, provider;
        const char* log;
    };
    // The rows follow the order of the checks. In the first row all three parts are missing, yet
    // the factory is the one expected in the log, and each later row supplies one more part.
    const Case cases[] = {
        {false, false, false, "OS m_pFactory is null."},
        {true, false, false, "event router proc is null."},
        {true, true, false, "context data provider is null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        LogCapture log;
        // A copy, so the parts removed for one row are back for the next and the world's own
        // configuration stays complete.
        ModuleConfig config = world.config;
        if (!c.factory)
            config.m_pFactory = nullptr;
        if (!c.router)
            config.m_routingProcedure = nullptr;
        if (!c.provider)
            config.m_pContextDataProvider = nullptr;
        TSafePtr<ITvCoreSdk> sdk;
        EXPECT_FALSE(CreateCoreSdk(config, sdk, world.services));
        EXPECT_FALSE(sdk);
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_EQ(world.telemetry.starts, 0) << "nothing is started for an invalid configuration";
    }
    // The check accepts a pointer and must answer false for null instead of reading through it.
    EXPECT_FALSE(coreSdk::ValidateConfig(nullptr));
}

TEST_F(CoreSdkTest, InitPublishesWhatItOwnsAndKeepsStoredProperties) {
    // Planted before Init to show that a setup time already in the store is kept; it is compared
    // again after the start.
    world.properties.values[L"dbsetup_time"] = L"12345";
    Start();
    // Init writes into the caller's configuration instead of a private copy, so the addresses can
    // be compared directly.
    EXPECT_EQ(world.config.m_pTaskScheduler, &core->Scheduler());
    EXPECT_EQ(world.config.m_pEventDispatcher, &core->Dispatcher());
    EXPECT_EQ(world.config.m_pTelemetrySdk, &world.telemetry);
    // The fake has two base classes, so its address seen as a model may differ from the address of
    // the whole object. The cast selects the right one, which is also what the forwarding wrapper
    // returns.
    EXPECT_EQ(world.config.m_pAnalyticsModel, static_cast<ITvAnalyticsModel*>(&world.analytics));
    EXPECT_EQ(&ModuleConfigHolder::Instance().Get(), &world.config);
    EXPECT_EQ(world.config.m_hardwareId, L"HW-1");
    EXPECT_EQ(world.config.m_softwareId, L"SW-1");
    // The store had no software id, so the one from the provider must have been written to it
    // during Init.
    EXPECT_EQ(world.properties.values[L"sw_id"], L"SW-1");
    EXPECT_EQ(world.properties.values[L"dbsetup_time"], L"12345");
    // All six tasks are registered by the time Init returns, and Deinit must remove every one.
    // Adding a task to the core means changing this number, here and in the cycle test below.
    EXPECT_EQ(core->Scheduler().GetTaskCount(), 6u);
    EXPECT_EQ(world.telemetry.starts, 1);
    EXPECT_EQ(world.analytics.journal, (std::vector<std::wstring>{L"init"}));

    core->Deinit();
    // The core object still exists at this point, so its scheduler can be asked for its count even
    // though the configuration no longer points to it.
    EXPECT_EQ(world.config.m_pTaskScheduler, nullptr) << "nothing points into a de-initialised object";
    EXPECT_EQ(world.config.m_pEventDispatcher, nullptr);
    EXPECT_EQ(world.config.m_pAnalyticsModel, nullptr);
    EXPECT_EQ(core->Scheduler().GetTaskCount(), 0u);
    EXPECT_EQ(world.telemetry.stops, 1);
}

TEST_F(CoreSdkTest, TwoInitDeinitCyclesRegisterTheTasksAgainWithOneEnrollmentUploadTask) {
    core = new coreSdk(world.services);
    const TvCoreTaskContext context{nullptr, world.services.enrollmentAccess, nullptr, &world.clock};
    // Taken before the first Init. The address is compared after each cycle, so the task must be
    // one lasting instance that is registered and removed, not created anew by each Init.
    CTvEnrollmentDataUploadTask* instance = CTvEnrollmentDataUploadTask::GetInstance(context);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(core->Init(world.config));
        // Opened after the first Init of the cycle, so the message must come from the repeated
        // one.
        LogCapture log;
        EXPECT_TRUE(core->Init(world.config)) << "a second Init without Deinit changes nothing";
        EXPECT_TRUE(log.Contains("already initialized"));
        EXPECT_EQ(core->Scheduler().GetTaskCount(), 6u);
        EXPECT_TRUE(core->Scheduler().HasTask(kTaskTypeEnrollmentDataUpload));
        core->Deinit();
        EXPECT_EQ(core->Scheduler().GetTaskCount(), 0u);
        EXPECT_EQ(CTvEnrollmentDataUploadTask::GetInstance(context), instance);
    }
    // Init is called four times in total but telemetry starts only twice: the repeated call inside
    // each cycle must return before it starts or registers anything.
    EXPECT_EQ(world.telemetry.starts, 2);
    EXPECT_EQ(world.telemetry.stops, 2);
    EXPECT_EQ(world.analytics.journal, (std::vector<std::wstring>{L"init", L"deinit", L"init", L"deinit"}));
}

TEST_F(CoreSdkTest, FailedInitStopsWhatItStarted) {
    // The analytics model refuses after telemetry has started, so Init has something to undo. One
    // start and one stop show that it was undone, and the caller's pointer stays empty.
    world.analytics.initResult = false;
    TSafePtr<ITvCoreSdk> sdk;
    EXPECT_FALSE(CreateCoreSdk(world.config, sdk, world.services));
    EXPECT_FALSE(sdk);
    EXPECT_EQ(world.telemetry.starts, 1);
    EXPECT_EQ(world.telemetry.stops, 1);
    EXPECT_EQ(world.config.m_pTaskScheduler, nullptr);

    // The opposite case: analytics would accept, but a telemetry SDK that does not start is enough
    // to fail creation.
    world.analytics.initResult = true;
    world.telemetry.startResult = false;
    EXPECT_FALSE(CreateCoreSdk(world.config, sdk, world.services));
}

TEST_F(CoreSdkTest, HardwareAndSoftwareIdsFromTheProviderOrTheStore) {
    struct Case {
        const char* name;
        std::wstring providerHw;
        bool databaseFile;
        std::wstring expectedHw, expectedSw;
    };
    // Two conditions decide the hardware id: whether the provider returned a real one, and whether
    // a database file exists. In the last row the store does hold ids, but without the file they
    // are not used, so the provider's HW fallback and SW-1 remain.
    const Case cases[] = {
        {"provider id is stored back", L"HW-REAL", true, L"HW-REAL", L"SW-STORED"},
        {"fallback id with a database reads the stored one", L"hw_fallback", true, L"HW-STORED", L"SW-STORED"},
        {"fallback id without a database stays", L"hw_fallback", false, L"hw_fallback", L"SW-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its constructor clears the process-wide holder and device row, and its destructor does
        // so again. That is harmless here because the fixture's own core has not been started.
        CoreWorld local;
        local.provider.items[L"hw_id"] = c.providerHw;
        local.properties.values = {{L"hw_id", L"HW-STORED"}, {L"sw_id", L"SW-STORED"}};
        // As the service fills it: the single file of earlier versions, which is never there.
        local.config.m_databasePath = local.folder.File(L"qel.db");
        // Opening the stream creates an empty file, which is enough because what counts is that it
        // exists. The name is taken from the table's lookup, so the test follows the table if it
        // moves to another file.
        if (c.databaseFile)
            std::ofstream(std::filesystem::path(local.folder.File(GetDatabaseForTable(L"tb_cdcproperties"))));
        TSafePtr<coreSdk> object(new coreSdk(local.services));
        // Called directly without Init, so the ids are the only thing under test.
        EXPECT_TRUE(object->FillHardwareAndSoftwareID(&local.config));
        EXPECT_EQ(local.config.m_hardwareId, c.expectedHw);
        EXPECT_EQ(local.config.m_softwareId, c.expectedSw);
        // A real id from the provider replaces the stored HW-STORED; the software id goes the
        // other way and is taken from the store.
        if (c.providerHw == L"HW-REAL") {
            EXPECT_EQ(local.properties.values[L"hw_id"], L"HW-REAL");
        }
    }
    LogCapture log;
    // With the provider failing there is no id to start from, so the call reports false and logs
    // why.
    world.provider.fail = true;
    TSafePtr<coreSdk> object(new coreSdk(world.services));
    EXPECT_FALSE(object->FillHardwareAndSoftwareID(&world.config));
    EXPECT_TRUE(log.Contains("context data get hardware softwareid failed in ft cache"));
    EXPECT_FALSE(object->FillHardwareAndSoftwareID(nullptr));
}

TEST_F(CoreSdkTest, QelStoreGetsNoClientIdWhileNoneIsCached) {
    storagetest::FakeStore store;
    // Set before Start, because the lookup and both log messages belong to Init. The capture is
    // opened ahead of it for the same reason.
    world.config.m_pStore = &store;
    LogCapture log;
    Start();
    EXPECT_TRUE(log.Contains("clientid empty in qel store.So get it from cache"));
    EXPECT_TRUE(log.Contains("clientid is empty in qel store"));
    // Not even an empty value may be written: the key must be absent.
    EXPECT_EQ(store.m_values.count(L"clid"), 0u);
}

// ---- request error tables ----

struct ErrorCase {
    const char* name;
    std::function<bool(coreSdk&, TvSdkError&)> call;
    std::int64_t code;
    std::wstring message;
};

// Only for calls that must fail. Each case starts with a new error record, so a code left by one
// request cannot satisfy the next, and messages are compared in full.
void RunCases(coreSdk& core, const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        TvSdkError error;
        EXPECT_FALSE(c.call(core, error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST_F(CoreSdkTest, IdentityAndEnrollmentDataErrors) {
    Start();
    // The returned callable holds its own copy of the JSON, so it can outlive the argument. The
    // output text is dropped, as these cases look at the error alone.
    const auto appInfo = [](std::wstring json) {
        return [json](coreSdk& c, TvSdkError& e) {
            std::wstring out;
            return c.GetAppInfo(json, out, e);
        };
    };
    const std::wstring load = L"Failed to load app info passed to GetAppInfo()";
    // Loading and checking the fields come before the operation is judged: a missing "op" is a
    // load failure with code 2, while a readable but unsupported one gives 5. The "op add" row
    // also shows that key names match in any letter case.
    RunCases(*core, {
        {"not json", appInfo(L"not json"), 2, load},
        {"array root", appInfo(L"[1]"), 2, load},
        {"empty app id", appInfo(L"{\"op\":\"get\",\"application_id\":\"\"}"), 2, load},
        {"65 characters", appInfo(L"{\"op\":\"get\",\"application_id\":\"" + kLongApp + L"\"}"), 2, load},
        {"empty routing value",
         appInfo(L"{\"op\":\"get\",\"application_id\":\"" + kApp + L"\",\"routing_params\":{\"k\":\" \"}}"), 2, load},
        {"no op", appInfo(L"{\"application_id\":\"" + kApp + L"\"}"), 2, load},
        {"op add", appInfo(L"{\"OP\":\"add\",\"Application_Id\":\"" + kApp + L"\"}"), 5,
         L"Invalid operation add passed to GetAppInfo()"},
        {"client id of an empty app",
         [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetClientId(L"", o, e); }, 1, L"Invalid App Id"},
        {"client id of a long app",
         [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetClientId(kLongApp, o, e); }, 1,
         L"Invalid App Id"},
        {"set data of an empty app", [](coreSdk& c, TvSdkError& e) { return c.SetEnrollmentData(L"", L"{}", e, true); },
         1, L"Invalid Application Id"},
        {"get data of a long app",
         [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetEnrollmentData(kLongApp, o, e); }, 1,
         L"Invalid Application Id"},
    });

    // The ids are valid from here on, so the refusal comes from the context model: 18 for setting
    // and 19 for reading. The id checks above were made while the model was accepting and still
    // gave 1.
    world.context.accept = false;
    RunCases(*core, {
        {"data refused", [](coreSdk& c, TvSdkError& e) { return c.SetEnrollmentData(kApp, L"x", e, true); }, 18,
         L"SetEnrollmentData failed in json load)"},
        {"data unreadable",
         [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetEnrollmentData(kApp, o, e); }, 19,
         L"GetEnrollmentData from db failed )"},
    });
    world.context.accept = true;
    // One record is shared by both successful calls, so a code or text written by either would
    // show up below.
    TvSdkError error;
    EXPECT_TRUE(core->SetEnrollmentData(kApp, L"{\"a\":\"b\"}", error, true));
    std::wstring data;
    EXPECT_TRUE(core->GetEnrollmentData(kApp, data, error));
    EXPECT_EQ(data, L"{\"k\":\"v\"}");
    EXPECT_EQ(error.code, 0) << "success leaves the record untouched";
    EXPECT_TRUE(error.message.empty());
    // The `true` passed as the last argument arrives as a replacement, not a merge. The read after
    // it adds no journal entry, so this one is still the last.
    EXPECT_EQ(world.context.journal.back(), L"params " + kApp + L" replace");
}

TEST_F(CoreSdkTest, GetEnrollmentDataLogsTheCallBeforeRefusingTheId) {
    Start();
    LogCapture log;
    TvSdkError error;
    std::wstring data;
    // The call is logged ahead of the id check, so a refused request can be found in the log by
    // its id.
    EXPECT_FALSE(core->GetEnrollmentData(kLongApp, data, error));
    EXPECT_TRUE(log.Contains("GetEnrollmentData called for appid= " + Narrow(kLongApp)));
}

TEST_F(CoreSdkTest, DeviceIdCallbackIsStoredBeforeDiscovery) {
    Start();
    TvSdkError error;
    std::wstring out;
    // Discovery has nothing to answer from here, so the request fails after the callback is stored.
    core->GetAppInfo(L"{\"op\":\" GET \",\"application_id\":\"" + kApp +
                         L"\",\"device_id_callback\":\"C:\\\\apps\\\\cb.dll\"}",
                     out, error);
    std::vector<DeviceCallbackStore::Registration> registrations;
    ASSERT_TRUE(DeviceCallbackStore::GetAll(registrations));
    // Four backslashes in the source are two in the JSON and one in the parsed path, which is why
    // the stored text is compared with C:\apps\cb.dll.
    EXPECT_EQ(registrations.front(), (DeviceCallbackStore::Registration{kApp, L"C:\\apps\\cb.dll"}));
    // An operation that was not recognised would give code 5. Getting 4 or 8 shows that " GET "
    // was trimmed and matched without regard to case, and that the request went on to a later
    // stage.
    EXPECT_TRUE(error.code == 4 || error.code == 8) << error.code << " (\" GET \" is the get operation)";
    EXPECT_FALSE(error.message.empty());
}

TEST_F(CoreSdkTest, ClientIdFromTheStoredIdentity) {
    Start();
    struct Case {
        const char* status;
        bool offlineWarning;
    };
    // Both identities are returned successfully. The offline one differs in a single respect: its
    // session carries a warning event.
    for (const Case& c : {Case{"enrolled", false}, Case{"offline", true}}) {
        SCOPED_TRACE(c.status);
        DeviceInfo row;
        row.deviceid = L"client-7";
        row.tempid = L"nonce-7";
        row.ttl = L"9999999999";
        row.lastEnrollmentTime = std::to_wstring(static_cast<long long>(std::time(nullptr)));
        row.enrollstatus = stringutils::FromUtf8(c.status);
        ASSERT_TRUE(row.Save());
        // Emptied for each status, so that packets and journal entries from the first pass are not
        // counted in the second.
        world.telemetry.packets.clear();
        world.context.journal.clear();
        TvSdkError error;
        std::wstring clientId;
        LogCapture log;
        ASSERT_TRUE(core->GetClientId(kApp, clientId, error)) << Narrow(error.message);
        EXPECT_EQ(clientId, L"client-7");
        // The answer reaches the log as a prefix and a length only.
        EXPECT_TRUE(log.Contains("GetClientID response is: clie...(8)")) << log.Text();
        EXPECT_FALSE(log.Contains("client-7"));
        // The application is marked with state 1 for the offline id as well.
        EXPECT_EQ(world.context.journal, (std::vector<std::wstring>{L"status " + kApp + L" 1"}));
        // The offline id's registration attempt has sessions of its own.
        std::vector<Telemetry::SessionPacket> ours;
        for (const auto& packet : world.telemetry.Packets())
            if (packet.functionCall.name == L"Torvan::TVQEL::coreSdk::GetClientId")
                ours.push_back(packet);
        // One request makes one session under this name; the first element is read below, so the
        // check has to be fatal.
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_TRUE(ours[0].functionCall.success);
        // The emptiness test comes first because an enrolled identity may leave no events, and the
        // first element must not be read then.
        const bool warned = !ours[0].events.empty() && ours[0].events[0].name == L"returning offline clientid";
        EXPECT_EQ(warned, c.offlineWarning);
    }
}

TEST_F(CoreSdkTest, AppInfoFromAStoredAnswerAndTheStoredIdentity) {
    Start();
    // An hour ahead of the current time, so the stored answer has not expired when the request
    // looks for it.
    const std::wstring ttl = std::to_wstring(static_cast<long long>(std::time(nullptr)) + 3600);
    SDRequest stored;
    // The answer is stored without routing parameters, and the request below sends none either, so
    // the two belong together.
    stored.application_id = kApp;
    // The URL lookup points to an address where nothing listens. Storing the answer first lets the
    // request complete without a discovery server.
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(
        stored, {},
        L"[{\"application_id\":\"" + kApp + L"\",\"ttl\":\"" + ttl +
            L"\",\"profile_status\":\"active\",\"urls\":[{\"service_name\":\"QEL_Policy\",\"primary_url\":"
            L"\"https://policy.example.com/\",\"secondary_url\":null,\"refresh_type\":\"\",\"additional_params\":"
            L"{\"retry_type\":\"\",\"http_method\":\"POST\",\"randomize\":\"false\"}}]}]",
        ttl, L""));
    DeviceInfo row;
    row.deviceid = L"client-9";
    row.tempid = L"nonce-9";
    row.ttl = L"9999999999";
    row.lastEnrollmentTime = std::to_wstring(static_cast<long long>(std::time(nullptr)));
    row.SetEnrollStatus(kEnrollEnrolled);
    ASSERT_TRUE(row.Save());

    TvSdkError error;
    std::wstring answer;
    ASSERT_TRUE(core->GetAppInfo(L"{\"Op\":\"get\",\"APPLICATION_ID\":\"" + kApp + L"\"}", answer, error))
        << Narrow(error.message);
    // The three searches cover three sources: the saved identity row, the configuration and the
    // stored discovery answer. All have to be merged into one response.
    EXPECT_NE(answer.find(L"client-9"), std::wstring::npos) << Narrow(answer);
    EXPECT_NE(answer.find(L"HW-1"), std::wstring::npos) << "the configuration's hardware id";
    EXPECT_NE(answer.find(L"https://policy.example.com/"), std::wstring::npos);
    // The order counts: the partner update comes first and the status second.
    EXPECT_EQ(world.context.journal,
              (std::vector<std::wstring>{L"partner " + kApp, L"status " + kApp + L" 1"}));
}

TEST_F(CoreSdkTest, EnrollSelfNeedsADeviceIdBeforeItRecordsTheNetwork) {
    Start();
    ActiveNetwork network;
    network.m_gatewayMac = L"AA-BB-CC-hash";
    network.m_routerMac = L"DD-EE-FF-hash";
    network.m_ssid = L"ssidhash";
    network.m_connectionType = 1;
    // A marker value. It must survive the first call, which shows that the network is not recorded
    // until a device id has been found.
    world.config.m_networkId = L"before";
    EXPECT_FALSE(core->EnrollSelf(network)) << "no client id and no offline id";
    EXPECT_EQ(world.config.m_networkId, L"before");

    DeviceInfo row;
    row.deviceid = L"client-8";
    row.tempid = L"nonce-8";
    row.ttl = L"9999999999";
    row.lastEnrollmentTime = std::to_wstring(static_cast<long long>(std::time(nullptr)));
    row.SetEnrollStatus(kEnrollEnrolled);
    ASSERT_TRUE(row.Save());
    EXPECT_TRUE(core->EnrollSelf(network));
    // With an identity saved, the same network is accepted and its id is published in the
    // configuration; connection type 1 is written there as "wifi".
    EXPECT_EQ(world.config.m_networkId, network.GetNetworkId());
    EXPECT_EQ(world.config.m_connectionType, L"wifi");
    world.context.accept = false;
    EXPECT_FALSE(core->EnrollSelf(network)) << "the context model's answer counts";
}

TEST_F(CoreSdkTest, PolicyRequestErrors) {
    Start();
    // Captures by value, so each table row keeps its own service name and JSON.
    const auto params = [](std::wstring service, std::wstring json) {
        return [service, json](coreSdk& c, TvSdkError& e) { return c.SetParamsForApp(kApp, service, json, e, false); };
    };
    const auto item = [](std::wstring key) {
        return [key](coreSdk& c, TvSdkError& e) {
            std::wstring o;
            return c.GetPolicyItem(kApp, key, o, e);
        };
    };
    const auto custom = [](std::wstring json) {
        return [json](coreSdk& c, TvSdkError& e) {
            std::vector<std::wstring> o;
            return c.GetCustomPolicy(json, o, e);
        };
    };
    // The application id is checked before the policy is read, and the service name before its
    // parameters. An item that cannot be found names both the key and the application, so the
    // expected text is built from the same values.
    RunCases(*core, {
        {"policy of an empty app", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetPolicy(L"", o, e); }, 1,
         L"Invalid Application Id"},
        {"item of a long app", [](coreSdk& c, TvSdkError& e) { std::wstring o; return c.GetPolicyItem(kLongApp, L"a", o, e); },
         1, L"Invalid Application Id"},
        {"missing key", item(L"Settings.Missing"), 15,
         L"Failed to get value for key Settings.Missing from policy for appid " + kApp + L". Key may not be present"},
        {"params of an empty app", [](coreSdk& c, TvSdkError& e) { return c.SetParamsForApp(L"", L"QEL_Policy", L"{}", e, false); },
         1, L"Invalid App Id"},
        {"unknown service", params(L"foo", L"{}"), 22,
         L"Invalid  service name foo. Valid ones are - qel_policy,qel_metering,qel_custom_policy"},
        {"metering text", params(L"qel_metering", L"not json"), 2, L"Failed to parse input json"},
        {"custom not json", custom(L"nope"), 2, L"Invalid Input Json"},
        {"custom app of 65", custom(L"{\"appid\":\"" + kLongApp + L"\",\"category\":\"c\"}"), 2, L"Invalid Input Json"},
        {"custom empty category", custom(L"{\"AppId\":\"" + kApp + L"\",\"category\":\"\"}"), 1, L"Invalid input params"},
    });

    // Service names are given in different letter cases in this and the next group, and must still
    // reach the right handler instead of failing with 22.
    world.policy.paramsResult = TvParamsResult::Unreadable;
    RunCases(*core, {{"policy params unreadable", params(L"QEL_POLICY", L"{}"), 2, L"Failed to parse input json"},
                     {"custom params unreadable", params(L"qel_custom_policy", L"{}"), 2, L"Failed to parse input json"}});
    // For the policy service the message is the text the policy client left in its error record.
    // The custom call has no such record, so the core supplies a fixed sentence under the same
    // code 35.
    world.policy.paramsResult = TvParamsResult::NotStored;
    RunCases(*core, {{"policy params refused", params(L"qel_policy", L"{}"), 35, L"params refused"},
                     {"custom params refused", params(L"QEL_Custom_Policy", L"{}"), 35,
                      L"Failed while setting params for custom policy"}});

    // The read itself still succeeds, so it is the parsing of the text that fails, with 14.
    // Switching `available` off afterwards moves the failure to the read, which gives 13.
    world.policy.policy = L"not json";
    RunCases(*core, {{"policy not json", item(L"a"), 14, L"SetData failed as input is empty or invalid json"}});
    world.policy.available = false;
    TvSdkError error;
    std::wstring policy;
    EXPECT_FALSE(core->GetPolicy(kApp, policy, error));
    EXPECT_EQ(error.code, 13);
    // The expected message is built from the same description the fake sets, so the test depends
    // on the conversion being used and not on its exact layout.
    CTvErrorInfo clientError;
    clientError.description = L"no policy";
    EXPECT_EQ(error.message, clientError.ToClientString()) << "the policy client's error in client form";
    std::vector<std::wstring> customResult;
    TvSdkError customError;
    EXPECT_FALSE(core->GetCustomPolicy(L"{\"appid\":\"" + kApp + L"\",\"category\":\"c\"}", customResult, customError));
    EXPECT_EQ(customError.code, 13);
    EXPECT_EQ(customResult, (std::vector<std::wstring>{L"{\"custom\":1}", L"info"})) << "both texts even on failure";
}

TEST_F(CoreSdkTest, PolicyItemRendersScalarsAndNamesTheMissingKey) {
    Start();
    TvSdkError error;
    std::wstring value;
    // The policy spells the path Settings.Interval, so this also shows that key names match in any
    // case. The number 30 comes back as text, and the string below comes back without its quotes.
    ASSERT_TRUE(core->GetPolicyItem(kApp, L"settings.interval", value, error));
    EXPECT_EQ(value, L"30");
    ASSERT_TRUE(core->GetPolicyItem(kApp, L"Settings.Name", value, error));
    EXPECT_EQ(value, L"x");
}

TEST_F(CoreSdkTest, ParamsThatAskForAServerReadForceOneRead) {
    Start();
    // Makes the fake answer that the server must be read again after the parameters are stored.
    world.policy.askServerRead = true;
    TvSdkError error;
    LogCapture log;
    ASSERT_TRUE(core->SetParamsForApp(kApp, L"QEL_Policy", L"{\"a\":\"b\"}", error, false));
    EXPECT_TRUE(log.Contains("Adding appid " + Narrow(kApp) + " to always hit"));
    EXPECT_TRUE(core->IsRefreshPending(kApp));
    std::wstring policy;
    // The first read uses up the pending mark and goes out forced; the second finds no mark and is
    // an ordinary one. The mark must therefore be cleared by a read that succeeds.
    ASSERT_TRUE(core->GetPolicy(kApp, policy, error));
    ASSERT_TRUE(core->GetPolicy(kApp, policy, error));
    EXPECT_EQ(world.policy.reads, (std::vector<std::wstring>{kApp + L" forced", kApp + L" cached"}));

    // A refresh announced by the policy client clears the pending read.
    ASSERT_TRUE(core->SetParamsForApp(kApp, L"QEL_Policy", L"{\"a\":\"c\"}", error, false));
    ASSERT_TRUE(core->IsRefreshPending(kApp));
    // Built as an internal event of the core: it is both sender and receiver, and the application
    // whose policy changed travels in the event data.
    QELEvent::Packet packet;
    packet.ppAppid = Constants::CoreAppId;
    packet.eventid = L"policyrefresh";
    packet.category = L"internal";
    packet.eventAppid = Constants::CoreAppId;
    packet.version = L"v1";
    packet.eventdata = kApp;
    ASSERT_TRUE(core->Dispatcher().Post(packet));
    // The event is handled on another thread, so the test polls. 200 rounds of 20 milliseconds
    // allow about 4 seconds, and the loop ends as soon as the mark is gone.
    for (int i = 0; i < 200 && core->IsRefreshPending(kApp); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(core->IsRefreshPending(kApp));
    EXPECT_EQ(world.analytics.journal.back(), L"refresh " + kApp);
    ASSERT_TRUE(core->GetPolicy(kApp, policy, error));
    // Without the refresh this read would have been forced, as after the first SetParamsForApp.
    EXPECT_EQ(world.policy.reads.back(), kApp + L" cached");
}

TEST_F(CoreSdkTest, ConfigureEndpointChecksAndPacing) {
    Start();
    const auto configure = [](std::wstring json) {
        return [json](coreSdk& c, TvSdkError& e) {
            std::wstring o;
            return c.ConfigureEndpoint(json, o, e);
        };
    };
    // Deliberately unfinished JSON: each case appends the operation and closes the object.
    const std::wstring head = L"{\"application_id\":\"" + kApp + L"\",\"op\":";
    // The checks run in stages: unreadable JSON gives 2, a wrong operation 5, and missing or too
    // few routing parameters 6. The operation is echoed with its spaces trimmed and its letters
    // unchanged, so " Fix " appears as "Fix".
    RunCases(*core, {
        {"not json", configure(L"{"), 2, L"Failed to load input json"},
        {"get", configure(head + L"\"get\"}"), 5, L"Invalid operation get passed to ConfigureEndpoint"},
        {"other word", configure(head + L"\" Fix \"}"), 5, L"Invalid operation Fix passed to ConfigureEndpoint"},
        {"add without parameters", configure(head + L"\"add\"}"), 6, L"Routing params validation failed"},
        {"upd with one parameter", configure(head + L"\"upd\",\"routing_params\":{\"a\":\"1\"}}"), 6,
         L"Routing params validation failed"},
    });

    // "reset" of an application without a stored answer fails and is not recorded: the same
    // request at once is attempted again.
    const std::wstring reset = head + L"\"reset\",\"routing_params\":{\"a\":\"1\"}}";
    const std::wstring expireFailed = L"Failed to expire service discovery for AppId " + kApp;
    // Both rows run at the same clock time. If the first failure had been recorded, the second
    // call would succeed through pacing and the table would report it.
    RunCases(*core, {{"reset without answer", configure(reset), 7, expireFailed},
                     {"reset again", configure(reset), 7, expireFailed}});

    // Gives the reset something to expire. The answer is stored without routing parameters and the
    // request carries one, yet the reset succeeds.
    SDRequest stored;
    stored.application_id = kApp;
    stored.op = L"get";
    ASSERT_TRUE(CTvServiceDiscoveryStore::Store(stored, {}, L"[]", L"9999999999", L""));
    TvSdkError error;
    std::wstring response;
    ASSERT_TRUE(core->ConfigureEndpoint(reset, response, error));
    EXPECT_TRUE(response.empty());

    // With the stored answer gone, a repeat inside 5 seconds still succeeds: it does nothing.
    for (const auto& entry : std::filesystem::directory_iterator(world.folder.Path())) {
        if (entry.path().extension() != L".db")
            continue;
        CTvDatabase db;
        if (storagetest::OpenPlain(db, entry.path().wstring()))
            db.ExecuteBound(L"DELETE FROM tb_servicediscovery", {});
    }
    LogCapture log;
    // Only 2 seconds after the successful reset. A call that really ran would now fail with 7, so
    // success can only come from pacing, and the log line confirms it.
    world.clock.Advance(2);
    EXPECT_TRUE(core->ConfigureEndpoint(reset, response, error));
    EXPECT_TRUE(log.Contains("ConfigureEndpoint API called before minimum refresh time"));
    // Another parameter set is not paced.
    RunCases(*core, {{"other parameters", configure(head + L"\"reset\",\"routing_params\":{\"a\":\"2\"}}"), 7,
                      expireFailed}});
    // 2 + 4 = 6 seconds since the recorded call, so the identical request runs again and finds
    // nothing to expire.
    world.clock.Advance(4);
    RunCases(*core, {{"after 5 seconds", configure(reset), 7, expireFailed}});
}

TEST_F(CoreSdkTest, GetEndPointsChecksItsArguments) {
    Start();
    // GetEndPoints has no error record, so the log is where the two refusals can be told apart.
    // The application id is checked with a valid service name and the service name with a valid
    // id.
    LogCapture log;
    std::vector<std::wstring> urls;
    EXPECT_FALSE(core->GetEndPoints(L"", L"QEL_Policy", urls));
    EXPECT_TRUE(log.Contains("Invalid appid"));
    EXPECT_FALSE(core->GetEndPoints(kApp, L"", urls));
    EXPECT_TRUE(log.Contains("Invalid servicename"));
}

TEST_F(CoreSdkTest, TokenRequestDefaultsAndErrors) {
    Start();
    RunCases(*core, {{"not json", [](coreSdk& c, TvSdkError& e) { stringutils::PairList o; return c.GetTokens(L"nope", o, e); },
                      2, L"Failed to load input json passed"}});
    struct Case {
        const char* name;
        std::wstring json;
        bool outOfRangeLogged;
    };
    // The count is read only when it is given as text. The number 5 is passed over without a range
    // message, while the text "5" is taken and reported as out of range. Key names match in any
    // case.
    const Case cases[] = {
        {"empty object uses 1000", L"{}", false},
        {"numeric count is ignored", L"{\"secure_hash_count\":5}", false},
        {"empty count uses 1000", L"{\"Secure_Hash_Count\":\"\"}", false},
        {"text count is used", L"{\"SECURE_HASH_COUNT\":\"5\"}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TvSdkError error;
        stringutils::PairList tokens;
        // Whether tokens can be produced is left open here. Either outcome is accepted as long as
        // it is consistent: a failure has code 25 and its message, a success has at least one
        // token.
        const bool computed = core->GetTokens(c.json, tokens, error);
        EXPECT_EQ(log.Contains("Secure hash count value is not in the range"), c.outOfRangeLogged);
        if (!computed) {
            EXPECT_EQ(error.code, 25);
            EXPECT_EQ(error.message, L"Tokens returned are empty");
        } else {
            EXPECT_FALSE(tokens.empty());
        }
    }
}

TEST_F(CoreSdkTest, EventReportsReachTheAnalyticsModel) {
    Start();
    // The id is in capitals here and arrives at the model as "app-1", so parsing lowers its case.
    const std::wstring event = L"{\"event\":{\"applicationid\":\"APP-1\",\"eventtype\":\"t\"}}";
    RunCases(*core, {
        {"not an event", [](coreSdk& c, TvSdkError& e) { return c.ReportClientEvent(L"not an event", e); }, 2,
         L"Failed to load event data passed in report client event"},
        {"raw without data", [event](coreSdk& c, TvSdkError& e) { return c.ReportRawEvent(event, L"", e); }, 2,
         L"Failed to load event data passed in report client event"},
    });
    // Neither refused report may have reached the model.
    EXPECT_TRUE(world.analytics.reported.empty());
    TvSdkError error;
    EXPECT_TRUE(core->ReportClientEvent(event, error));
    EXPECT_TRUE(core->ReportRawEvent(event, L"raw,data", error));
    EXPECT_EQ(world.analytics.reported, (std::vector<std::wstring>{L"app-1", L"app-1"}));
    // The event is the one that was accepted above; now the model's refusal alone turns it into
    // code 9.
    world.analytics.reportResult = false;
    RunCases(*core, {{"refused", [event](coreSdk& c, TvSdkError& e) { return c.ReportClientEvent(event, e); }, 9,
                      L"Semantics Filter Error or DB Store error"}});
}

TEST_F(CoreSdkTest, RegistrationChecks) {
    Start();
    const auto reg = [](std::wstring app, std::wstring info) {
        return [app, info](coreSdk& c, TvSdkError& e) { return c.Register(app, info, L"ctx", e); };
    };
    const auto unreg = [](std::wstring app, std::wstring info) {
        return [app, info](coreSdk& c, TvSdkError& e) { return c.Unregister(app, info, e); };
    };
    // Has no libpath: Register refuses it with code 3, while Unregister accepts it further down.
    const std::wstring noLibrary = L"{\"eventcategory\":\"cat\",\"eventid\":\"ev\"}";
    // The checks go from cheap to specific: empty arguments give 1, unreadable or incomplete JSON
    // gives 2, and an otherwise complete registration without a library gives 3.
    RunCases(*core, {
        {"empty app", reg(L"", noLibrary), 1, L"Invalid appid or reginfo"},
        {"empty info", reg(kApp, L""), 1, L"Invalid appid or reginfo"},
        {"no event id", reg(kApp, L"{\"eventcategory\":\"cat\",\"libpath\":\"C:\\\\x.dll\"}"), 2,
         L"Failed to load reginfo json"},
        {"no library", reg(kApp, noLibrary), 3, L"Dll path is empty"},
        {"unregister empty info", unreg(kApp, L""), 1, L"Invalid App Id or Empty Unreginfo"},
        {"unregister not json", unreg(kApp, L"x"), 2, L"Failed to load Unreginfo json"},
    });
    TvSdkError error;
    // A registration has to exist before the Unregister below; the assertion stops the test if it
    // does not.
    ASSERT_TRUE(core->Register(kApp, L"{\"eventcategory\":\"cat\",\"eventid\":\"ev\",\"libpath\":\"C:\\\\x.dll\"}",
                               L"ctx", error))
        << Narrow(error.message);
    EXPECT_TRUE(core->Unregister(kApp, noLibrary, error)) << "the library is not needed to unregister";
}

TEST_F(CoreSdkTest, ClientTextsOfAnySizeReachTheLogByTheirHeadAndLength) {
    Start();
    LogCapture log;
    // 1024 * 1024 = 1048576 characters that are not JSON. The outcome of the five calls is not
    // checked, since only what they write to the log matters here.
    const std::wstring huge(1024 * 1024, L'r');
    TvSdkError error;
    core->Register(kApp, huge, L"ctx", error);
    core->Unregister(kApp, huge, error);
    core->ReportClientEvent(huge, error);
    core->ReportRawEvent(huge, huge, error);
    core->SetEnrollmentData(kApp, huge, error, false);
    const std::string text = log.Text();
    // The form a long text must take: its first 1024 characters, then the full length in
    // characters.
    const std::string head = std::string(1024, 'r') + "...(1048576 characters)";
    EXPECT_NE(text.find("registering for " + head), std::string::npos);
    EXPECT_NE(text.find("unregistering for " + head), std::string::npos);
    EXPECT_NE(text.find("eventdata= " + head + " rawdata=" + head), std::string::npos);
    // A run of 1025 would mean that some text was logged past its cut. The marker after each head
    // keeps two shortened texts from joining into a longer run.
    EXPECT_EQ(text.find(std::string(1025, 'r')), std::string::npos);
    // A single uncut text would already add a mebibyte, so this bound also catches a copy logged
    // in pieces.
    EXPECT_LT(text.size(), 64u * 1024);
}

// The telemetry session of a request carries its origin, its size, its outcome and its events.
TEST_F(CoreSdkTest, RequestSessionsCarryOriginSizeAndEvents) {
    Start();
    const std::wstring header = L"{\"event\":{\"applicationid\":\"APP-1\",\"eventtype\":\"t\"}}";
    const std::wstring raw = L"a,b,c";
    TvSdkError error;
    ASSERT_TRUE(core->ReportRawEvent(header, raw, error));
    std::wstring value;
    EXPECT_FALSE(core->GetPolicyItem(kApp, L"Settings.Absent", value, error));

    const auto packets = world.telemetry.Packets();
    // Two requests must give exactly two sessions, which also means that Init has posted none. The
    // packets are then read by position, in the order of the calls.
    ASSERT_EQ(packets.size(), 2u);
    const Telemetry::SessionPacket& report = packets[0];
    // The origin uses the id from the event header, in lower case, and not a parameter of the
    // call.
    EXPECT_EQ(report.origin.appId, L"app-1");
    EXPECT_EQ(report.origin.module, L"core");
    EXPECT_EQ(report.origin.component, L"coreapi");
    EXPECT_EQ(report.origin.location, L"Torvan::TVQEL::coreSdk::ReportRawEvent");
    EXPECT_EQ(report.functionCall.name, L"Torvan::TVQEL::coreSdk::ReportRawEvent");
    // The size of a raw report counts both texts, the header and the 5 characters of "a,b,c".
    EXPECT_EQ(report.functionCall.size, static_cast<std::int32_t>(header.size() + raw.size()));
    EXPECT_TRUE(report.functionCall.success);

    const Telemetry::SessionPacket& item = packets[1];
    EXPECT_EQ(item.origin.appId, kApp);
    // For a policy item the size is that of the key alone, here 15 characters; neither the
    // application id nor the policy text is counted.
    EXPECT_EQ(item.functionCall.size, static_cast<std::int32_t>(std::wstring(L"Settings.Absent").size()));
    EXPECT_FALSE(item.functionCall.success);
    ASSERT_EQ(item.events.size(), 1u);
    EXPECT_EQ(item.events[0].type, L"named");
    EXPECT_EQ(item.events[0].name, L"Key missing in policy");
    // The data key includes the colon, so it has to be looked up with it. The value names the key
    // exactly as the caller wrote it.
    EXPECT_EQ(item.events[0].data.at(L"Missing Key:"), L"Settings.Absent");
}

TEST_F(CoreSdkTest, RefusedRegistrationCarriesTheDispatchersReason) {
    Start();
    TvSdkError error;
    const std::wstring info = L"{\"eventcategory\":\"cat\",\"eventid\":\"ev\",\"libpath\":\"C:\\\\x.dll\"}";
    // The same registration is accepted with the short context "ctx" in the test above, so the
    // 1025-character context is what causes the refusal, reported as code 23.
    EXPECT_FALSE(core->Register(kApp, info, std::wstring(1025, L'c'), error));
    EXPECT_EQ(error.code, 23);
    EXPECT_FALSE(error.message.empty());
}

TEST_F(CoreSdkTest, SmartLookupIsHandedOutForJsonOnly) {
    Start();
    TSafePtr<ITvSmartLookup> lookup;
    // The type is given in capitals and still accepted. The return value reports whether the data
    // loaded, so a caller must not take a filled pointer as success.
    EXPECT_FALSE(core->CreateSmartLookup(L"not json", L"JSON", lookup));
    EXPECT_TRUE(lookup) << "handed out also when the data does not load";
    // Emptied so that the next check shows what an unsupported type does: it must leave the
    // pointer empty.
    lookup.Reset();
    LogCapture log;
    EXPECT_FALSE(core->CreateSmartLookup(L"{}", L"xml", lookup));
    EXPECT_FALSE(lookup);
    EXPECT_TRUE(log.Contains("type:xml is not a supported type"));
    ASSERT_TRUE(core->CreateSmartLookup(L"{\"A\":{\"b\":7}}", L"json", lookup));
    std::int32_t number = 0;
    // The path "a.B" finds the member stored as A and b, so each step is matched without regard to
    // case.
    EXPECT_TRUE(lookup->GetNumeric(L"a.B", number));
    EXPECT_EQ(number, 7);
}

TEST_F(CoreSdkTest, UploadCompletionReachesTheModelOnlyWhileInitialised) {
    core = new coreSdk(world.services);
    // No model exists before Init, so the notice must be dropped without failing. The same call
    // after Init reaches the journal.
    core->OnUploadComplete(L"t0", TvUploadResult{true});
    EXPECT_TRUE(world.analytics.journal.empty());
    ASSERT_TRUE(core->Init(world.config));
    core->OnUploadComplete(L"t1", TvUploadResult{false});
    EXPECT_EQ(world.analytics.journal.back(), L"upload t1 failed");
}

}  // namespace
}  // namespace coretest
