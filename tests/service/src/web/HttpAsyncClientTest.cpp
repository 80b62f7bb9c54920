// The asynchronous WinHTTP client against the cloud simulator: chunked delivery to the
// listener, exactly one end per request, what goes on the wire (and what the header rule keeps
// off it), failures (a success cut short among them), cancel and close.
#include "web/HttpAsyncClient.h"

#include "CloudSim.h"
#include "support/LogCapture.h"
#include "support/ProxyRecorder.h"
#include "base/StringUtils.h"
#include "web/ResponseLimits.h"
#include "web/TvQELBaseWebService.h"
#include "web/TvWinProxyRetriever.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// Waits long enough for anything the simulator does; only a broken client reaches it.
constexpr DWORD kEndWaitMs = 60000;

// Collects what the client delivers on WinHTTP's callback threads while the test thread blocks on
// two events. OnComplete and OnError signal the same end event, so a wait tells that the request
// ended and the counters tell how. Neither event is reset anywhere, so one listener can wait for
// one request and not for a second.
class RecordingListener : public HttpRequestHandler {
public:
    // Both events are manual-reset and start unsignalled. Once set they stay set, so a wait that
    // begins after the callback has already run returns at once and a quick answer is not missed.
    RecordingListener()
        : m_ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_progressed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // The handles go with the listener, so it has to outlive the last callback; a late one would
    // signal a closed handle.
    ~RecordingListener() {
        CloseHandle(m_ended);
        CloseHandle(m_progressed);
    }

    // Copies the bytes into the joined body and notes the size of the call, so tests can check the
    // content and the chunk bound separately. Signalling again for later chunks changes nothing.
    void onProgress(const char* bytes, std::uint32_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        chunkSizes.push_back(count);
        body.append(bytes, count);
        SetEvent(m_progressed);
    }
    // The response is copied, so `last` stays readable after the callback has returned. The event
    // is set last: a thread released by WaitEnd follows the counter and the copy, not the other
    // way round.
    void OnComplete(HttpAsyncResponse* response) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++completions;
        last = *response;
        SetEvent(m_ended);
    }
    // Counted apart from completions, so a test can see both that a request failed and that it was
    // not reported as completed as well.
    void OnError(HttpAsyncResponse* response) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++errors;
        last = *response;
        SetEvent(m_ended);
    }

    // True for either kind of end and false only when the wait itself does not succeed, so callers
    // still have to look at the counters.
    bool WaitEnd() const { return WaitForSingleObject(m_ended, kEndWaitMs) == WAIT_OBJECT_0; }
    bool WaitProgress() const { return WaitForSingleObject(m_progressed, kEndWaitMs) == WAIT_OBJECT_0; }

    std::vector<std::uint32_t> chunkSizes;
    std::string body;
    int completions = 0;
    int errors = 0;
    HttpAsyncResponse last;
    // Public so that a test can read the body while chunks are still arriving, as the endless
    // streamed answer needs.
    std::mutex mutex;

private:
    // Another name for the public mutex, so the callbacks and a test that locks `mutex` exclude
    // each other.
    std::mutex& m_mutex = mutex;
    HANDLE m_ended;
    HANDLE m_progressed;
};

class HttpAsyncClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        // The proxy record is reached through a static call and outlasts a single test. Publishing
        // an empty setting before and after each test keeps the named proxy of one test from
        // steering the requests of another.
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    }
    void TearDown() override { TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{}); }

    HttpAsyncUtil Get(const std::wstring& url) { return HttpAsyncUtil(url, L"", L"", {}, L"GET"); }

    cloudsim::Simulator sim;
    qeltest::ProxyRecorder proxies;
};

// Gives a loopback URL on a port where nothing listens, so a connection attempt fails without
// depending on a fixed port number.
std::wstring ClosedPortUrl() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The port in the zeroed address is 0, which lets the system pick a free one; getsockname then
    // reads back which it was.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    // Closing the socket gives the port up again. The number was held a moment ago, so it is
    // unlikely that another program listens there.
    closesocket(s);
    return L"https://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/x";
}

}  // namespace

