// The synchronous WinHTTP client against the cloud simulator over real HTTPS: what goes on the
// wire, statuses and failures, line reading across chunk borders, proxies and the stop switch.
#include "web/TvWinHTTPClient.h"

#include "CloudSim.h"
#include "support/LogCapture.h"
#include "base/StringUtils.h"
#include "web/TvWinProxyRetriever.h"
#include "support/ProxyRecorder.h"
#include "web/ResponseLimits.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>


using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// The published proxy record is reached through TvWinProxyRetriever rather than held by the
// fixture, so it outlasts the fixture object that gtest builds for each test. Clearing it in both
// SetUp and TearDown keeps one test's proxy out of the next.
class WinHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // simulator without checking again that it runs.
        ASSERT_TRUE(sim.Start(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    }
    void TearDown() override { TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{}); }

    cloudsim::Simulator sim;
    // Constructed for each test of the fixture, though only the two proxy tests read it or make it
    // fail.
    qeltest::ProxyRecorder proxies;
};

// The headers the client put on the request, without those WinHTTP adds by itself.
std::vector<std::string> OwnHeaders(const cloudsim::Request& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
        // Names are compared exactly, case included. Order and duplicates of the remaining headers
        // survive, which lets callers compare whole vectors. Content-Length is dropped here and
        // checked separately where a test cares about it.
        if (name == "Host" || name == "User-Agent" || name == "Connection" || name == "Content-Length") continue;
        out.push_back(name + ": " + value);
    }
    return out;
}

// The pointers are copied into std::string objects before the call returns, so the c_str() of a
// temporary may be passed, as the Content-Length check below does.
std::vector<std::string> Strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

}  // namespace

