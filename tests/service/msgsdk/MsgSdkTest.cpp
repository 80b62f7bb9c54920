// The messaging SDK object: its factory pair and message services by messaging type, the codes of
// Register and Unregister, the tasks it offers the scheduler, the channel report, the messaging
// thread following the registrations, and the pull by the client.
#include "msgsdk/MsgService.h"
#include "msgsdk/msgSdk.h"

#include "base/ITvTaskScheduler.h"
#include "messaging/TvQELRegistrationStore.h"
#include "runtime/TvScheduledTask.h"
#include "service/src/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using callbacktest::Library;
using cloudsim::Answer;

namespace {

// Tests the object made by CreateMsgSdk from the outside. A test sets the messaging type in the
// environment's configuration, creates the SDK, passes registrations as JSON text, and then looks
// at the error code, the registration store, the offered tasks, the requests sent or the messaging
// worker. The scheduler double here keeps the type number of each offered task and deletes the
// task, since AddTask hands over ownership. TearDown destroys the SDK while the environment and
// the scheduler it may point to still exist.
class RecordingScheduler : public ITvTaskScheduler {
public:
    int RemoveTask(int, const std::wstring&) override { return 0; }
    void AddTask(int type, CTvScheduledTask* task) override {
        added.push_back(type);
        delete task;
    }
    // Answers no even for a type that was added, so code that relies on this answer would offer
    // its task again and the extra entry would show in the list.
    bool HasTask(int) override { return false; }
    void RunTasksOfTypeNow(int) override {}
    std::size_t GetTaskCount() override { return 0; }
    void Start() override {}
    void Stop() override {}
    void Wakeup() override {}
    void Pause(int) override {}
    void ResetLEForTask(int) override {}
    std::vector<int> added;
};

class MsgSdkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.started); }
    // Also runs after a test that destroyed the SDK itself. DestroyMsgSdk then finds an empty
    // pointer and returns false.
    void TearDown() override { DestroyMsgSdk(sdk); }

    bool Create(std::uint32_t type) {
        // The type has to be in the configuration before the creation, because the message service
        // is chosen there.
        env.Config().m_messagingType = type;
        return CreateMsgSdk(env.Config(), sdk);
    }
    // Builds the JSON text of a registration for the event "scan". The extra text is inserted raw
    // before the closing brace, so it must begin with a comma.
    std::wstring Registration(const std::wstring& appId, const std::wstring& extra = L"") {
        std::wstring library = Library(L"trusted.dll");
        std::wstring escaped;
        // JSON needs each backslash doubled: C:\a.dll goes in as C:\\a.dll. A single one would be
        // read as an escape and spoil the path.
        for (wchar_t c : library) escaped += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
        return L"{\"appid\":\"" + appId + L"\",\"eventid\":\"scan\",\"libpath\":\"" + escaped + L"\"" + extra + L"}";
    }

    messagingtest::MessagingEnvironment env;
    RecordingScheduler scheduler;
    TSafePtr<ITvMsgSdk> sdk;
};

TEST_F(MsgSdkTest, TheMessagingTypeChoosesTheService) {
    // An unknown type fails and leaves the pointer empty, so there is nothing to destroy.
    EXPECT_FALSE(Create(3));
    EXPECT_FALSE(sdk);
    for (std::uint32_t type : {0u, 1u, 2u}) {
        ASSERT_TRUE(Create(type)) << type;
        auto* object = dynamic_cast<msgSdk*>(sdk.Get());
        ASSERT_NE(object, nullptr);
        // Type 0 alone yields a msgService, and type 2 alone answers the pull for pending
        // commands. Type 1 does neither.
        EXPECT_EQ(dynamic_cast<msgService*>(object->MessageService()) != nullptr, type == 0) << type;
        EXPECT_EQ(env.Config().m_pMessageService, object->MessageService());
        std::vector<std::wstring> commands;
        EXPECT_EQ(sdk->GetPendingCommands(commands), type == 2) << type;
        EXPECT_TRUE(DestroyMsgSdk(sdk));
        // Destruction must take back what creation published, or the configuration would point to
        // a deleted service.
        EXPECT_EQ(env.Config().m_pMessageService, nullptr);
        EXPECT_EQ(env.Config().m_pEventRouter, nullptr);
    }
    EXPECT_FALSE(DestroyMsgSdk(sdk));
}