TEST_F(HttpAsyncClientTest, LargeBodyInBoundedChunksThenOneCompletion) {
    // Streamed as a few large chunks, each bigger than one read.
    const std::string fragment(20000, 'a');
    // The body comes to 20000 + 20000 + 5 = 40005 bytes, and the tiny last chunk shows that a
    // remainder is delivered too.
    ASSERT_TRUE(sim.Route("/big", Answer().Chunks({fragment, std::string(20000, 'b'), std::string(5, 'c')}, 50)));
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request = Get(sim.HttpsUrl(L"/big"));
    ASSERT_TRUE(client.SendRequest(request, &listener));
    ASSERT_TRUE(listener.WaitEnd());
    ASSERT_TRUE(client.Close());
    EXPECT_EQ(listener.completions, 1);
    EXPECT_EQ(listener.errors, 0);
    EXPECT_EQ(listener.body, fragment + std::string(20000, 'b') + "ccccc");
    // With at most 8192 bytes a call, a 20000-byte fragment needs at least three (8192 + 8192 +
    // 3616), so the two large ones account for six.
    EXPECT_GE(listener.chunkSizes.size(), 6u);
    for (std::uint32_t size : listener.chunkSizes) {
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, 8192u);
    }
    EXPECT_EQ(listener.last.httpStatus, 200u);
    EXPECT_EQ(listener.last.error, 0u);
    EXPECT_TRUE(listener.last.text.empty());     // partial-response collection off
    EXPECT_TRUE(listener.last.headers.empty());  // header saving off
}

