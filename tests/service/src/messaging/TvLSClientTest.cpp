// The Lightstreamer protocol client: chunks cut into lines at any byte (inside a UTF-8 character
// too), the header phase of a session answer, the line table with its precedence and lines at the
// length limit, control and session answers and their status, the bounds that end a misbehaving
// session, the form bodies, and how much of a peer's text the log shows.
#include "messaging/TvLSClient.h"

#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <windows.h>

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
    // The error callbacks write the prefix "error", so an END in a control answer ("error end 7")
    // can be told from an END line in the stream ("end 31").
    void OnError_LSEnd(int cause) override { Add(L"error end " + N(cause)); }
    void OnError_LSSyncError() override { Add(L"error sync"); }
    void OnError_LSError(int code, const std::wstring& message) override {
        Add(L"error " + N(code) + L" [" + message + L"]");
    }

    // Returns a copy taken under the lock, because the event loop's thread may be adding calls
    // while the test reads.
    std::vector<std::wstring> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Waits until `count` calls arrived (at most 10 s).
    bool WaitFor(std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            // More calls than asked for also count as success, so tests compare the whole list
            // afterwards to catch extra ones.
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

// Hands bytes to the client's receive function directly, with no connection involved. That is why
// most tests here can use a made-up address and choose where a chunk ends.
void Feed(CTvLSClient& client, const std::string& bytes) { client.onProgress(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }

// The stack the messaging thread gets: the service host's image reserves the linker's default.
constexpr SIZE_T kProductionStackBytes = 2 * 1024 * 1024;

// Runs the event loop on a thread of its own with the messaging thread's stack size.
class EventLoop {
public:
    // The thread starts running in this initializer, so the client must have been through Init
    // before. CreateThread is used because std::thread cannot set a stack size; without the
    // reservation flag the size would be taken as memory to commit, not as the limit to reserve.
    explicit EventLoop(CTvLSClient& client)
        : m_client(client),
          m_thread(CreateThread(nullptr, kProductionStackBytes, Run, &client, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                nullptr)) {
        EXPECT_NE(m_thread, nullptr);
    }
    // Stops the client and waits for the thread, so once the scope closes no further callback can
    // arrive and the recorder's list is final. Tests therefore keep the loop in an inner block and
    // compare after it.
    ~EventLoop() {
        m_client.Stop();
        if (!m_thread) return;
        WaitForSingleObject(m_thread, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(m_thread, &code);
        // Run returns 0, so another code means the thread ended in some other way.
        EXPECT_EQ(code, 0u);
        CloseHandle(m_thread);
    }

private:
    static DWORD WINAPI Run(void* client) {
        static_cast<CTvLSClient*>(client)->RunEventLoop();
        return 0;
    }
    CTvLSClient& m_client;
    HANDLE m_thread;
};

// Each line is fed with a PROBE behind it as a marker. Once the probe is recorded, the line before
// it has been handled, so a dropped line can be proved by the probe standing alone instead of by
// waiting for nothing.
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
        {"1,1,EOSx", L"update 1 [1,EOSx]"},
        {"1,2,OV", L"update 1 [2,OV]"},
        {"1,1|a\nb", nullptr},  // "." takes no line terminator
        {"LOOP ", L"loop -1"},
        {"LOOP12", L"loop 12"},
        {"LOOP 1 ", nullptr},
        {"END  1", nullptr},
        {"MSG,3,4,DONEERR,1,x", nullptr},
        {"MSG,3,4,ERR,40,", L"msg 3 4 40 []"},
        {"MSG,3,4,ERR,,x", nullptr},
        {"MSG,3,,DONE", nullptr},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        {
            EventLoop loop(client);
            Feed(client, std::string(c.line) + "\r\nPROBE\r\n");
            // The wait has to come before the block ends, since leaving it stops the client and
            // lines still queued then would not be delivered.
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

// Runs on the small production stack, so matching a line of the greatest length must not need
// stack that grows with the line beyond that size.
TEST(LSClient, LinesAtTheLengthLimitAreDispatched) {
    const std::string update = "1,1|0|DEVICE-1|id|type|0|";
    const std::string message = "MSG,1,2,ERR,40,";
    const std::size_t limit = CTvLSClient::kMaxLineLength;
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    {
        EventLoop loop(client);
        // The prefix has 25 characters and is filled with limit - 25 more, so the line is exactly
        // at the limit; the line end is not counted.
        Feed(client, update + std::string(limit - update.size(), 'p') + "\r\n");
        Feed(client, message + std::string(limit - message.size(), 'm') + "\r\n");
        ASSERT_TRUE(recorder.WaitFor(2));
        EXPECT_FALSE(client.IsStopping());
    }
    const std::vector<std::wstring> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], L"update 1 [1|0|DEVICE-1|id|type|0|" + std::wstring(limit - update.size(), L'p') + L"]");
    EXPECT_EQ(calls[1], L"msg 1 2 40 [" + std::wstring(limit - message.size(), L'm') + L"]");

    // A whole line one character longer ends the session as an unfinished one does.
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    // No event loop is running: the length is checked while the bytes are taken in.
    Feed(client, update + std::string(limit + 1 - update.size(), 'p') + "\r\n");
    EXPECT_TRUE(client.IsStopping());
}

TEST(LSClient, ChunksSplitAtEveryByteGiveTheSameLines) {
    // "é" is two bytes and "€" three in UTF-8.
    const std::string stream = "1,1|caf\xC3\xA9|\xE2\x82\xAC|v\r\nPROBE\r\n1,1||last\r\n";
    // Cuts at 0 and at the full length are included, so an empty chunk is covered before and after
    // the data. A cut at 8 parts the two bytes of "é", and other cuts part a \r from its \n.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        {
            EventLoop loop(client);
            Feed(client, stream.substr(0, cut));
            Feed(client, stream.substr(cut));
            // Three calls are expected for any cut; a character decoded too early or a line end
            // missed would change their text or number.
            ASSERT_TRUE(recorder.WaitFor(3)) << cut;
        }
        EXPECT_EQ(recorder.Calls(),
                  (std::vector<std::wstring>{L"update 1 [1|caf\u00e9|\u20ac|v]", L"probe", L"update 1 [1||last]"}))
            << "cut at " << cut;
    }
}

