// The Lightstreamer protocol client's receiving side: chunks cut into lines at any byte (inside a
// UTF-8 character too), the header phase of a session answer, the line table with its precedence,
// control error answers, and the bounds that end a misbehaving session.
#include "messaging/TvLSClient.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

// Writes each callback as one text, e.g. "update 2 [1|x||]".
class Recorder : public ITvLSCallback {
public:
    bool OnLS_EndOfSnapshot(int table, int item) override { return Add(L"eos " + N(table) + L" " + N(item)); }
    bool OnLS_MessageOverflow(int table, int item, int size) override {
        return Add(L"overflow " + N(table) + L" " + N(item) + L" " + N(size));
    }
    bool OnLS_AsynchronousSendMessageOutcome(int sequence, int prog, int code, const std::wstring& message) override {
        return Add(L"msg " + N(sequence) + L" " + N(prog) + L" " + N(code) + L" [" + message + L"]");
    }
    bool OnLS_Probe() override { return Add(L"probe"); }
    bool OnLS_End(int cause) override { return Add(L"end " + N(cause)); }
    bool OnLS_Loop(int holding) override { return Add(L"loop " + N(holding)); }
    bool OnLS_Update(int table, const std::vector<std::wstring>& fields) override {
        std::wstring text = L"update " + N(table) + L" [";
        for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? L"|" : L"") + fields[i];
        return Add(text + L"]");
    }
    void OnError_LSEnd(int cause) override { Add(L"error end " + N(cause)); }
    void OnError_LSSyncError() override { Add(L"error sync"); }
    void OnError_LSError(int code, const std::wstring& message) override {
        Add(L"error " + N(code) + L" [" + message + L"]");
    }

    std::vector<std::wstring> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Waits until `count` calls arrived (at most 10 s).
    bool WaitFor(std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            if (Calls().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    static std::wstring N(int v) { return std::to_wstring(v); }
    bool Add(std::wstring text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(text));
        return true;
    }
    std::mutex m_mutex;
    std::vector<std::wstring> m_calls;
};

void Feed(CTvLSClient& client, const std::string& bytes) { client.onProgress(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }

// Runs the event loop on its own thread, as the messaging thread does.
class EventLoop {
public:
    explicit EventLoop(CTvLSClient& client) : m_client(client), m_thread([&client] { client.RunEventLoop(); }) {}
    ~EventLoop() {
        m_client.Stop();
        m_thread.join();
    }

private:
    CTvLSClient& m_client;
    std::thread m_thread;
};

TEST(LSClient, LinePatternsAndTheirPrecedence) {
    struct Case {
        const char* line;
        const wchar_t* call;  // nullptr: dropped
    };
    const Case cases[] = {
        {"PROBE", L"probe"},
        {"1,1,EOS", L"eos 1 1"},
        {"1,2,OV7", L"overflow 1 2 7"},
        {"2,1|x||", L"update 2 [1|x||]"},
        {"1,1|$$|\\u0041\\u0042c|#|$", L"update 1 [1|$|ABc||]"},
        {"LOOP", L"loop -1"},
        {"LOOP 5000", L"loop 5000"},
        {"END 31", L"end 31"},
        {"END", L"end -1"},
        {"MSG,3,4,DONE", L"msg 3 4 -1 []"},
        {"MSG,3,4,ERR,40,bad thing", L"msg 3 4 40 [bad thing]"},
        {"PROBE2", nullptr},
        {"SYNC ERROR", nullptr},
        {"x,1,EOS", nullptr},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        {
            EventLoop loop(client);
            Feed(client, std::string(c.line) + "\r\nPROBE\r\n");
            ASSERT_TRUE(recorder.WaitFor(c.call ? 2 : 1)) << c.line;
        }
        const std::vector<std::wstring> calls = recorder.Calls();
        if (c.call) {
            ASSERT_EQ(calls.size(), 2u) << c.line;
            EXPECT_EQ(calls[0], c.call) << c.line;
        } else {
            EXPECT_EQ(calls, std::vector<std::wstring>{L"probe"}) << c.line;
        }
    }
}

TEST(LSClient, ChunksSplitAtEveryByteGiveTheSameLines) {
    // "é" is two bytes and "€" three in UTF-8.
    const std::string stream = "1,1|caf\xC3\xA9|\xE2\x82\xAC|v\r\nPROBE\r\n1,1||last\r\n";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        {
            EventLoop loop(client);
            Feed(client, stream.substr(0, cut));
            Feed(client, stream.substr(cut));
            ASSERT_TRUE(recorder.WaitFor(3)) << cut;
        }
        EXPECT_EQ(recorder.Calls(),
                  (std::vector<std::wstring>{L"update 1 [1|caf\u00e9|\u20ac|v]", L"probe", L"update 1 [1||last]"}))
            << "cut at " << cut;
    }
}