// An HTTP error status is still an answer: 404 and 500 arrive through OnComplete with their
// status, and OnError is kept for requests that got no whole answer.
TEST_F(HttpAsyncClientTest, EmptyBodyAndErrorStatusesCompleteNormally) {
    struct Case {
        Answer answer;
        std::uint32_t status;
    };
    const Case cases[] = {{Answer().Status(200), 200}, {Answer().Status(404).Body("nope"), 404},
                          {Answer().Status(500), 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The same path is routed anew in each round, so the URL stays constant and only the
        // answer changes.
        ASSERT_TRUE(sim.Route("/s", c.answer));
        RecordingListener listener;
        HttpAsyncClient client(false, false);
        HttpAsyncUtil request = Get(sim.HttpsUrl(L"/s"));
        ASSERT_TRUE(client.SendRequest(request, &listener));
        ASSERT_TRUE(listener.WaitEnd());
        ASSERT_TRUE(client.Close());
        EXPECT_EQ(listener.completions, 1);
        EXPECT_EQ(listener.errors, 0);
        EXPECT_EQ(listener.last.httpStatus, c.status);
        // A body of no bytes must not produce a progress call with a count of zero.
        if (c.status == 200) {
            EXPECT_TRUE(listener.chunkSizes.empty());
        }
    }
}

// Sends a POST with a body and then an empty GET through one client, and reads from the simulator
// what reached the wire.
TEST_F(HttpAsyncClientTest, HeadersGoOutOnceEachInNameOrder) {
    std::map<std::wstring, std::wstring> headers{{L"c-three", L"3"}, {L"B-Two", L"2"}, {L"A-One", L"1"}};
    headers[L"B-Two"] = L"two";  // the later value replaces the earlier
    HttpAsyncUtil request(sim.HttpsUrl(L"/stream?session=1"), L"LS_op=create&\u00e9", L"application/x-www-form-urlencoded",
                          headers, L"POST");
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    ASSERT_TRUE(client.SendRequest(request, &listener));
    ASSERT_TRUE(listener.WaitEnd());
    // The client holds one request at a time, so it has to be closed before it can send the
    // second.
    client.Close();

    HttpAsyncUtil empty(sim.HttpsUrl(L"/stream"), L"", L"", {}, L"GET");
    RecordingListener second;
    ASSERT_TRUE(client.SendRequest(empty, &second));
    ASSERT_TRUE(second.WaitEnd());
    client.Close();

    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/stream?session=1");
    EXPECT_EQ(r.Value("User-Agent"), "TorVan");
    // The body leaves as UTF-8. Its 14 characters become 15 bytes, because the accented letter
    // takes two (C3 A9), and Content-Length has to count the bytes.
    EXPECT_EQ(r.body, "LS_op=create&\xC3\xA9");
    std::vector<std::string> own;
    // Host, User-Agent and Connection are left out of the comparison because this request did not
    // pass them in; what remains is the caller's headers and the two describing the body.
    for (const auto& [name, value] : r.headers)
        if (name != "Host" && name != "User-Agent" && name != "Connection") own.push_back(name + ": " + value);
    // The order is by character code, with capitals first: Content-Length precedes c-three because
    // 'C' is 67 and 'c' is 99. An order that ignored case would put c-three first, since '-' sorts
    // before 'o'.
    EXPECT_EQ(own, (std::vector<std::string>{"A-One: 1", "B-Two: two", "Content-Length: 15",
                                             "Content-Type: application/x-www-form-urlencoded", "c-three: 3"}));
    // An empty body still announces its length, once.
    EXPECT_EQ(requests[1].Values("Content-Length"), std::vector<std::string>{"0"});
    // An empty content type leaves the header out altogether instead of sending it without a
    // value.
    EXPECT_FALSE(requests[1].Has("Content-Type"));
}

// Both constructor switches are on here, so the final response carries the headers and the decoded
// text that the first test expects to be empty.
TEST_F(HttpAsyncClientTest, SavedHeadersAndCollectedText) {
    ASSERT_TRUE(sim.Route("/h", Answer().Body("caf\xC3\xA9").ETag("\"v\"").Header("X-Twice", "1").Header("X-Twice", "2")));
    RecordingListener listener;
    HttpAsyncClient client(true, true);
    HttpAsyncUtil request = Get(sim.HttpsUrl(L"/h"));
    ASSERT_TRUE(client.SendRequest(request, &listener));
    ASSERT_TRUE(listener.WaitEnd());
    client.Close();
    // The five bytes of the body become four characters, so the collected text is decoded from
    // UTF-8 and not widened byte by byte.
    EXPECT_EQ(listener.last.text, L"caf\u00e9");
    const auto& headers = listener.last.headers;
    // Asserted first, because at() on the next line would throw if the name were absent.
    ASSERT_TRUE(headers.count(L"ETag"));
    EXPECT_EQ(headers.at(L"ETag"), L" \"v\"");  // untrimmed, in its own case
    EXPECT_EQ(headers.at(L"X-Twice"), L" 2");   // a later line replaces the value
    // The status line heads the raw header block but is not a header, so it must not turn up as a
    // name.
    EXPECT_FALSE(headers.count(L"HTTP/1.1 200 OK"));
}

// Three failures at different stages: connecting, the TLS handshake, and waiting for the answer.
// In each one SendRequest still returns true, because the failure is found later and is reported
// through the listener.
TEST_F(HttpAsyncClientTest, FailuresEndInOnError) {
    ASSERT_TRUE(sim.Route("/cut", Answer().Cut("before_response")));
    struct Case {
        const char* name;
        std::wstring url;
    };
    const Case cases[] = {{"nothing listens", ClosedPortUrl()},
                          {"untrusted certificate", sim.UntrustedUrl(L"/x")},
                          {"cut before the answer", sim.HttpsUrl(L"/cut")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        RecordingListener listener;
        HttpAsyncClient client(false, false);
        HttpAsyncUtil request = Get(c.url);
        ASSERT_TRUE(client.SendRequest(request, &listener));
        ASSERT_TRUE(listener.WaitEnd());
        // Failing does not release the request by itself; Close still finds something to close and
        // returns true.
        EXPECT_TRUE(client.Close());
        EXPECT_GE(listener.errors, 1);
        EXPECT_EQ(listener.completions, 0);
        EXPECT_NE(listener.last.error, 0u);
        EXPECT_TRUE(log.Contains("AsyncCallback: Failure in InternetStatus:")) << log.Text();
    }
    // The certificate is checked before any HTTP is sent, so the server behind it has no request
    // on record.
    EXPECT_TRUE(sim.Requests("https_untrusted").empty());
}

TEST_F(HttpAsyncClientTest, CancelWhileASlowAnswerStreams) {
    // Fifty fragments of 100 bytes make 5000 in all, the figure that the last check compares with.
    std::vector<std::string> fragments(50, std::string(100, 'x'));
    ASSERT_TRUE(sim.Route("/slow", Answer().Chunks(fragments, 200)));
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request = Get(sim.HttpsUrl(L"/slow"));
    ASSERT_TRUE(client.SendRequest(request, &listener));
    // Waiting for the first chunk makes sure that the answer is already streaming; otherwise
    // Cancel might hit a request that is still connecting.
    ASSERT_TRUE(listener.WaitProgress());
    EXPECT_TRUE(client.Cancel());
    EXPECT_FALSE(client.Cancel());  // nothing left to cancel
    // A cancelled request still owes its listener an end, and it comes through OnError.
    ASSERT_TRUE(listener.WaitEnd());
    EXPECT_TRUE(client.Close());
    EXPECT_GE(listener.errors, 1);
    EXPECT_EQ(listener.completions, 0);
    // Fewer than 5000 bytes shows that the stream was cut and had not simply run out before the
    // cancel.
    EXPECT_LT(listener.body.size(), 5000u);
}

TEST_F(HttpAsyncClientTest, OneRequestAtATime) {
    RecordingListener unused;
    // With nothing ever sent, Close and Cancel both report false instead of waiting for a callback
    // that would not come.
    HttpAsyncClient idle(false, false);
    EXPECT_FALSE(idle.Close());  // never started
    EXPECT_FALSE(idle.Cancel());

    // The delay keeps the first request unanswered while the second is attempted.
    ASSERT_TRUE(sim.Route("/slow", Answer().Body("done").DelayMs(500)));
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil first = Get(sim.HttpsUrl(L"/slow"));
    HttpAsyncUtil second = Get(sim.HttpsUrl(L"/other"));
    ASSERT_TRUE(client.SendRequest(first, &listener));
    EXPECT_FALSE(client.SendRequest(second, &unused));  // a session is still open
    ASSERT_TRUE(listener.WaitEnd());
    // The first Close succeeds although the answer has already ended: completion leaves the
    // session open until it is closed. The second finds none and returns false.
    EXPECT_TRUE(client.Close());
    EXPECT_FALSE(client.Close());
    EXPECT_EQ(listener.body, "done");
    // A refused SendRequest is reported by its return value alone; its listener hears nothing, so
    // a caller must not wait on it.
    EXPECT_EQ(unused.completions + unused.errors, 0);
    for (const auto& r : sim.Requests()) EXPECT_NE(r.path, "/other");

    // Closed, it takes the next request.
    RecordingListener again;
    // The request object that was turned away earlier is reused, so the refusal left it fit to
    // send. Its path has no route, hence the 404.
    ASSERT_TRUE(client.SendRequest(second, &again));
    ASSERT_TRUE(again.WaitEnd());
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(again.last.httpStatus, 404u);
}

TEST_F(HttpAsyncClientTest, InvalidUrlStartsNothing) {
    qeltest::LogCapture log;
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request = Get(L"not a url");
    // The constructor does not throw on a URL it cannot parse; it marks the request, and
    // SendRequest turns it down before opening anything.
    EXPECT_FALSE(request.valid);
    EXPECT_FALSE(client.SendRequest(request, &listener));
    EXPECT_FALSE(client.Close());
    EXPECT_TRUE(log.Contains("request is invalid for url not a url"));
    EXPECT_EQ(listener.completions + listener.errors, 0);
}

// Checks which proxy was applied and what was logged. The outcome of the request itself is not
// asserted, only that it ends.
TEST_F(HttpAsyncClientTest, PublishedProxyAndMaskedLog) {
    ProxySettings named;
    named.proxy = sim.ProxyAddress();
    named.proxyBypass = L"<local>";
    // Published before the client exists, so the setting is in place whenever the client looks it
    // up.
    TvWinProxyRetriever::GetProxyRecord().Publish(named);
    qeltest::LogCapture log;
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request(sim.HttpsUrl(L"/p"), L"{\"nonce\":\"SECRET-N\"}", L"application/json",
                          {{L"X-Plain", L"p"}}, L"POST");
    ASSERT_TRUE(client.SendRequest(request, &listener));
    ASSERT_TRUE(listener.WaitEnd());
    client.Close();
    // The whole list is compared, so applying the proxy twice or with another bypass list would
    // fail as well.
    EXPECT_TRUE(proxies.Applied() ==
                (std::vector<qeltest::AppliedProxy>{{WINHTTP_ACCESS_TYPE_NAMED_PROXY, sim.ProxyAddress(), L"<local>"}}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("Predetermined proxy is there. so setting it"), std::string::npos);
    EXPECT_NE(text.find("Async Url:https://127.0.0.1:"), std::string::npos);
    // The logged block has the wire's name order with CRLF after each line. The length is 20
    // because {"nonce":"SECRET-N"} has twenty ASCII characters.
    EXPECT_NE(text.find("Async Headers:Content-Length: 20\r\nContent-Type: application/json\r\nX-Plain: p\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Async Body:20 characters, JSON members: nonce"), std::string::npos);
    // Searches the entire capture, so the member's value must not slip out through some other log
    // line either.
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

// Runs every case through a real client, so that a refusal is seen to come before anything is
// opened. Five characters or pairs in three places give 15 cases, and 15 reserved names bring them
// to 30.
TEST_F(HttpAsyncClientTest, HeadersThatBreakTheRuleStartNothing) {
    struct Case {
        std::string name;
        std::wstring headerName;
        std::wstring headerValue;
        // The default lets the name and value cases leave the content type out; only the
        // content-type cases set it, with an otherwise good header.
        std::wstring contentType = L"application/x-www-form-urlencoded";
    };
    std::vector<Case> cases;
    // NUL is built with an explicit length, because a plain literal would be read as an empty
    // string and would test nothing.
    const std::pair<const char*, std::wstring> bad[] = {
        {"CR", L"\r"}, {"LF", L"\n"}, {"CR LF", L"\r\n"}, {"NUL", std::wstring(1, L'\0')}, {"U+007F", L"\x7f"}};
    for (const auto& [what, text] : bad) {
        cases.push_back({std::string("name with ") + what, L"X-Owner" + text + L"X-Injected", L"v"});
        cases.push_back({std::string("value with ") + what, L"X-Owner", L"v" + text + L"X-Injected: 1"});
        cases.push_back({std::string("content type with ") + what, L"X-Owner", L"v", L"text/plain" + text + L"X-Injected: 1"});
    }
    for (const wchar_t* reserved : {L"Host", L"Content-Length", L"Content-Type", L"Connection", L"ak", L"cd", L"ac",
                                    L"st", L"sv", L"RequestDate", L"VerificationToken", L"VendorId", L"MachineName",
                                    L"AppKey", L"IPAddress"})
        cases.push_back({"header named " + stringutils::ToUtf8(reserved), reserved, L"forged"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        RecordingListener listener;
        HttpAsyncClient client(false, false);
        HttpAsyncUtil request(sim.HttpsUrl(L"/s"), L"a=1", c.contentType, {{c.headerName, c.headerValue}}, L"POST");
        EXPECT_FALSE(client.SendRequest(request, &listener));
        EXPECT_FALSE(client.Close());  // nothing was opened
        EXPECT_EQ(listener.completions + listener.errors, 0);
        EXPECT_TRUE(log.Contains("refused: ")) << log.Text();
    }
    // Checked once after all rounds, since the simulator keeps its record across them. It also
    // makes the count of one below meaningful.
    EXPECT_TRUE(sim.Requests().empty());

    // The same request with nothing wrong goes out as built.
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request(sim.HttpsUrl(L"/s"), L"a=1", L"application/x-www-form-urlencoded", {{L"X-Owner", L"v"}},
                          L"POST");
    ASSERT_TRUE(client.SendRequest(request, &listener));
    ASSERT_TRUE(listener.WaitEnd());
    client.Close();
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Value("X-Owner"), "v");
    // The raw head is searched, so a smuggled line would be found whether or not it was parsed as
    // a header.
    EXPECT_EQ(requests[0].head.find("X-Injected"), std::string::npos);
}

// The status line has already said 200 when these answers break off, so success has to depend on
// the body being whole as well.
TEST_F(HttpAsyncClientTest, ASuccessCutShortEndsInOnError) {
    const std::string body(100, 'x');
    struct Case {
        const char* name;
        Answer answer;
        bool fails;
    };
    // The third case announces 200 bytes and delivers 100. The last one sends the same body intact
    // and guards against a client that calls every answer short.
    const Case cases[] = {
        {"closed after the headers", Answer().Body(body).Cut("after_headers"), true},
        {"closed half way through the body", Answer().Body(body).Cut("mid_body"), true},
        {"fewer bytes than announced, then closed", Answer().Header("Content-Length", "200").Body(body).Close(), true},
        {"whole", Answer().Body(body), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Route("/short", c.answer));
        RecordingListener listener;
        HttpAsyncClient client(false, false);
        HttpAsyncUtil request = Get(sim.HttpsUrl(L"/short"));
        ASSERT_TRUE(client.SendRequest(request, &listener));
        ASSERT_TRUE(listener.WaitEnd());
        client.Close();
        EXPECT_EQ(listener.completions, c.fails ? 0 : 1);
        // Compares two booleans: an error is required for a cut answer and ruled out for the whole
        // one.
        EXPECT_EQ(listener.errors >= 1, c.fails);
        if (c.fails) {
            EXPECT_NE(listener.last.error, 0u);
        }
    }
}

// An answer beyond the response limits ends in OnError, unless the request is streamed: its owner
// bounds what it keeps of a body that has no end by design.
TEST_F(HttpAsyncClientTest, AnAnswerBeyondTheResponseLimitsEndsInOnError) {
    // The limits are set through a static call and hold beyond this test's client, so the test
    // puts the defaults back at its end.
    ResponseLimits limits;
    limits.bodyBytes = 64 * 1024;
    ResponseLimits::Set(limits);
    struct Case {
        const char* kind;
        bool streamed;
        std::uint32_t error;  // 0: the body arrives whole
    };
    // The header limit holds whether or not the request is streamed. The body limit is tried here
    // without streaming, on a large answer and on one that does not end.
    const Case cases[] = {
        {"large_headers", false, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"large_headers", true, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {"large", false, ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"endless", false, ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.streamed ? " streamed" : ""));
        ASSERT_TRUE(sim.Route("/hostile", Answer().Hostile(c.kind, "{}")));
        RecordingListener listener;
        HttpAsyncClient client(false, true);
        HttpAsyncUtil request = Get(sim.HttpsUrl(L"/hostile"));
        // Has to be set before SendRequest, which takes the request as it stands.
        request.streamed = c.streamed;
        ASSERT_TRUE(client.SendRequest(request, &listener));
        ASSERT_TRUE(listener.WaitEnd());
        // The result is ignored on purpose, since the request has already ended. The check for
        // exactly one error then shows that this late cancel adds no second end.
        client.Cancel();
        EXPECT_TRUE(client.Close());
        EXPECT_EQ(listener.errors, 1);
        EXPECT_EQ(listener.last.error, c.error);
        // The limit also bounds what was delivered before the failure: the listener gets no more
        // than 65536 bytes, not one chunk over.
        EXPECT_LE(listener.body.size(), limits.bodyBytes);
        EXPECT_LE(listener.last.text.size(), limits.bodyBytes);
    }
    // Streamed, the same endless body goes on past the limit.
    ASSERT_TRUE(sim.Route("/hostile", Answer().Hostile("endless")));
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request = Get(sim.HttpsUrl(L"/hostile"));
    request.streamed = true;
    ASSERT_TRUE(client.SendRequest(request, &listener));
    // Polls for up to 200 × 50 ms, about ten seconds, and stops once more than 4 × 65536 = 262144
    // bytes have arrived. An endless body gives no end event to wait for.
    for (int i = 0; i < 200; ++i) {
        {
            // The lock covers the size check alone and is released before the sleep; held through
            // it, it would block onProgress and stall the stream being measured.
            std::lock_guard<std::mutex> lock(listener.mutex);
            if (listener.body.size() > 4 * limits.bodyBytes) break;
        }
        Sleep(50);
    }
    client.Cancel();
    EXPECT_TRUE(client.Close());
    EXPECT_GT(listener.body.size(), 4 * limits.bodyBytes);
    ResponseLimits::Set({});
}

namespace {

// Child-process body (stopping is for good): 0 when the web layer's stop ended a streaming request
// in flight and refused the next one.
int StopAllEndsAsynchronousRequests(cloudsim::Simulator& sim) {
    if (!sim.Route("/slow", cloudsim::OneByteASecond("{\"a\":1}"))) return 1;
    RecordingListener listener;
    HttpAsyncClient client(false, false);
    HttpAsyncUtil request(sim.HttpsUrl(L"/slow"), L"", L"", {}, L"GET");
    if (!client.SendRequest(request, &listener)) return 2;
    // The stop has to meet a request in the middle of its answer, so the first byte is awaited.
    if (!listener.WaitProgress()) return 3;
    CTvQELBaseWebService::StopAll();
    if (!listener.WaitEnd() || listener.errors != 1 || listener.completions != 0) return 4;
    client.Close();
    RecordingListener refused;
    // The client was closed just before, so a refusal here comes from the stop and not from a
    // session that is still open.
    if (client.SendRequest(request, &refused)) return 5;
    HttpAsyncClient later(false, false);
    // A newly built client is refused too: the stop applies to the process and not to the clients
    // that existed when it was called.
    return later.SendRequest(request, &refused) ? 6 : 0;
}

}  // namespace

TEST_F(HttpAsyncClientTest, TheWebLayersStopEndsAsynchronousRequests) {
    // In this style the child runs the test binary afresh up to the statement below, so it goes
    // through SetUp and has its own simulator and threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(StopAllEndsAsynchronousRequests(sim)), ::testing::ExitedWithCode(0), "");
}