// The whole answer is fed before it is read, so nothing here depends on timing.
TEST(LSClient, SessionAnswerHeaderPhase) {
    struct Case {
        const char* answer;
        bool ok;
        const wchar_t* sessionId;
    };
    // The first line must be OK and a usable id must come before the blank line. Of two ids the
    // first counts (A, not B), and unknown or unneeded header lines are passed over. An id with
    // characters such as & or a space is refused, not cleaned up.
    const Case cases[] = {
        {"OK\r\nSessionId:S1\r\nKeepaliveMillis:5000\r\n\r\n", true, L"S1"},
        {"OK\r\nControlAddress:host:443\r\nSessionId:S2\r\n\r\n", true, L"S2"},
        {"OK\r\nSessionId:\r\n\r\n", false, L""},
        {"OK\r\nSessionId:A\r\nSessionId:B\r\n\r\n", true, L"A"},
        {"ERROR\r\nSessionId:S3\r\n\r\n", false, L""},
        {"OK\r\nNoSession:1\r\n\r\n", false, L""},
        {"OK\r\nSessionId:S1-2_3.x\r\n\r\n", true, L"S1-2_3.x"},
        // It would go into the later requests' forms as it stands.
        {"OK\r\nSessionId:S1&LS_op=delete\r\n\r\n", false, L""},
        {"OK\r\nSessionId:S 1\r\n\r\n", false, L""},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        Feed(client, c.answer);
        // The old value shows that a refused answer clears the id, so a caller cannot go on with
        // the previous session.
        std::wstring id = L"old";
        EXPECT_EQ(client.ReadSessionAnswer(id), c.ok) << c.answer;
        EXPECT_EQ(id, c.sessionId) << c.answer;
    }
}

