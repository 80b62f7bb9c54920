// Server commands end to end in one process against the simulator: pushed over a Lightstreamer
// stream or pulled from the command tracker, routed to a signed callback library through real
// callback processes, stored until delivered and acknowledged with status 3; duplicates, LOOP
// rebinds, END and dropped streams, and a command kept by a failing callback across a restart.
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessagingService.h"
#include "messaging/TvQELAckMessagesTask.h"
#include "messaging/TvQELEventRouter.h"
#include "messaging/TvQELPendingCommandTask.h"
#include "messaging/TvQELRegistrationStore.h"

#include "base/QELConstants.h"
#include "service/src/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

using namespace Torvan::TVQEL;
using callbacktest::Library;
using messagingtest::UpdateLine;
using messagingtest::WaitFor;

namespace {

class MessagingRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.started);
        Register(L"trusted.dll");
    }
    void TearDown() override {
        service.Stop();
        if (HasFailure()) {
            const std::string text = log.Text();
            std::cout << text.substr(text.size() > 20000 ? text.size() - 20000 : 0) << std::endl;
        }
    }

    void Register(const std::wstring& library) {
        CTvQELRegistrationStore::DeleteApp(L"app-1");
        CTvQELRegistrationRequest request;
        request.appid = L"app-1";
        request.eventid = L"scan";
        request.libpath = Library(library);
        request.methodname = L"OnCommand";
        ASSERT_TRUE(CTvQELRegistrationStore::Store(request));
    }

    // How often the callback library was called with the command (the recorded command texts
    // run over several lines).
    std::size_t CallsFor(const std::wstring& id) {
        std::wstring text;
        for (const auto& line : env.callbacks.Calls()) text += line + L"\n";
        const std::wstring needle = L"\"command_unique_id\": \"" + id + L"\"";
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::wstring::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }
    std::wstring RecordedText() {
        std::wstring text;
        for (const auto& line : env.callbacks.Calls()) text += line + L"\n";
        return text;
    }
    bool Delivered(const std::wstring& id, std::size_t times = 1) {
        return WaitFor([&] { return CallsFor(id) >= times; }, 30000);
    }
    // Status updates posted for the id.
    std::vector<std::string> StatusesFor(const std::string& id) {
        std::vector<std::string> bodies;
        for (auto& request : env.RequestsTo("/ct/commands/updatecommandstatus"))
            if (request.body.find("\"" + id + "\"") != std::string::npos) bodies.push_back(request.body);
        return bodies;
    }
    int StoredMessages() {
        CTvQELDatabase db;
        std::vector<std::wstring> row;
        if (!db.OpenV2(GetDatabaseForTable(Constants::TB_MESSAGES), false, true, L"", false, true) ||
            !db.QueryRow(L"SELECT COUNT(*) FROM tb_messages", {}, row) || row.empty())
            return -1;
        return ToInt(row[0]);
    }

    storagetest::LogCapture log;
    messagingtest::MessagingEnvironment env;
    CTvMessagingService service;
};

TEST_F(MessagingRoadTest, APushedCommandIsStoredAcknowledgedDeliveredAndSurvivesLoopEndAndDrop) {
    service.Start();
    ASSERT_TRUE(env.WaitLs(1, 1)) << env.LsInfo();
    const std::string info = env.LsInfo();
    EXPECT_NE(info.find("\"LS_adapter_set\": \"torvan\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"LS_id\": \"4:DEVICE-1:1\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"LS_schema\": \"key_type_id key_value command_unique_id command_type error_code "
                        "command_params_json\""),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("\"LS_mode\": \"MERGE\""), std::string::npos) << info;

    ASSERT_TRUE(env.Push({UpdateLine("push-1", "scan", "{\"action\":\"full\"}")}));
    ASSERT_TRUE(Delivered(L"push-1")) << info;
    EXPECT_TRUE(RecordedText().find(L"\"action\": \"full\"") != std::wstring::npos);
    ASSERT_TRUE(WaitFor([&] { return StoredMessages() == 0; }));
    const auto acks = StatusesFor("push-1");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find("\"command_status\": \"3\""), std::string::npos) << acks[0];
    EXPECT_NE(acks[0].find("\"key_value\": \"DEVICE-1\""), std::string::npos) << acks[0];
    EXPECT_NE(acks[0].find("\"key_type\": \"ClientId\""), std::string::npos) << acks[0];

    // LOOP: the same session is bound again and its stream goes on.
    ASSERT_TRUE(env.Push({"LOOP 0"}));
    ASSERT_TRUE(env.WaitLs(1, 2)) << env.LsInfo();
    ASSERT_TRUE(env.Push({UpdateLine("push-2", "scan", "")}));
    ASSERT_TRUE(Delivered(L"push-2")) << env.LsInfo();
    {
        const std::string afterLoop = env.LsInfo();
        const std::string session = afterLoop.substr(afterLoop.find("\"sessions\": [\"") + 14, 20);
        EXPECT_NE(afterLoop.find("\"binds\": [\"" + session.substr(0, session.find('"')) + "\"]"), std::string::npos)
            << afterLoop;
        EXPECT_EQ(env.RequestsTo("/ls/lightstreamer/create_session.txt").size(), 1u);
    }
    // The empty parameter field kept the parameters of the previous update.
    const std::wstring recorded = RecordedText();
    EXPECT_NE(recorded.find(L"\"action\": \"full\"", recorded.find(L"\"push-2\"")), std::wstring::npos);

    // END ends the session: after the reconnect wait a new session is created and subscribed.
    ASSERT_TRUE(env.Push({"END 31"}));
    ASSERT_TRUE(env.WaitLs(2, 3)) << env.LsInfo();
    EXPECT_EQ(env.RequestsTo("/ls/lightstreamer/create_session.txt").size(), 2u);
    ASSERT_TRUE(env.Push({UpdateLine("push-3", "scan", "{\"action\":\"quick\"}")}));
    ASSERT_TRUE(Delivered(L"push-3"));

    // A dropped connection: the same.
    ASSERT_TRUE(env.Drop());
    ASSERT_TRUE(env.WaitLs(3, 4)) << env.LsInfo();
    ASSERT_TRUE(env.Push({UpdateLine("push-4", "scan", "{\"action\":\"quick\"}")}));
    ASSERT_TRUE(Delivered(L"push-4"));

    service.Stop();
    EXPECT_EQ(ModuleConfigHolder::Instance().Get().m_pEventRouter, nullptr);
    EXPECT_EQ(StatusesFor("push-4").size(), 1u);
}

