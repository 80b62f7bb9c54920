// The push session handler's updates as the protocol client reports them (which reach the router,
// which are dropped, and what the message-id cache keeps), a stop at every step of a session
// against the simulator's streaming server, and the name-service locator.
#include "base/ITvQELMessagingCallback.h"
#include "messaging/TvLightStreamerClient.h"
#include "messaging/TvLightStreamerLocator.h"
#include "messaging/TvMessagesCache.h"

#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
        {"an id of 1 MiB", Fields(std::wstring(1 << 20, L'i'), LR"({"a":"b"})"), false, {}},
        {"an id with CR LF", Fields(L"c\r\nX-Injected: 1", LR"({"a":"b"})"), false, {}},
        {"an id with NUL", Fields(std::wstring(L"c\0d", 3), LR"({"a":"b"})"), false, {}},
        {"a type of 257 characters", Fields(L"c-6", LR"({"a":"b"})", std::wstring(257, L't')), false, {}},
        {"an id of 256 characters", Fields(std::wstring(256, L'i'), LR"({"a":"b"})"), true, {{L"a", L"b"}}},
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
        // A dropped update frees its id; a handed-over command keeps it until the router has stored
        // and acknowledged it, which this router stands in for.
        if (c.fields.size() == 7) {
            EXPECT_EQ(CTvMessagesCache::Instance().DoesMessageIdExistInCache(c.fields[3]), c.handed) << c.name;
            CTvMessagesCache::Instance().RemoveMessageId(c.fields[3]);
        }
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

// A session handler that can take a stop at the moment a rebind begins.
class SteppedClient : public CTvLightStreamerClient {
public:
    bool OnLS_Loop(int holdingTime) override {
        if (stopAtRebind) StopSession();
        return CTvLightStreamerClient::OnLS_Loop(holdingTime);
    }
    bool stopAtRebind = false;
};

// Runs one session on a thread of its own, as the messaging thread does.
class Session {
public:
    Session(SteppedClient& client, const std::wstring& server)
        : m_client(client), m_thread([this, server] {
              m_client.Execute(server);
              m_done = true;
          }) {}
    ~Session() {
        m_client.StopSession();
        m_thread.join();
    }
    bool Done() const { return m_done.load(); }

private:
    SteppedClient& m_client;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(LightStreamerSession, AStopAtEveryStepEndsTheSession) {
    messagingtest::MessagingEnvironment env;
    ASSERT_TRUE(env.started);
    RecordingRouter router;
    env.Config().m_pEventRouter = &router;
    // The server holds its answer back this long. Under Wine a cancelled request still waits for
    // the server's next bytes (or WinHTTP's 30 s receive limit); the session must end then rather
    // than go on into a stream.
    constexpr int kStall = 5000;
    const std::string create = "/ls/lightstreamer/create_session.txt";
    const std::string bind = "/ls/lightstreamer/bind_session.txt";
    std::vector<std::string> probing{"OK\r\nSessionId:S9\r\n\r\n"};
    probing.resize(24, "PROBE\r\n");
    struct Case {
        const char* step;
        std::vector<std::pair<std::string, Answer>> routes;
        bool loop;          // the server asks for a rebind once subscribed
        bool stopAtRebind;  // the stop comes as the rebind begins
        std::string stopWhen;  // the stop comes once this path was requested
    };
    const Case cases[] = {
        {"create", {{create, Answer().DelayMs(kStall)}}, false, false, create},
        {"header phase", {{create, Answer().Chunks({"OK\r\n", "SessionId:S9\r\n\r\n"}, kStall)}}, false, false, create},
        {"stream", {}, false, false, "/ls/lightstreamer/control.txt"},
        {"bind", {{bind, Answer().DelayMs(kStall)}}, true, false, bind},
        // A bind that was sent would get a stream that probes every 5 s for two minutes.
        {"rebind", {{bind, Answer().Chunks(probing, kStall)}}, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(env.sim.Clear());
        ASSERT_TRUE(env.sim.Route(create, std::vector<Answer>{}));
        ASSERT_TRUE(env.sim.Route(bind, std::vector<Answer>{}));
        for (const auto& [path, answer] : c.routes) ASSERT_TRUE(env.sim.Route(path, answer));
        SteppedClient client;
        client.stopAtRebind = c.stopAtRebind;
        {
            Session session(client, env.sim.HttpsUrl(L"/ls/"));
            if (c.loop) {
                ASSERT_TRUE(messagingtest::WaitFor([&] { return !env.RequestsTo("/ls/lightstreamer/control.txt").empty(); }));
                ASSERT_TRUE(env.Push({"LOOP"}));
            }
            if (!c.stopWhen.empty()) {
                ASSERT_TRUE(messagingtest::WaitFor([&] { return !env.RequestsTo(c.stopWhen).empty(); }));
                client.StopSession();
            }
            // Well before the header phase's limit of a minute, which a lost stop waits out.
            EXPECT_TRUE(messagingtest::WaitFor([&] { return session.Done(); }, 45000));
        }
    }
    env.Config().m_pEventRouter = nullptr;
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