TEST(LSClient, SessionAnswerHeaderPhase) {
    struct Case {
        const char* answer;
        bool ok;
        const wchar_t* sessionId;
    };
    const Case cases[] = {
        {"OK\r\nSessionId:S1\r\nKeepaliveMillis:5000\r\n\r\n", true, L"S1"},
        {"OK\r\nControlAddress:host:443\r\nSessionId:S2\r\n\r\n", true, L"S2"},
        {"OK\r\nSessionId:\r\n\r\n", false, L""},
        {"OK\r\nSessionId:A\r\nSessionId:B\r\n\r\n", true, L"A"},
        {"ERROR\r\nSessionId:S3\r\n\r\n", false, L""},
        {"OK\r\nNoSession:1\r\n\r\n", false, L""},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        Feed(client, c.answer);
        std::wstring id = L"old";
        EXPECT_EQ(client.ReadSessionAnswer(id), c.ok) << c.answer;
        EXPECT_EQ(id, c.sessionId) << c.answer;
    }
}

TEST(LSClient, LinesAfterTheHeaderPhaseWaitForTheEventLoop) {
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    Feed(client, "OK\r\nSessionId:S1\r\n\r\nPROBE\r\n1,1|par");
    std::wstring id;
    ASSERT_TRUE(client.ReadSessionAnswer(id));
    EXPECT_EQ(id, L"S1");
    {
        EventLoop loop(client);
        Feed(client, "tial\r\n");
        ASSERT_TRUE(recorder.WaitFor(2));
    }
    EXPECT_EQ(recorder.Calls(), (std::vector<std::wstring>{L"probe", L"update 1 [1|partial]"}));
}

TEST(LSClient, StopEndsTheHeaderPhaseAndTheLoop) {
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    Feed(client, "OK\r\n");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Stop();
    });
    std::wstring id;
    EXPECT_FALSE(client.ReadSessionAnswer(id));
    stopper.join();
    EXPECT_TRUE(client.IsStopping());
    // Until the next Init every wait returns at once.
    client.RunEventLoop();
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    EXPECT_FALSE(client.IsStopping());
}

TEST(LSClient, ControlErrorAnswers) {
    struct Case {
        const wchar_t* first;
        std::vector<std::wstring> more;
        const wchar_t* call;  // nullptr: none
    };
    const Case cases[] = {
        {L"SYNC ERROR", {}, L"error sync"},
        {L"END", {L"7"}, L"error end 7"},
        {L"END", {}, L"error end -1"},
        {L"ERROR", {L"21", L"bad table"}, L"error 21 [bad table]"},
        {L"WHAT", {L"1"}, nullptr},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        std::size_t next = 0;
        client.ParseErrorResponse(c.first, [&](std::wstring& line) {
            if (next >= c.more.size()) return false;
            line = c.more[next++];
            return true;
        });
        if (c.call) {
            EXPECT_EQ(recorder.Calls(), std::vector<std::wstring>{c.call}) << c.first;
        } else {
            EXPECT_TRUE(recorder.Calls().empty()) << c.first;
        }
    }
}

TEST(LSClient, ASessionBeyondTheBoundsIsEnded) {
    {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        qeltest::LogCapture log;
        Feed(client, std::string(CTvLSClient::kMaxLineLength + 1, 'x'));
        EXPECT_TRUE(client.IsStopping());
        EXPECT_TRUE(log.Contains("Line too long")) << log.Text();
    }
    {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        std::string many;
        for (std::size_t i = 0; i <= CTvLSClient::kMaxQueuedLines; ++i) many += "PROBE\r\n";
        Feed(client, many);
        EXPECT_TRUE(client.IsStopping());
        // Nothing more is taken once the session is ended.
        Feed(client, "PROBE\r\n");
        client.RunEventLoop();
        EXPECT_TRUE(recorder.Calls().empty());
    }
}

TEST(LSClient, RequestParametersKeepTheirFirstOrder) {
    LSRequestParams params;
    EXPECT_EQ(params.Encode(), L"");
    params.SetSession(L"S1");
    params.SetOp(L"add");
    params.SetTable(L"1");
    params.SetSession(L"S2");
    EXPECT_EQ(params.Encode(), L"LS_session=S2&LS_op=add&LS_table=1");
}

}  // namespace