// The limit is twice the keep-alive plus 5000 ms: 5000 gives 15000. A missing, zero or negative
// value gives 65000, which is what 30000 would give.
TEST(LSClient, TheSilenceLimitFollowsTheAnnouncedKeepAliveUpToACeiling) {
    // The largest case, 2147483647, doubled and with 5000 added no longer fits in 32 bits, so the
    // value has to be capped before it is used in 32-bit arithmetic.
    constexpr std::uint32_t kCeiling = CTvLSClient::kMaxKeepaliveMs * 2 + 5000;
    struct Case {
        const char* keepalive;  // nullptr: not announced
        std::uint32_t limitMs;
    };
    const Case cases[] = {
        {"5000", 15000},       {nullptr, 65000},        {"0", 65000},
        {"-5", 65000},         {"3600000", kCeiling},   {"3600001", kCeiling},
        {"2147483647", kCeiling},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        // The keep-alive line is left out altogether for the null case; the last "\r\n" is the
        // blank line that ends the header.
        Feed(client, std::string("OK\r\nSessionId:S1\r\n") +
                         (c.keepalive ? std::string("KeepaliveMillis:") + c.keepalive + "\r\n" : "") + "\r\n");
        std::wstring id;
        ASSERT_TRUE(client.ReadSessionAnswer(id));
        EXPECT_EQ(client.SilenceLimitMs(), c.limitMs) << (c.keepalive ? c.keepalive : "none");
    }
}

TEST(LSClient, LinesAfterTheHeaderPhaseWaitForTheEventLoop) {
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    // One chunk carries the header, a whole line and half a line. Reading the answer must take
    // lines up to the blank one and no further.
    Feed(client, "OK\r\nSessionId:S1\r\n\r\nPROBE\r\n1,1|par");
    std::wstring id;
    ASSERT_TRUE(client.ReadSessionAnswer(id));
    EXPECT_EQ(id, L"S1");
    {
        EventLoop loop(client);
        // Completes the "1,1|par" kept from the first chunk, which shows that the unfinished rest
        // survives the change from header phase to event loop.
        Feed(client, "tial\r\n");
        ASSERT_TRUE(recorder.WaitFor(2));
    }
    EXPECT_EQ(recorder.Calls(), (std::vector<std::wstring>{L"probe", L"update 1 [1|partial]"}));
}

TEST(LSClient, StopEndsTheHeaderPhaseAndTheLoop) {
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    // No blank line follows, so the answer stays unfinished and ReadSessionAnswer waits until Stop
    // is called on the other thread.
    Feed(client, "OK\r\n");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Stop();
    });
    std::wstring id;
    EXPECT_FALSE(client.ReadSessionAnswer(id));
    // Joined before the state is read, and before the client the thread refers to can go out of
    // scope.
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
        // The lines that follow the first one; the reader below hands them out one at a time and
        // returns false when they run out, as at the end of an answer.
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
        // No event loop is needed: the callback is called inside ParseErrorResponse, so the
        // recorder can be read right after it. END asks for a second line and reports -1 when
        // there is none.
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
        // One character over the limit and no line end: the client must not keep collecting in the
        // hope of one, or a peer could fill memory with a single line.
        Feed(client, std::string(CTvLSClient::kMaxLineLength + 1, 'x'));
        EXPECT_TRUE(client.IsStopping());
        EXPECT_TRUE(log.Contains("Line too long")) << log.Text();
    }
    {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        std::string many;
        // The <= makes one line more than the queue may hold. The lines are short, so that their
        // number is what counts and not their length.
        for (std::size_t i = 0; i <= CTvLSClient::kMaxQueuedLines; ++i) many += "PROBE\r\n";
        Feed(client, many);
        EXPECT_TRUE(client.IsStopping());
        // Nothing more is taken once the session is ended.
        Feed(client, "PROBE\r\n");
        // Can be called on the test's own thread because it returns at once for an ended session.
        // The lines queued before the end are not delivered either.
        client.RunEventLoop();
        EXPECT_TRUE(recorder.Calls().empty());
    }
}

