// The push session handler's updates as the protocol client reports them (which reach the router,
// which are dropped, and what the message-id cache keeps), and the name-service locator against
// the simulator.
#include "base/ITvQELMessagingCallback.h"
#include "messaging/TvLightStreamerClient.h"
#include "messaging/TvLightStreamerLocator.h"
#include "messaging/TvMessagesCache.h"

#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

class RecordingRouter : public ITvQELMessagingCallback {
public:
    void OnMessage(const CommandMessageRecord& command) override { commands.push_back(command); }
    std::vector<CommandMessageRecord> commands;
};

std::vector<std::wstring> Fields(const std::wstring& id, const std::wstring& params, const std::wstring& type = L"scan") {
    return {L"1", L"0", L"DEVICE-1", id, type, L"0", params};
}

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() : env(false) { env.Config().m_pEventRouter = &router; }
    ~UpdateTest() override { env.Config().m_pEventRouter = nullptr; }

    messagingtest::MessagingEnvironment env;
    RecordingRouter router;
    CTvLightStreamerClient client;
};

TEST_F(UpdateTest, WhichUpdatesReachTheRouter) {
    struct Case {
        const char* name;
        std::vector<std::wstring> fields;
        bool handed;
        std::vector<std::pair<std::wstring, std::wstring>> params;  // of the handed command
    };
    const Case cases[] = {
        {"fields missing", {L"1", L"0", L"DEVICE-1", L"a", L"scan", L"0"}, false, {}},
        {"a command", Fields(L"c-1", LR"({"action":"full","n":2})"), true, {{L"action", L"full"}}},
        {"empty parameters keep the last ones", Fields(L"c-2", L""), true, {{L"action", L"full"}}},
        {"# clears them", Fields(L"c-3", L"#"), true, {}},
        {"no string member", Fields(L"c-4", LR"({"n":2})"), false, {}},
        {"not json", Fields(L"c-5", L"{oops"), false, {}},
        {"the snapshot marker", Fields(L"_Init_", LR"({"action":"x"})"), false, {}},
        {"the snapshot marker again", Fields(L"_Init_", LR"({"action":"x"})"), false, {}},
        {"a dropped id sent again", Fields(L"c-4", LR"({"action":"again"})"), true, {{L"action", L"again"}}},
        {"a handed-over id sent again", Fields(L"c-1", LR"({"action":"again"})"), true, {{L"action", L"again"}}},
    };
    for (const Case& c : cases) {
        router.commands.clear();
        client.OnLS_Update(1, c.fields);
        ASSERT_EQ(router.commands.size(), c.handed ? 1u : 0u) << c.name;
        if (c.handed) {
            EXPECT_EQ(router.commands[0].command_unique_id, c.fields[3]) << c.name;
            EXPECT_EQ(router.commands[0].params, c.params) << c.name;
            EXPECT_TRUE(router.commands[0].IsRealTimeMsg);
        }
        // Whatever happened, the id is free for the next update.
        if (c.fields.size() == 7) EXPECT_FALSE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(c.fields[3]));
    }
}

TEST_F(UpdateTest, AnIdBeingProcessedElsewhereIsADuplicate) {
    ASSERT_TRUE(CTvMessagesCache::Instance().AddMessageId(L"busy", L"scan"));
    client.OnLS_Update(1, Fields(L"busy", LR"({"a":"b"})"));
    EXPECT_TRUE(router.commands.empty());
    EXPECT_TRUE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(L"busy"));  // still the other's

    env.Config().m_pEventRouter = nullptr;
    client.OnLS_Update(1, Fields(L"nobody", LR"({"a":"b"})"));
    EXPECT_FALSE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(L"nobody"));
}

TEST(Locator, EachServerIsLoggedAsTheNameServiceGaveIt) {
    messagingtest::MessagingEnvironment env;
    ASSERT_TRUE(env.started);
    qeltest::LogCapture log;
    const std::string https = env.Utf8(env.sim.HttpsUrl(L"/a"));
    ASSERT_TRUE(env.sim.Route("/lns/streaming/servername", Answer().Body("[\"" + https + "\"]")));
    CTvLightStreamerLocator locator;
    EXPECT_EQ(locator.Execute(env.sim.HttpsUrl(L"/lns/")), std::vector<std::wstring>{env.sim.HttpsUrl(L"/a/")});
    EXPECT_TRUE(log.Contains("Streaming server " + https + " is available")) << log.Text();
    EXPECT_FALSE(log.Contains("Streaming server " + https + "/ is available")) << log.Text();
}

TEST(Locator, ServersFromTheNameService) {
    messagingtest::MessagingEnvironment env;
    ASSERT_TRUE(env.started);
    const std::string https = env.Utf8(env.sim.HttpsUrl(L"/a"));
    struct Case {
        std::string answer;
        std::vector<std::wstring> servers;
    };
    const Case cases[] = {
        {"[\"" + https + "/\", \"" + https + "\", \"\", 5]", {env.sim.HttpsUrl(L"/a/"), env.sim.HttpsUrl(L"/a/")}},
        {"{\"servers\": [\"" + https + "\"]}", {}},
        {"[\"" + env.Utf8(env.sim.HttpUrl(L"/plain/")) + "\"]", {}},
        {"not json", {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(env.sim.Route("/lns/streaming/servername", Answer().Body(c.answer)));
        CTvLightStreamerLocator locator;
        EXPECT_EQ(locator.Execute(env.sim.HttpsUrl(L"/lns/")), c.servers) << c.answer;
    }
    CTvLightStreamerLocator locator;
    EXPECT_TRUE(locator.Execute(L"").empty());
    ASSERT_TRUE(env.sim.Route("/lns/streaming/servername", Answer().Status(500).Json("{}")));
    EXPECT_TRUE(locator.Execute(env.sim.HttpsUrl(L"/lns/")).empty());
    // The base is joined as it is given.
    ASSERT_TRUE(env.sim.Clear());
    locator.Execute(env.sim.HttpsUrl(L"/lns"));
    EXPECT_EQ(env.sim.Requests().at(0).path, "/lnsstreaming/servername");
}

}  // namespace
