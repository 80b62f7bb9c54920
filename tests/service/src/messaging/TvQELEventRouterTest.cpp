// The command router with real callback processes and a real core.db: what each callback result
// does to the stored command, a command that cannot be stored, a failed acknowledgement, stored
// rows that no longer read as commands, a command no callback process can take, and one command
// reaching the router twice.
#include "messaging/TvGetPendingCommand.h"
#include "messaging/TvLightStreamerClient.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvQELEventRouter.h"
#include "messaging/TvQELRegistrationStore.h"

#include "base/QELConstants.h"
#include "callback/CallbackResult.h"
#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using callbacktest::Library;
using messagingtest::WaitFor;

namespace {

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.started); }
    void TearDown() override {
        router.Stop();
        env.Config().m_pEventRouter = nullptr;
    }

    void Register(const std::wstring& appId, const std::wstring& type, const std::wstring& library) {
        CTvQELRegistrationRequest request;
        request.appid = appId;
        request.eventid = type;
        request.libpath = Library(library);
        request.methodname = L"OnCommand";
        ASSERT_TRUE(CTvQELRegistrationStore::Store(request));
    }
    static CommandMessageRecord Command(const std::wstring& id, const std::wstring& type) {
        CommandMessageRecord record;
        record.command_unique_id = id;
        record.command_type = type;
        return record;
    }
    std::vector<CommandMessageRecord> Stored() {
        std::vector<CommandMessageRecord> records;
        CTvMessageStore::LoadAll(records);
        return records;
    }
    std::size_t Acks() { return env.RequestsTo("/ct/commands/updatecommandstatus").size(); }
    // The router is idle once everything queued has been taken and the calls are recorded.
    bool Idle(std::size_t calls) {
        return WaitFor([&] { return router.QueuedCount() == 0 && env.callbacks.Calls().size() >= calls; });
    }

    // How many callback calls carried the command; waits first for the call of `marker`, which the
    // router delivers after everything queued before it.
    std::size_t DeliveriesBefore(const std::wstring& marker, const std::wstring& id) {
        auto count = [&](const std::wstring& which) {
            std::size_t found = 0;
            for (const auto& call : env.callbacks.Calls()) found += call.find(L"\"" + which + L"\"") != std::wstring::npos;
            return found;
        };
        EXPECT_TRUE(WaitFor([&] { return count(marker) > 0; }, 60000));
        return count(id);
    }

    messagingtest::MessagingEnvironment env;
    CTvQELEventRouter router;
};

TEST_F(RouterTest, TheLastCallbackResultDecidesWhetherTheStoredCommandStays) {
    struct Case {
        const wchar_t* type;
        std::vector<std::wstring> libraries;
        bool kept;
    };
    const Case cases[] = {
        {L"none", {}, false},  // no registration: "LibNotPresent", done with
        {L"fail-then-succeed", {L"crash.dll", L"trusted.dll"}, false},
        {L"succeed-then-fail", {L"trusted.dll", L"crash.dll"}, true},
        {L"unsigned", {L"unsigned.dll"}, false},
        {L"missing", {L"missing.dll"}, false},
    };
    int app = 0;
    for (const Case& c : cases)
        for (const auto& library : c.libraries) Register(L"app-" + std::to_wstring(++app), c.type, library);
    router.Start();
    for (const Case& c : cases) router.OnMessage(Command(std::wstring(L"id-") + c.type, c.type));
    // Done when every command is acknowledged and only the kept one is left stored.
    ASSERT_TRUE(WaitFor([&] { return Acks() == std::size(cases) && router.QueuedCount() == 0 && Stored().size() == 1; },
                        60000));
    router.Stop();
    std::vector<std::wstring> kept;
    for (const auto& record : Stored()) kept.push_back(record.command_unique_id);
    EXPECT_EQ(kept, std::vector<std::wstring>{L"id-succeed-then-fail"});

    // At the next start the kept command is delivered again, neither stored nor acknowledged anew.
    const std::size_t acks = Acks();
    env.callbacks.ClearCalls();
    router.Start();
    ASSERT_TRUE(Idle(1));
    router.Stop();
    EXPECT_EQ(Acks(), acks);
    EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(RouterTest, AStopDuringADeliveryWaitsForEveryRegistrationAndTheLastResultDecides) {
    struct Case {
        std::int32_t last;
        bool kept;
    };
    for (const Case c : {Case{kCallbackSucceeded, false}, Case{kCallbackTimedOut, true}}) {
        SCOPED_TRACE(c.last);
        Register(L"app-a", L"scan", L"trusted.dll");
        Register(L"app-b", L"scan", L"crash.dll");
        std::vector<std::wstring> called;
        router.SetDeliveryForTest([&](const std::wstring& library, const std::wstring&,
                                      const std::wstring&) -> std::int32_t {
            called.push_back(library);
            if (called.size() == 1) {
                router.RequestStop();  // asked while the first registration has the command
                return kCallbackSucceeded;
            }
            return c.last;
        });
        router.Start();
        router.OnMessage(Command(L"stop-1", L"scan"));
        ASSERT_TRUE(WaitFor([&] { return called.size() == 2 || router.IsIdle(); }));
        router.Stop();
        EXPECT_EQ(called.size(), 2u);
        EXPECT_EQ(Stored().size(), c.kept ? 1u : 0u);
        ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"DELETE FROM tb_messages"));
        CTvQELRegistrationStore::DeleteApp(L"app-a");
        CTvQELRegistrationStore::DeleteApp(L"app-b");
    }
}