// Lines within the line bound and the count bound still end the session once the text waiting
// for the event loop passes its total bound.
TEST(LSClient, TheTextWaitingForTheLoopIsBoundedInTotal) {
    // The four characters "1,1|" and the fill make a line of exactly the greatest length, so the
    // line bound is not what ends the session here.
    const std::string line = "1,1|" + std::string(CTvLSClient::kMaxLineLength - 4, 'w') + "\r\n";
    // Whole lines that fit under the total bound. With a bound of 10 and lines of 4 this is 2: two
    // lines make 8 and are kept, a third makes 12 and goes over.
    const std::size_t fit = CTvLSClient::kMaxWaitingCharacters / CTvLSClient::kMaxLineLength;
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    qeltest::LogCapture log;
    for (std::size_t i = 0; i < fit; ++i) Feed(client, line);
    EXPECT_FALSE(client.IsStopping());
    Feed(client, line);
    EXPECT_TRUE(client.IsStopping());
    EXPECT_TRUE(log.Contains("Too much text waiting")) << log.Text();
    // An unfinished line counts too.
    CTvLSClient other;
    ASSERT_TRUE(other.Init(L"https://ls.test/", &recorder));
    qeltest::LogCapture unfinished;
    // Stops one line short of the bound, so there is room for about one more full line, which the
    // next two feeds use up in halves.
    for (std::size_t i = 0; i + 1 < fit; ++i) Feed(other, line);
    // Half a line that is complete, then the start of another. If the bound is a multiple of the
    // line length, say 100, this adds 54 + 4 = 58 and still fits; the 50 fed next make 108 and go
    // over although that line has not ended.
    Feed(other, "1,1|" + std::string(CTvLSClient::kMaxLineLength / 2, 'h') + "\r\n1,1|");
    EXPECT_FALSE(other.IsStopping());
    Feed(other, std::string(CTvLSClient::kMaxLineLength / 2, 'u'));
    EXPECT_TRUE(other.IsStopping());
    EXPECT_TRUE(unfinished.Contains("Too much text waiting")) << unfinished.Text();
}

// Only a successful answer is read as a session answer: the same text under another status
// gives no session, created or bound.
TEST(LSClient, SessionAnswersNeedASuccessfulStatus) {
    messagingtest::MessagingEnvironment env;
    ASSERT_TRUE(env.started);
    // A complete and valid answer, used unchanged for the three statuses, so the status alone
    // decides the result.
    const std::string answer = "OK\r\nSessionId:S1\r\nKeepaliveMillis:1000\r\n\r\n";
    for (const char* path : {"/ls/lightstreamer/create_session.txt", "/ls/lightstreamer/bind_session.txt"}) {
        for (const int status : {200, 404, 500}) {
            SCOPED_TRACE(std::string(path) + " " + std::to_string(status));
            // Replaces the simulator's own answer for this path until the next round sets another.
            ASSERT_TRUE(env.sim.Route(path, cloudsim::Answer().Status(status).Body(answer)));
            Recorder recorder;
            CTvLSClient client;
            ASSERT_TRUE(client.Init(env.sim.HttpsUrl(L"/ls/"), &recorder));
            qeltest::LogCapture log;
            LSRequestParams params;
            std::wstring id;
            // Creating a session returns its id through the second argument; binding gives back
            // only success or failure.
            const bool ok = std::string(path).find("create") != std::string::npos ? client.CreateSessionId(params, id)
                                                                                  : client.BindSessionId(params);
            client.Reset();
            EXPECT_EQ(ok, status == 200);
            if (status != 200) {
                EXPECT_TRUE(log.Contains("not read")) << log.Text();
            }
        }
    }
}

TEST(LSClient, RequestParametersKeepTheirFirstOrder) {
    LSRequestParams params;
    EXPECT_EQ(params.Encode(), L"");
    params.SetSession(L"S1");
    params.SetOp(L"add");
    params.SetTable(L"1");
    // Setting a name again replaces its value where it stands: S2 takes the place of S1 in front
    // and is not added at the end.
    params.SetSession(L"S2");
    EXPECT_EQ(params.Encode(), L"LS_session=S2&LS_op=add&LS_table=1");
}