TEST_F(MsgSdkTest, InitOffersTheAcknowledgementTaskAndTheTimeOutTaskWhenNeeded) {
    // Must be set before Create, since creation itself offers the task of type 12.
    env.Config().m_pTaskScheduler = &scheduler;
    ASSERT_TRUE(Create(1));
    EXPECT_EQ(scheduler.added, std::vector<int>{12});
    TvSdkError error;
    ASSERT_TRUE(sdk->Register(Registration(L"timed", L",\"timeout\":60"), error));
    EXPECT_EQ(scheduler.added, (std::vector<int>{12, 3}));
    ASSERT_TRUE(sdk->Register(Registration(L"untimed"), error));
    EXPECT_EQ(scheduler.added.size(), 2u);
    DestroyMsgSdk(sdk);
    scheduler.added.clear();
    // The registration with a time-out outlives the destroyed SDK in the store, so the new object
    // offers type 3 at once, without another Register.
    ASSERT_TRUE(Create(1));
    EXPECT_EQ(scheduler.added, (std::vector<int>{12, 3}));
    // The environment is declared before the scheduler and so outlives it. The pointer is taken
    // out before the scheduler goes.
    env.Config().m_pTaskScheduler = nullptr;
}

TEST_F(MsgSdkTest, RegisterAndUnregisterCodes) {
    ASSERT_TRUE(Create(1));
    struct Case {
        std::wstring json;
        std::int64_t code;
    };
    // The cases run in order on one SDK. Empty text gives 1, while text that can't be parsed,
    // lacks fields or carries a bad value gives 2. The last case fails on its time-out although
    // app-1 is already stored.
    const Case cases[] = {
        {L"", 1},
        {L"{\"appid\":\"a\"}", 2},
        {L"not json", 2},
        {Registration(std::wstring(65, L'a')), 2},
        {Registration(L"app-1"), 0},
        {Registration(L"app-1"), 0},  // the same again: stored once
        {Registration(L"app-1", L",\"timeout\":-5"), 2},
    };
    for (const Case& c : cases) {
        TvSdkError error;
        EXPECT_EQ(sdk->Register(c.json, error), c.code == 0) << stringutils::ToUtf8(c.json);
        EXPECT_EQ(error.code, c.code) << stringutils::ToUtf8(c.json);
    }
    const auto callbacks = CTvQELRegistrationStore::GetCallbacksForEvent(L"scan");
    ASSERT_EQ(callbacks.size(), 1u);
    // The registration names no method, so the stored one is the default.
    EXPECT_EQ(callbacks[0].second, L"QELEventCallback");

    struct Removal {
        std::wstring appId;
        std::int64_t code;
    };
    // Puts app-2 into the store directly, so the removal by registration text below doesn't depend
    // on Register.
    ASSERT_TRUE(CTvQELRegistrationStore::Store([] {
        CTvQELRegistrationRequest r;
        r.appid = L"app-2";
        r.eventid = L"scan";
        r.libpath = L"C:\\x.dll";
        r.methodname = L"m";
        return r;
    }()));
    // Order matters: app-1 is removed with 0, and the second try finds nothing and gives 7. A
    // 65-character id gives 1 here, though Register answers 2 for it. The blanks around app-2 in
    // the JSON text are trimmed before the lookup.
    const Removal removals[] = {
        {L"", 1}, {std::wstring(65, L'a'), 1}, {L"app-1", 0}, {L"app-1", 7},
        // The client shim passes the registration text.
        {L"{\"appid\": \" app-2 \", \"eventid\": \"scan\"}", 0}, {L"{\"eventid\": \"scan\"}", 1},
    };
    for (const Removal& r : removals) {
        TvSdkError error;
        EXPECT_EQ(sdk->Unregister(r.appId, error), r.code == 0) << stringutils::ToUtf8(r.appId);
        EXPECT_EQ(error.code, r.code) << stringutils::ToUtf8(r.appId);
    }
    EXPECT_TRUE(CTvQELRegistrationStore::GetAppIds().empty());

    TvSdkError error;
    EXPECT_FALSE(sdk->UpdateEvent(L"", 0, error));
    EXPECT_EQ(error.code, 1);
}