TEST_F(RouterTest, ACommandThatCannotBeStoredIsNeitherAcknowledgedNorDeliveredUntilItIs) {
    Register(L"app", L"scan", L"trusted.dll");
    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"CREATE TRIGGER refuse BEFORE INSERT ON tb_messages "
                                                              L"BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    router.Start();
    router.OnMessage(Command(L"s-1", L"scan"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Acks(), 0u);
    EXPECT_TRUE(env.callbacks.Calls().empty());
    EXPECT_EQ(router.QueuedCount(), 1u);

    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"DROP TRIGGER refuse"));
    ASSERT_TRUE(WaitFor([&] { return !env.callbacks.Calls().empty(); }, 30000));
    EXPECT_EQ(Acks(), 1u);
}

TEST_F(RouterTest, AFailedAcknowledgementIsKeptForTheTaskOnceAndTheResendIsNotDelivered) {
    Register(L"app", L"scan", L"trusted.dll");
    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", cloudsim::Answer().Status(500).Json("{}")));
    router.Start();
    router.OnMessage(Command(L"a-1", L"scan"));
    ASSERT_TRUE(Idle(1));
    // Unacknowledged, the tracker sends it again: the router knows it by its owed acknowledgement.
    router.OnMessage(Command(L"a-1", L"scan"));
    router.OnMessage(Command(L"a-2", L"scan"));
    EXPECT_EQ(DeliveriesBefore(L"a-2", L"a-1"), 1u);
    std::vector<std::wstring> ids;
    CTvMessageAcknowledgeStore::GetMessageIds(CTvMessageAcknowledgeStore::kUpdateMessageSender, ids);
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"a-1", L"a-2"}));
}

TEST_F(RouterTest, AStoredCommandQueuedWhileTheRouterIsStoppedIsDeliveredOnce) {
    Register(L"app", L"scan", L"trusted.dll");
    router.Start();
    router.Stop();
    // As the pull hands a command over: stored and acknowledged already.
    CommandMessageRecord pulled = Command(L"q-1", L"scan");
    std::int64_t rowId = 0;
    ASSERT_EQ(CTvMessageStore::Store(pulled, rowId), CTvMessageStore::StoreResult::Stored);
    pulled.m_rowid = std::to_wstring(rowId);
    pulled.m_status = 3;
    router.OnMessage(pulled);
    // The next start reads the same row from the table.
    router.Start();
    router.OnMessage(Command(L"q-2", L"scan"));
    EXPECT_EQ(DeliveriesBefore(L"q-2", L"q-1"), 1u);
    EXPECT_TRUE(WaitFor([&] { return Stored().empty(); }));
}

TEST_F(RouterTest, ACommandPushedAndPulledBeforeTheRouterStoredItIsDeliveredOnce) {
    Register(L"app", L"scan", L"trusted.dll");
    env.Config().m_pEventRouter = &router;
    CTvLightStreamerClient push;
    push.OnLS_Update(1, {L"1", L"0", L"DEVICE-1", L"w-1", L"scan", L"0", LR"({"a":"b"})"});
    ASSERT_EQ(router.QueuedCount(), 1u);

    // Not acknowledged yet, so the tracker still offers it to the pull that every subscription makes.
    env.State("pending",
              R"([{"next_call_on":"now+60","pending_commands":[{"command_unique_id":"w-1","command_type":"scan"}]}])");
    CTvGetPendingCommand pull;
    std::vector<CommandMessageRecord> pulled;
    EXPECT_TRUE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), pulled, L"true"));
    EXPECT_TRUE(pulled.empty());
    EXPECT_EQ(Acks(), 0u);
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(L"w-1"));

    router.Start();
    router.OnMessage(Command(L"w-2", L"scan"));
    EXPECT_EQ(DeliveriesBefore(L"w-2", L"w-1"), 1u);
    EXPECT_EQ(Acks(), 2u);
    // Stored and acknowledged: a later resend is the tracker's to decide.
    EXPECT_FALSE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(L"w-1"));
}

TEST_F(RouterTest, ACommandWhoseCallbackMessageCanNeverBeDeliveredIsDeleted) {
    Register(L"app", L"scan", L"trusted.dll");
    CommandMessageRecord big = Command(L"big-1", L"scan");
    big.params = {{L"data", std::wstring(kMaxCallbackMessageBytes, L'd')}};
    qeltest::LogCapture log;
    router.Start();
    router.OnMessage(big);
    router.OnMessage(Command(L"small-1", L"scan"));
    EXPECT_EQ(DeliveriesBefore(L"small-1", L"big-1"), 0u);
    ASSERT_TRUE(WaitFor([&] { return Stored().empty(); }));
    EXPECT_TRUE(log.Contains("message big-1 is deleted: its callback message of ")) << log.Text().substr(0, 2000);
}

TEST_F(RouterTest, StoredRowsThatAreNoCommandsAreDeletedWhenRead) {
    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"INSERT INTO tb_messages(message) VALUES('not json')"));
    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"INSERT INTO tb_messages(message) VALUES('{\"a\":\"b\"}')"));
    CommandMessageRecord record = Command(L"ok-1", L"scan");
    std::int64_t rowId = 0;
    ASSERT_EQ(CTvMessageStore::Store(record, rowId), CTvMessageStore::StoreResult::Stored);
    EXPECT_EQ(rowId, 3);
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].m_rowid, L"3");
    EXPECT_EQ(stored[0].m_status, 2);
    EXPECT_EQ(Stored().size(), 1u);  // the two bad rows are gone
    EXPECT_TRUE(CTvMessageStore::Delete(stored[0]));
    stored.clear();
    EXPECT_TRUE(CTvMessageStore::LoadAll(stored)) << "read whole, nothing left";
    EXPECT_TRUE(stored.empty());
}

}  // namespace