TEST(LSClient, EveryFormValueIsEncoded) {
    LSRequestParams params;
    // Unencoded, this value would add a second LS_op to the form. Encoded, & becomes %26 and =
    // becomes %3D, so it stays one value.
    params.SetSession(L"S1&LS_op=delete");
    // Characters beyond ASCII are encoded as their UTF-8 bytes, so é becomes %C3%A9; a space
    // becomes %20 and not a plus sign.
    params.SetId(L"4:D\u00e9V 1:1");
    params.SetSchema(L"a b%");
    EXPECT_EQ(params.Encode(), L"LS_session=S1%26LS_op%3Ddelete&LS_id=4%3AD%C3%A9V%201%3A1&LS_schema=a%20b%25");
}

TEST(LSClient, ControlAnswersNeedASuccessfulStatus) {
    messagingtest::MessagingEnvironment env;
    ASSERT_TRUE(env.started);
    const std::string control = "/ls/lightstreamer/control.txt";
    struct Case {
        cloudsim::Answer answer;
        bool ok;
        std::vector<std::wstring> calls;
    };
    // The same error text is used under 503 and under the default successful status: it is
    // reported as error 21 only in the second case, as the body of a failed request is not
    // interpreted.
    const Case cases[] = {
        {cloudsim::Answer().Body("OK\r\n"), true, {}},
        {cloudsim::Answer().Status(500).Body("OK\r\n"), false, {}},
        {cloudsim::Answer().Status(503).Body("ERROR\r\n21\r\nbad\r\n"), false, {}},
        {cloudsim::Answer().Body("ERROR\r\n21\r\nbad\r\n"), false, {L"error 21 [bad]"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(env.sim.Route(control, c.answer));
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(env.sim.HttpsUrl(L"/ls/"), &recorder));
        LSRequestParams params;
        params.SetSession(L"S1");
        // The answer is handled before Subscribe returns, so the recorded calls can be compared at
        // once without an event loop.
        EXPECT_EQ(client.Subscribe(params), c.ok) << c.answer.ToJson();
        EXPECT_EQ(recorder.Calls(), c.calls) << c.answer.ToJson();
    }
}

TEST(LSClient, LongTextsFromThePeerAreCutInTheLog) {
    const std::string huge(200000, 'g');
    const std::wstring wideHuge(huge.begin(), huge.end());
    // The expected excerpt is the first 1024 characters followed by the full length, so the log
    // still tells how much the peer sent.
    const std::string shown = std::string(1024, 'g') + "... (200000 characters)";
    // The control answer's lines: an unknown first line, and an error message.
    for (const std::vector<std::wstring>& lines :
         {std::vector<std::wstring>{wideHuge}, std::vector<std::wstring>{L"ERROR", L"21", wideHuge}}) {
        Recorder recorder;
        CTvLSClient client;
        ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
        qeltest::LogCapture log;
        std::size_t next = 1;
        client.ParseErrorResponse(lines[0], [&](std::wstring& line) {
            if (next >= lines.size()) return false;
            line = lines[next++];
            return true;
        });
        const std::string text = log.Text();
        EXPECT_NE(text.find(shown), std::string::npos);
        // A run of 1025 would mean a longer piece of the text was written somewhere, even if the
        // shortened form is in the log as well.
        EXPECT_EQ(text.find(std::string(1025, 'g')), std::string::npos);
    }
    // A session answer whose first line is not "OK".
    Recorder recorder;
    CTvLSClient client;
    ASSERT_TRUE(client.Init(L"https://ls.test/", &recorder));
    qeltest::LogCapture log;
    Feed(client, huge + "\r\n");
    std::wstring id;
    // No blank line was fed: the answer is refused on its first line instead of waiting for the
    // rest of a header.
    EXPECT_FALSE(client.ReadSessionAnswer(id));
    EXPECT_NE(log.Text().find(shown), std::string::npos);
    EXPECT_EQ(log.Text().find(std::string(1025, 'g')), std::string::npos);
}

}  // namespace