TEST_F(MsgSdkTest, AnApnChannelIsReportedAndItsFailureFailsTheRegistration) {
    ASSERT_TRUE(Create(1));
    TvSdkError error;
    // The channel name is compared with its case: "apn" registers without any report, "APN" sends
    // one.
    ASSERT_TRUE(sdk->Register(Registration(L"app-1", L",\"channels\":\"apn\",\"channeldata\":\"x\""), error));
    EXPECT_TRUE(env.RequestsTo("/msg/").empty());
    ASSERT_TRUE(sdk->Register(Registration(L"app-1", L",\"channels\":\"APN\",\"channeldata\":\" token-1 \""), error));
    const auto reports = env.RequestsTo("/msg/updatechannelinfo");
    ASSERT_EQ(reports.size(), 1u);
    const std::string& body = reports[0].body;
    // Each fragment is searched on its own, so the order of the fields is free. The one for
    // product_key ends at the opening quote and leaves the value open.
    for (const char* fragment : {"\"APN\": \"token-1\"", "\"application_id\": \"app-1\"", "\"client_id\": \"DEVICE-1\"",
                                 "\"nonce\": \"NONCE-1\"", "\"os\": \"Windows\"", "\"dev_type\": \"pc\"",
                                 "\"country_code\": \"en-us\"", "\"product_key\": \"\""})
        EXPECT_NE(body.find(fragment), std::string::npos) << fragment << "\n" << body;

    // From here the report is answered with 500. Register then returns false with code 26, but the
    // store already holds app-2, so a caller can't take the failure to mean that nothing was
    // saved.
    ASSERT_TRUE(env.sim.Route("/msg/updatechannelinfo", Answer().Status(500).Json("{}")));
    TvSdkError failed;
    EXPECT_FALSE(sdk->Register(Registration(L"app-2", L",\"channels\":\"APN\",\"channeldata\":\"d\""), failed));
    EXPECT_EQ(failed.code, 26);
    EXPECT_FALSE(failed.message.empty());
    EXPECT_EQ(CTvQELRegistrationStore::GetAppIds().size(), 2u);  // stored all the same
}

TEST_F(MsgSdkTest, TheMessagingThreadRunsWhileAnApplicationIsRegistered) {
    ASSERT_TRUE(Create(0));
    auto* service = dynamic_cast<msgService*>(dynamic_cast<msgSdk*>(sdk.Get())->MessageService());
    ASSERT_NE(service, nullptr);
    // Start with an empty store doesn't run the worker. The first registration does.
    service->Start();
    EXPECT_FALSE(service->Worker().IsRunning());
    TvSdkError error;
    ASSERT_TRUE(sdk->Register(Registration(L"app-1"), error));
    EXPECT_TRUE(service->Worker().IsRunning());
    ASSERT_TRUE(env.WaitLs(1, 1));
    EXPECT_NE(env.Config().m_pEventRouter, nullptr);

    // SetEnabled just notes the new setting. The running worker stops at the next Refresh, and
    // after enabling again Restart brings it back.
    service->SetEnabled(0);
    EXPECT_TRUE(service->Worker().IsRunning());
    service->Refresh();
    EXPECT_FALSE(service->Worker().IsRunning());
    service->SetEnabled(1);
    service->Restart();
    EXPECT_TRUE(service->Worker().IsRunning());

    // Removing the last application stops the worker and also clears the event router it had
    // published.
    ASSERT_TRUE(sdk->Unregister(L"app-1", error));
    EXPECT_FALSE(service->Worker().IsRunning());
    EXPECT_EQ(env.Config().m_pEventRouter, nullptr);
}

TEST_F(MsgSdkTest, ThePullByTheClientReturnsTheCommandTexts) {
    ASSERT_TRUE(Create(2));
    // One reply carries two commands, which must come back as two texts in the same order. Each
    // pulled text is marked with IsRealTimeMsg "0".
    env.State("pending", R"([{"next_call_on":"now+60","pending_commands":[{"command_unique_id":"p1","command_type":"scan"},{"command_unique_id":"p2","command_type":"scan"}]}])");
    std::vector<std::wstring> commands;
    ASSERT_TRUE(sdk->GetPendingCommands(commands));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_NE(commands[0].find(L"\"p1\""), std::wstring::npos);
    EXPECT_NE(commands[1].find(L"\"IsRealTimeMsg\": \"0\""), std::wstring::npos) << stringutils::ToUtf8(commands[1]);
}

}  // namespace