TEST_F(WinHttpClientTest, RequestsGoOutAsAsked) {
    struct Case {
        const char* name;
        const wchar_t* verb;
        const wchar_t* pathAndQuery;
        std::vector<std::pair<std::wstring, std::wstring>> headers;
        std::wstring body;
        std::wstring contentType;
        // Picks the simulator endpoint the URL is built for, and is compared afterwards with the
        // endpoint that recorded the request.
        std::string listener;
        std::string expectedTarget;
        // Compared element by element, so order counts. In the first row the headers must arrive
        // as B-Second, A-First, B-Second, just as added, followed by the Content-Type that was
        // passed to Request as an argument.
        std::vector<std::string> expectedHeaders;
    };
    const Case cases[] = {
        {"get keeps the query, duplicates and puts Content-Type last", L"GET", L"/a?x=1&y=2",
         {{L"B-Second", L"1"}, {L"A-First", L"2"}, {L"B-Second", L"3"}}, L"", L"application/json", "https",
         "/a?x=1&y=2", Strings({"B-Second: 1", "A-First: 2", "B-Second: 3", "Content-Type: application/json"})},
        {"post sends its body as UTF-8", L"POST", L"/p", {{L"X-One", L"v"}}, L"{\"k\":\"\u00e9\u20ac\"}",
         L"application/json", "https", "/p", Strings({"X-One: v", "Content-Type: application/json"})},
        {"no content type, no header for it", L"POST", L"/p", {}, L"plain", L"", "https", "/p", {}},
        {"http is plain", L"GET", L"/h", {{L"N", L"0"}}, L"", L"", "http", "/h", Strings({"N: 0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what earlier rows recorded; without it the check for exactly one request would
        // fail from the second row on.
        ASSERT_TRUE(sim.Clear());
        CTvWinHTTPClient client;
        for (const auto& [name, value] : c.headers) client.AddHeader(name, value);
        // Zero means the exchange completed, whatever the HTTP status: the 404 expected next is an
        // answer, not a failure.
        ASSERT_EQ(client.Request(sim.Url(c.pathAndQuery, c.listener), c.body, c.contentType, c.verb), 0u);
        EXPECT_EQ(client.GetStatusCode(), 404u);  // unscripted path
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.listener, c.listener);
        EXPECT_EQ(r.method, stringutils::ToUtf8(c.verb));
        EXPECT_EQ(r.target, c.expectedTarget);
        EXPECT_EQ(OwnHeaders(r), c.expectedHeaders);
        EXPECT_EQ(r.Value("User-Agent"), "Torvan");
        EXPECT_EQ(r.body, stringutils::ToUtf8(c.body));
        if (!c.body.empty()) {
            EXPECT_EQ(r.Values("Content-Length"), Strings({std::to_string(r.body.size()).c_str()}));
        }
    }
}

TEST_F(WinHttpClientTest, EmptyBodyCarriesNoLengthOfOurs) {
    CTvWinHTTPClient get;
    // Goes through the integer overload; a negative value shows that the sign reaches the wire as
    // decimal text.
    get.AddHeader(L"Count", std::int64_t{-5});
    ASSERT_EQ(get.Request(sim.HttpsUrl(L"/g"), L"", L"", L"GET"), 0u);
    CTvWinHTTPClient post;
    ASSERT_TRUE(post.Post(sim.HttpsUrl(L"/p"), L"", L""));
    const auto requests = sim.Requests();
    // The client is synchronous, so the GET has finished before the POST starts and the two can be
    // told apart by index.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Value("Count"), "-5");
    EXPECT_FALSE(requests[0].Has("Content-Length"));
    // WinHTTP itself announces an empty POST as zero bytes; the client adds no length of its own.
    EXPECT_LE(requests[1].Values("Content-Length").size(), 1u);
    if (requests[1].Has("Content-Length")) {
        EXPECT_EQ(requests[1].Value("Content-Length"), "0");
    }
    EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(WinHttpClientTest, StatusHeadersAndBodyOfTheAnswer) {
    struct Case {
        Answer answer;
        std::uint32_t status;
        std::wstring body;
        // Each expected line carries its own CRLF, so a value with extra text behind it does not
        // match. The last row looks for the status line, which therefore has to be part of the raw
        // headers.
        std::wstring headerLine;
    };
    const Case cases[] = {
        {Answer().Status(200).Json("{\"a\":1}").ETag("\"v1\""), 200, L"{\"a\":1}", L"ETag: \"v1\"\r\n"},
        {Answer().Status(404).Body("missing"), 404, L"missing", L"Content-Length: 7\r\n"},
        {Answer().Status(500).Body("\u00fcber").MaxAge(60), 500, L"\u00fcber", L"Cache-Control: max-age=60\r\n"},
        {Answer().Status(200).Body("late").DelayMs(1500), 200, L"late", L"HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The same path is scripted again for each row, so the new answer has to replace the
        // previous one.
        ASSERT_TRUE(sim.Route("/s", c.answer));
        CTvWinHTTPClient client;
        ASSERT_EQ(client.Request(sim.HttpsUrl(L"/s"), L"", L"", L"GET"), 0u);
        EXPECT_EQ(client.GetStatusCode(), c.status);
        const std::wstring raw = client.GetRawHeaders();
        EXPECT_NE(raw.find(c.headerLine), std::wstring::npos) << stringutils::ToUtf8(raw);
        // The raw block must keep the blank line that ends an HTTP header section, not just the
        // last header's own line end.
        EXPECT_EQ(raw.substr(raw.size() - 4), L"\r\n\r\n");
        EXPECT_EQ(client.GetBody(), c.body);
        // GetBody consumes the response, so a caller that needs the text twice has to keep the
        // first result.
        EXPECT_EQ(client.GetBody(), L"");  // drained
    }
}

TEST_F(WinHttpClientTest, NotModifiedKeepsTheEntityTag) {
    ASSERT_TRUE(sim.Route("/e", Answer().Status(200).Body("fresh").ETag("\"v7\"")));
    CTvWinHTTPClient client;
    // The route is scripted as a 200, but this value equals its entity tag, so the simulator
    // answers 304 with no body. Request still returns 0, and the tag can be read from the raw
    // headers.
    client.AddHeader(L"If-None-Match", L"\"v7\"");
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/e"), L"", L"", L"GET"), 0u);
    EXPECT_EQ(client.GetStatusCode(), 304u);
    EXPECT_NE(client.GetRawHeaders().find(L"ETag: \"v7\""), std::wstring::npos);
    EXPECT_EQ(client.GetBody(), L"");
}

TEST_F(WinHttpClientTest, TransportFailuresReturnTheirErrorNumber) {
    ASSERT_TRUE(sim.Route("/cut", Answer().Cut("before_response")));
    // A port that nothing listens on: bound and closed again.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zero initialisation leaves sin_port at 0, which makes bind choose a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the port that bind chose. This has to happen before the socket is closed.
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    // sin_port is in network byte order, hence ntohs before it is printed into the URL.
    const std::wstring closedPort = L"https://127.0.0.1:" + std::to_wstring(ntohs(address.sin_port)) + L"/x";

    struct Case {
        const char* name;
        std::wstring url;
        // Shows the step that failed. A cut connection gets as far as waiting for the response, a
        // rejected certificate or refused connection fails while sending, and text without a
        // scheme fails while the URL is being split.
        std::string logged;
    };
    const Case cases[] = {
        {"cut before any answer", sim.HttpsUrl(L"/cut"), "Failed in WinHttpReceiveResponse Error "},
        {"untrusted server certificate", sim.UntrustedUrl(L"/x"), "Failed in sending body Error "},
        {"nothing listens", closedPort, "Failed in sending body Error "},
        {"not a URL", L"no-scheme/at-all", "The URI supplied could not be cracked, last_err="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qeltest::LogCapture log;
        CTvWinHTTPClient client;
        // Only a nonzero result is required; the log text is what tells the rows apart.
        EXPECT_NE(client.Request(c.url, L"", L"", L"GET"), 0u);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    // The TLS handshake fails before any HTTP is sent, so the untrusted endpoint must not have
    // recorded a request.
    EXPECT_TRUE(sim.Requests("https_untrusted").empty());
}

TEST_F(WinHttpClientTest, CutInsideTheBodyEndsItQuietly) {
    ASSERT_TRUE(sim.Route("/half", Answer().Body(std::string(4000, 'x')).Cut("mid_body")));
    CTvWinHTTPClient client;
    // The headers arrived before the connection broke, so Request succeeds and the status stays
    // 200. GetBody then returns the part that came, 2000 of the 4000 characters, instead of
    // discarding it.
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/half"), L"", L"", L"GET"), 0u);
    EXPECT_EQ(client.GetStatusCode(), 200u);
    EXPECT_EQ(client.GetBody(), std::wstring(2000, L'x'));
}

TEST_F(WinHttpClientTest, ReadLineAcrossChunkBorders) {
    // Split inside "\r\n", inside the three bytes of the euro sign, two lines in one chunk, and
    // a last line without an end.
    ASSERT_TRUE(sim.Route("/lines", Answer().Chunks({"ab\r", "\ncd\xE2\x82", "\xAC\r\nx\r\ny\r\n", "last"}, 300)));
    CTvWinHTTPClient client;
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/lines"), L"", L"", L"GET"), 0u);
    std::vector<std::wstring> lines;
    bool got = false;
    // The flag, not the text, ends the loop, since a blank line would also come back as an empty
    // string. Tracing the chunks: "ab\r" must wait for the "\n" of the next one, E2 82 must wait
    // for AC to form the euro sign, and "last" is still delivered as a line although only the end
    // of the body closes it.
    for (std::wstring line = client.ReadLine(got); got; line = client.ReadLine(got)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"ab", L"cd\u20ac", L"x", L"y", L"last"}));
    EXPECT_EQ(client.ReadLine(got), L"");
    EXPECT_FALSE(got);
}

TEST_F(WinHttpClientTest, ACharacterCutOffAtTheEndIsNotLost) {
    // E2 82 are the first two bytes of a three-byte character whose last byte never comes.
    ASSERT_TRUE(sim.Route("/tail", Answer().Chunks({"ok\xE2\x82"}, 0)));
    CTvWinHTTPClient client;
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/tail"), L"", L"", L"GET"), 0u);
    const std::wstring body = client.GetBody();
    // At least three rather than exactly three: the two leftover bytes may become one replacement
    // character or two.
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(body.substr(0, 2), L"ok");
    EXPECT_EQ(body[2], L'\xFFFD');
}

TEST_F(WinHttpClientTest, NothingToQueryBeforeARequest) {
    CTvWinHTTPClient client;
    // All bits set stands for "no status" and cannot be mistaken for a real HTTP code.
    EXPECT_EQ(client.GetStatusCode(), 0xFFFFFFFFu);
    EXPECT_EQ(client.GetRawHeaders(), L"");
    EXPECT_EQ(client.GetBody(), L"");
    // Starts as true so that the check below proves ReadLine itself writes false.
    bool got = true;
    EXPECT_EQ(client.ReadLine(got), L"");
    EXPECT_FALSE(got);
    std::wstring line;
    EXPECT_FALSE(client.TakeLine(line));
}

TEST_F(WinHttpClientTest, LogMasksTokensAndDescribesBodies) {
    qeltest::LogCapture log;
    CTvWinHTTPClient client;
    // AddServiceHeader takes both secret and harmless names. The expected log text below hides the
    // values of the first two and shows the locale in full.
    client.AddServiceHeader(L"ac", L"SECRET-TOKEN");
    client.AddServiceHeader(L"VerificationToken", L"SECRET-OLD");
    client.AddServiceHeader(L"QEL-Locale", L"en-US");
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/echo"), L"{\"nonce\":\"SECRET-NONCE\"}", L"application/json", L"POST"),
              0u);
    const std::wstring body = client.GetBody();
    // The reply repeats the request, so finding the token here proves that masking changes the log
    // only, not what is sent.
    EXPECT_NE(body.find(L"SECRET-TOKEN"), std::wstring::npos);  // it did go out
    const std::string text = log.Text();
    EXPECT_NE(text.find("Making request to https://127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("Request headers to send: ac: ****\r\nVerificationToken: ****\r\nQEL-Locale: en-US\r\n"
                        "Content-Type: application/json\r\n"),
              std::string::npos)
        << text;
    // Only the length and the member names are logged, not the values. The count is 1 for the
    // opening brace, 7 for the quoted name, 1 for the colon, 14 for the quoted value and 1 for the
    // closing brace, 24 in all.
    EXPECT_NE(text.find("Sending body: 24 characters, JSON members: nonce"), std::string::npos) << text;
    EXPECT_NE(text.find("Data received: "), std::string::npos);
    // All three secret values share this prefix, so one search covers the headers, the request
    // body and the reply that repeats them.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(WinHttpClientTest, LogShowsTheUrlWithItsIdentifiersMasked) {
    qeltest::LogCapture log;
    CTvWinHTTPClient client;
    const std::wstring path = L"/Commands/Pending/Next/e4924ad0-c513-11e3-be43-ef8523d0c858/"
                              L"ClientId(SECRET0123456789ABCDEF0123456789-0123456789AB)/?isClientConnected=SECRETVALUE";
    ASSERT_EQ(client.Request(sim.HttpsUrl(path), L"", L"", L"GET"), 0u);
    const std::string text = log.Text();
    // A masked identifier keeps its first four characters and its length: the 36-character GUID
    // becomes e492...(36) and the 11-character query value SECR...(11). The path words around them
    // stay readable.
    EXPECT_NE(text.find("/Commands/Pending/Next/e492...(36)/ClientId(SECR...(45))/?isClientConnected=SECR...(11) "),
              std::string::npos)
        << text;
    // The mask leaves "SECR", which is shorter than this search word, so a match can only come
    // from an unmasked value.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // Comes from the fourth group of the GUID, so it would show up if more than the beginning were
    // logged.
    EXPECT_EQ(text.find("be43"), std::string::npos) << text;
}

TEST_F(WinHttpClientTest, ProxyOfThePublishedRecord) {
    // The script names the simulator's proxy for whatever URL it is asked about, so the script row
    // must end with the same applied proxy as the named rows.
    const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY " +
                            stringutils::ToUtf8(sim.ProxyAddress()) + "\"; }";
    ASSERT_TRUE(sim.Route("/proxy.pac", Answer().Body(pac)));
    struct Case {
        const char* name;
        // Filled by position: a flag, the script URL, the named proxy, the bypass list.
        ProxySettings settings;
        // An empty bypass list is expected as nullopt, not as an empty string. An empty vector
        // means that no proxy may be applied at all.
        std::vector<qeltest::AppliedProxy> applied;
        // Empty when the row has no log line to check.
        std::string logged;
    };
    const std::wstring proxy = sim.ProxyAddress();
    const Case cases[] = {
        {"none", {}, {}, ""},
        {"named, no bypass", {false, L"", proxy, L""}, {{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, std::nullopt}},
         "Predetermined proxy is there. so setting it"},
        {"named with bypass", {false, L"", proxy, L"127.0.0.1;<local>"},
         {{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, L"127.0.0.1;<local>"}}, "Predetermined proxy is there."},
        {"named wins over a script", {false, sim.HttpUrl(L"/proxy.pac"), proxy, L""},
         {{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, std::nullopt}}, "Predetermined proxy is there."},
        {"script", {false, sim.HttpUrl(L"/proxy.pac"), L"", L""},
         {{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, std::nullopt}}, "auto config url is there. so setting it"},
        {"script that cannot be fetched", {false, sim.HttpUrl(L"/missing.pac"), L"", L""}, {},
         "WinHttpGetProxyForUrl failed  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxies.Clear();
        // Forgets the recorded requests but has to leave the routes alone, because the script row
        // still fetches /proxy.pac after this call.
        ASSERT_TRUE(sim.Clear());
        TvWinProxyRetriever::GetProxyRecord().Publish(c.settings);
        qeltest::LogCapture log;
        CTvWinHTTPClient client;
        // The row whose script cannot be fetched also expects 0: a failed lookup is logged and the
        // request goes on without a proxy.
        ASSERT_EQ(client.Request(sim.HttpsUrl(L"/via"), L"", L"", L"GET"), 0u);
        EXPECT_TRUE(proxies.Applied() == c.applied);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
        // The request itself went out in every case (Wine sends it directly).
        bool sent = false;
        // Searches by endpoint and path instead of counting, since fetching the script adds
        // requests of its own over plain HTTP.
        for (const auto& r : sim.Requests("https")) sent = sent || r.path == "/via";
        EXPECT_TRUE(sent);
    }
}

TEST_F(WinHttpClientTest, AProxyThatCannotBeSetStopsTheRequest) {
    ProxySettings named;
    named.proxy = sim.ProxyAddress();
    TvWinProxyRetriever::GetProxyRecord().Publish(named);
    // This code has the value 87, the number expected in the log line below.
    proxies.FailWith(ERROR_INVALID_PARAMETER);
    qeltest::LogCapture log;
    CTvWinHTTPClient client;
    // Unlike a script that cannot be fetched, a proxy that cannot be set is fatal: Request returns
    // the setter's error and does not fall back to a direct connection.
    EXPECT_EQ(client.Request(sim.HttpsUrl(L"/never"), L"", L"", L"GET"), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(log.Contains("Failed in setting proxy options 87"));
    EXPECT_TRUE(log.Contains("Failed to apply proxy"));
    EXPECT_TRUE(sim.Requests().empty());
}

// The switch is one-way for the whole process, so it is thrown in a child process.
TEST_F(WinHttpClientTest, StopAllRefusesEveryLaterRequest) {
    // In this style the child starts the test binary afresh and runs the test up to the death
    // statement, so it has a fixture and a simulator of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed EXPECT inside the child would not reach the parent, so the conditions are folded
    // into one bool that becomes the exit code. The empty pattern accepts whatever the child
    // prints.
    EXPECT_EXIT(
        {
            qeltest::LogCapture log;
            CTvWinHTTPClient::StopAll();
            CTvWinHTTPClient client;
            bool got = true;
            const bool ok = client.Request(sim.HttpsUrl(L"/stopped"), L"{}", L"application/json", L"POST") ==
                                ERROR_WINHTTP_OPERATION_CANCELLED &&
                            client.GetStatusCode() == 0xFFFFFFFF && client.GetBody().empty() &&
                            client.ReadLine(got).empty() && !got && CTvWinHTTPClient::IsStopped() &&
                            log.Contains("Rejecting request to server: https://127.0.0.1:") &&
                            log.Contains("/stopped as service is already stopped.") && sim.Requests().empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Child-process body: 0 when the stop ended the exchange before its answer was in.
int ExchangeEndedByStop(cloudsim::Simulator& sim) {
    bool arrived = false;
    // 9 characters before the filler, 60 of filler and 2 after it make 71, the size a complete
    // body would have.
    const std::string answer = "{\"text\":\"" + std::string(60, 'x') + "\"}";
    std::uint32_t bodyError = 0;
    std::wstring body;
    // The lambda fills body and bodyError by reference, so both are read only after this call has
    // returned.
    const std::uint32_t error = webtest::StopWhilePending(sim, "/slow", answer, [&] {
        CTvWinHTTPClient client;
        const std::uint32_t result = client.Request(sim.HttpsUrl(L"/slow"), L"", L"", L"GET");
        if (result == 0) {
            body = client.GetBody();
            bodyError = client.GetBodyError();
        }
        return result;
    }, arrived);
    if (!arrived) return 1;
    // The stop may strike while Request is still waiting, which makes its result the cancel code,
    // or later while the body is read. In the second case Request has already returned 0 and only
    // GetBodyError tells.
    const bool cancelled = error == ERROR_WINHTTP_OPERATION_CANCELLED ||
                           (error == 0 && bodyError == ERROR_WINHTTP_OPERATION_CANCELLED);
    // The conditional applies to the whole condition: both a cancel code and a body shorter than
    // the 71 characters are needed for 0.
    return cancelled && body.size() < answer.size() ? 0 : 2;
}

}  // namespace

// A stop ends an exchange whatever step it waits in: the server below would take a minute.
TEST_F(WinHttpClientTest, StopAllEndsAnExchangeInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The helper is called inside the death statement, so the one-way stop happens in the child
    // and the parent can go on making requests.
    EXPECT_EXIT(std::exit(ExchangeEndedByStop(sim)), ::testing::ExitedWithCode(0), "");
}

// Each way an answer breaks the response limits fails the exchange with its own network error,
// within the deadline, with nothing of the body handed out whole (and no more than the limit by
// lines), and one log line giving the size. The bounds are shortened for the process.
TEST_F(WinHttpClientTest, AnAnswerBeyondTheResponseLimitsIsNoAnswer) {
    ResponseLimits limits;
    limits.bodyBytes = 1024 * 1024;
    limits.deadlineMs = 3000;
    // Takes effect outside this test too, which is why the defaults are put back on the last line.
    ResponseLimits::Set(limits);
    struct Case {
        const char* kind;
        // Too many body bytes, announced or actually received, give the drain overflow; too much
        // time gives the timeout, in the headers as well as in the body; an oversized header block
        // has its own code.
        std::uint32_t error;
        const char* logged;  // in the one log line
    };
    const Case cases[] = {
        {"large", ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "its announced body of 67108870 bytes or more"},
        {"endless", ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "over the limit of 1048576 bytes"},
        {"trickle", ERROR_WINHTTP_TIMEOUT, "within its deadline of 3000 ms"},
        {"large_headers", ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "its header block of"},
        {"trickle_headers", ERROR_WINHTTP_TIMEOUT, "within its deadline of 3000 ms"},
    };
    for (const Case& c : cases) {
        // Both ways of reading must keep the limits, but they differ in what they may hand out
        // before the limit is hit.
        for (const bool byLines : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + (byLines ? " by lines" : " whole"));
            ASSERT_TRUE(sim.Route("/hostile", Answer().Hostile(c.kind, "{\"a\":\"", "line\r\n", 1000)));
            qeltest::LogCapture log;
            const auto start = GetTickCount64();
            CTvWinHTTPClient client;
            std::uint32_t error = client.Request(sim.HttpsUrl(L"/hostile"), L"", L"", L"GET");
            std::wstring text;
            // A limit can already be broken inside Request, which then returns the error itself.
            // Otherwise it is met while reading, so GetLimitError has to be asked after the body
            // was read, not before.
            if (error == 0) {
                if (byLines) {
                    bool got = true;
                    // The cap on calls keeps the test from looping forever if the flag never
                    // turned false.
                    for (int i = 0; got && i < 1000000; ++i) text += client.ReadLine(got);
                } else {
                    text = client.GetBody();
                }
                error = client.GetLimitError();
            }
            const ULONGLONG elapsed = GetTickCount64() - start;
            EXPECT_EQ(error, c.error);
            // Lines are handed out as they arrive, so some text may precede the failure, though
            // never more than 1048576 characters. GetBody gives all or nothing here, so its result
            // must be empty.
            if (byLines)
                EXPECT_LE(text.size(), limits.bodyBytes);
            else
                EXPECT_TRUE(text.empty()) << text.size() << " characters handed out";
            // The deadline, the next trickled byte and a margin.
            EXPECT_LT(elapsed, 3000u + 1000u + 3000u);
            // Tells a broken limit apart from an exchange ended by StopAll, which also surfaces as
            // an error.
            EXPECT_FALSE(client.EndedByStop());
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        }
    }
    // A body of exactly the limit is an answer.
    ASSERT_TRUE(sim.Route("/exact", Answer().Repeat("e", 1024 * 1024)));
    CTvWinHTTPClient client;
    ASSERT_EQ(client.Request(sim.HttpsUrl(L"/exact"), L"", L"", L"GET"), 0u);
    EXPECT_EQ(client.GetBody().size(), 1024u * 1024);
    EXPECT_EQ(client.GetLimitError(), 0u);
    EXPECT_EQ(client.GetBodyError(), 0u);
    // Default-constructed limits replace the shortened ones for tests that run later in this
    // process.
    ResponseLimits::Set({});
}