TEST_F(MessagingRoadTest, APulledCommandIsAcknowledgedByThePullAndDeliveredByTheRouter) {
    env.State("pending", R"([{"more_commands": false, "next_call_on": "now+300", "pending_commands": [{"command_unique_id": "pull-1", "command_type": "scan", "action": "full"}]}])");
    CTvQELEventRouter router;
    env.Config().m_pEventRouter = &router;
    router.Start();
    EXPECT_EQ(CTvQELPendingCommandTask::Instance().Execute(), kTaskSucceeded);
    ASSERT_TRUE(Delivered(L"pull-1"));
    ASSERT_TRUE(WaitFor([&] { return StoredMessages() == 0; }));
    router.Stop();
    env.Config().m_pEventRouter = nullptr;

    const auto pulls = env.RequestsTo("/ct/Commands/Pending/Next/");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].path, "/ct/Commands/Pending/Next/" + env.Utf8(Constants::CoreAppId) + "/ClientId(DEVICE-1)/");
    EXPECT_EQ(pulls[0].query, "isClientConnected=false");
    // Acknowledged once, by the pull; the router does not acknowledge it again.
    const auto acks = StatusesFor("pull-1");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find("\"command_status\": \"3\""), std::string::npos);
    // The next run is due when the tracker said.
    const std::int64_t next = CTvQELPendingCommandTask::Instance().GetFrequency();
    EXPECT_GE(next, 295);
    EXPECT_LE(next, 300);
}

TEST_F(MessagingRoadTest, ACommandWhoseAcknowledgementFailedIsDeliveredOnceAndAcknowledgedLater) {
    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", cloudsim::Answer().Status(500).Json("{}")));
    env.State("pending", R"([{"more_commands": false, "next_call_on": "now+300", "pending_commands": [{"command_unique_id": "dup-1", "command_type": "scan"}]}])");
    service.Start();
    ASSERT_TRUE(env.WaitLs(1, 1)) << env.LsInfo();
    ASSERT_TRUE(Delivered(L"dup-1"));
    std::vector<std::wstring> waiting;
    ASSERT_TRUE(CTvMessageAcknowledgeStore::GetMessageIds(CTvMessageAcknowledgeStore::kUpdateMessageSender, waiting));
    EXPECT_EQ(waiting, std::vector<std::wstring>{L"dup-1"});

    // The same id again, by push and by the next pull: neither is delivered a second time.
    ASSERT_TRUE(env.Push({UpdateLine("dup-1", "scan", "{\"again\":\"1\"}")}));
    EXPECT_EQ(CTvQELPendingCommandTask::Instance().Execute(), kTaskSucceeded);
    ASSERT_TRUE(env.Push({UpdateLine("later-1", "scan", "{\"after\":\"1\"}")}));
    ASSERT_TRUE(Delivered(L"later-1"));
    EXPECT_EQ(CallsFor(L"dup-1"), 1u);

    // The acknowledgement task sends what the tracker refused before.
    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", std::vector<cloudsim::Answer>{}));
    CTvQELAckMessagesTask task;
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    const auto batches = env.RequestsTo("/ct/commands/updatemultiple");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_NE(batches[0].body.find("\"dup-1\""), std::string::npos);
    waiting.clear();
    EXPECT_FALSE(CTvMessageAcknowledgeStore::GetMessageIds(CTvMessageAcknowledgeStore::kUpdateMessageSender, waiting));
}

TEST_F(MessagingRoadTest, ACommandKeptByAFailingCallbackIsDeliveredAfterARestartWithoutASecondAcknowledgement) {
    Register(L"crash.dll");
    service.Start();
    ASSERT_TRUE(env.WaitLs(1, 1)) << env.LsInfo();
    ASSERT_TRUE(env.Push({UpdateLine("kept-1", "scan", "{\"action\":\"full\"}")}));
    ASSERT_TRUE(WaitFor([&] { return StatusesFor("kept-1").size() == 1; }));
    // The callback process crashes; the command stays stored.
    ASSERT_TRUE(WaitFor([&] { return StoredMessages() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(StoredMessages(), 1);
    service.Stop();

    Register(L"trusted.dll");
    service.Start();
    ASSERT_TRUE(Delivered(L"kept-1"));
    ASSERT_TRUE(WaitFor([&] { return StoredMessages() == 0; }));
    EXPECT_EQ(StatusesFor("kept-1").size(), 1u);
}

}  // namespace
