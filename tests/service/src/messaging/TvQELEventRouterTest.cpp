// The command router with real callback processes and a real core.db: what each callback result
// does to the stored command, a command that cannot be stored, a failed acknowledgement, and
// stored rows that no longer read as commands.
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvQELEventRouter.h"
#include "messaging/TvQELRegistrationStore.h"

#include "base/QELConstants.h"
#include "service/src/messaging/MessagingTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using callbacktest::Library;
using messagingtest::WaitFor;

namespace {

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.started); }
    void TearDown() override { router.Stop(); }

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

TEST_F(RouterTest, AFailedAcknowledgementIsKeptForTheTaskOnce) {
    Register(L"app", L"scan", L"trusted.dll");
    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", cloudsim::Answer().Status(500).Json("{}")));
    router.Start();
    router.OnMessage(Command(L"a-1", L"scan"));
    router.OnMessage(Command(L"a-1", L"scan"));
    ASSERT_TRUE(Idle(2));
    std::vector<std::wstring> ids;
    CTvMessageAcknowledgeStore::GetMessageIds(CTvMessageAcknowledgeStore::kUpdateMessageSender, ids);
    EXPECT_EQ(ids, std::vector<std::wstring>{L"a-1"});
}

TEST_F(RouterTest, StoredRowsThatAreNoCommandsAreDeletedWhenRead) {
    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"INSERT INTO tb_messages(message) VALUES('not json')"));
    ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"INSERT INTO tb_messages(message) VALUES('{\"a\":\"b\"}')"));
    CommandMessageRecord record = Command(L"ok-1", L"scan");
    std::int64_t rowId = 0;
    ASSERT_TRUE(CTvMessageStore::Store(record, rowId));
    EXPECT_EQ(rowId, 3);
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].m_rowid, L"3");
    EXPECT_EQ(stored[0].m_status, 2);
    EXPECT_EQ(Stored().size(), 1u);  // the two bad rows are gone
    EXPECT_TRUE(CTvMessageStore::Delete(stored[0]));
    EXPECT_FALSE(CTvMessageStore::LoadAll(stored));
}

}  // namespace
