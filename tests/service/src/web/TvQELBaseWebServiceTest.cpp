// The base web service against the cloud simulator over real HTTPS: the header order on the
// wire and the header rule, the response record and its options, every failure (a success cut
// short among them) as a thrown record with its telemetry and bounded log line, metering pairs as
// headers, and the stop switch.
#include "web/TvQELBaseWebService.h"

#include "CloudSim.h"
#include "base/QELConstants.h"
#include "service/src/storage/StorageTestSupport.h"
#include "base/StringUtils.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPPMeteringInfo.h"
#include "web/HttpHeaderRule.h"
#include "web/ResponseLimits.h"
#include "web/TvWinProxyRetriever.h"
#include "service/src/web/WebStopSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// The id that stands in when the service is given no application: it appears in the error record
// for an empty track id, and signing with it gives the same token names as signing with an empty
// id.
constexpr const wchar_t* kCoreAppId = L"e4924ad0-c513-11e3-be43-ef8523d0c858";
constexpr const wchar_t* kPolicyService = L"QEL_Policy";

// Each test gets its own simulator, storage folder and active configuration. The metering cache
// and the stop switch belong to the process, so metering tests use new application ids, and those
// that stop the service run in a child process.
class BaseWebServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(&error)) << error;
        config.Config().m_osName = L"Windows";
        config.Config().m_locale = L"en-US";
        // Default proxy settings keep the route to the local simulator independent of what an
        // earlier test published.
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    }

    // A fresh application id per test: the metering cache lives as long as the process.
    static std::wstring NewAppId() { return stringutils::NewGuidString(); }

    // Runs the request and hands back the thrown record, if any.
    template <typename Call>
    static std::optional<CTvErrorInfo> Thrown(Call call) {
        // Catches this type alone; any other exception goes on to GoogleTest and fails the test.
        // An empty result means the call returned normally.
        try {
            call();
        } catch (const CTvErrorInfo& e) {
            return e;
        }
        return std::nullopt;
    }

    std::vector<Telemetry::RawEvent> Events() {
        std::vector<Telemetry::RawEvent> events;
        for (const auto& p : config.Telemetry().Packets())
            for (const auto& e : p.events) events.push_back(e);
        return events;
    }

    // Child-process bodies: 0 when everything held.
    int StoppedRequestSendsNothing() {
        storagetest::LogCapture log;
        // The stop comes first, so the object is built after it and its request still has to be
        // rejected: the switch holds for the process, not for one object.
        CTvQELBaseWebService::StopAll();
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        web.Response().body = L"prepared";
        try {
            web.Post(sim.HttpsUrl(L"/stopped"), L"{}");
            // Each check has its own number, because the exit code is what tells the parent
            // process which of them went wrong.
            return 1;
        } catch (const CTvErrorInfo& error) {
            std::wstring appId;
            if (error.category != kErrorCategoryNetwork || error.code != ERROR_WINHTTP_OPERATION_CANCELLED ||
                error.description != L"Request not sent: the service is stopping" ||
                !error.GetParam(kErrorParamAppId, appId) || appId != L"app")
                return 2;
        }
        if (!CTvWinHTTPClient::IsStopped()) return 3;
        if (!log.Contains("Rejecting request to server: https://127.0.0.1:")) return 4;
        if (!sim.Requests().empty() || !config.Telemetry().Packets().empty()) return 5;
        return web.GetLastError().params.empty() ? 0 : 6;
    }

    // A request the stop meets on its way fails as cancelled; one answered before it stays answered.
    int StopEndsRequestInFlight() {
        CTvQELBaseWebService answered(L"app", kPolicyService, L"");
        if (!sim.Route("/answered", Answer().Json("{\"a\":1}"))) return 4;
        const std::wstring early = answered.Post(sim.HttpsUrl(L"/answered"), L"{}").body;
        bool arrived = false;
        const CTvErrorInfo error = webtest::StopWhilePending(sim, "/slow", "{\"a\":2}", [this] {
            CTvQELBaseWebService web(L"app", kPolicyService, L"");
            try {
                web.Post(sim.HttpsUrl(L"/slow"), L"{}");
                // If the request is answered after all, this default record goes on to the check
                // of category and code, which tells it from a cancellation.
                return CTvErrorInfo();
            } catch (const CTvErrorInfo& thrown) {
                return thrown;
            }
        }, arrived);
        // A request that never arrived would only repeat the case of the request not sent. The two
        // also differ in their description: "Request cancelled" here, "Request not sent" there.
        if (!arrived || early != L"{\"a\":1}") return 1;
        if (error.category != kErrorCategoryNetwork || error.code != ERROR_WINHTTP_OPERATION_CANCELLED) return 2;
        return error.description == L"Request cancelled: the service is stopping" ? 0 : 3;
    }

    int BadStoredTextSendsNothing() {
        // Written to the table behind the service's back, before this process read it.
        const std::wstring app = NewAppId();
        // One value of 257 characters makes the whole text unusable, so the X-Ok pair has to stay
        // out too. The request itself still goes out, once, without them.
        CTvAppIdStore::StorePPMeteringInfo(app, L"{\"X-Long\":\"" + std::wstring(257, L'v') + L"\",\"X-Ok\":\"1\"}");
        CTvQELBaseWebService web(app, kPolicyService, L"");
        web.Get(sim.HttpsUrl(L"/echo"));
        const auto requests = sim.Requests();
        if (requests.size() != 1) return 1;
        return requests[0].Has("X-Long") || requests[0].Has("X-Ok") ? 2 : 0;
    }

    cloudsim::Simulator sim;
    // Has to stay above config, which is built from its path; members are built in the order they
    // are declared and destroyed in reverse.
    storagetest::TempFolder folder{L"web"};
    storagetest::ActiveConfig config{folder.Path()};
};

// Leaves out four headers whose place in the request is not under test and keeps the others in
// wire order, repeats included, so the result can be compared with an exact list.
std::vector<std::string> Names(const cloudsim::Request& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers)
        if (name != "Host" && name != "User-Agent" && name != "Connection" && name != "Content-Length")
            names.push_back(name);
    return names;
}

// Starts from Names, so the tokens keep their wire order. HeadersGoOutInTheirFixedOrder takes
// whatever tokens were sent; TokensFollowTheSigningApplication fixes which they are.
std::vector<std::string> TokenNames(const cloudsim::Request& r) {
    std::vector<std::string> names;
    for (const std::string& name : Names(r))
        if (name == "ak" || name == "cd" || name == "ac" || name == "st" || name == "sv" || name == "RequestDate" ||
            name == "VerificationToken" || name == "VendorId" || name == "MachineName" || name == "AppKey" ||
            name == "IPAddress")
            names.push_back(name);
    return names;
}

}  // namespace

// Both verbs share one order: the owner's headers as added, the service's own, the metering pairs,
// the signing tokens, and Content-Type last. GET carries Content-Type too, though its body is
// empty.
TEST_F(BaseWebServiceTest, HeadersGoOutInTheirFixedOrder) {
    const std::wstring app = NewAppId();
    ASSERT_TRUE(CTvPPMeteringInfo::SetPPMeteringInfo(app, L"{\"X-Partner\":\"p1\",\"X-Sku\":\"s2\"}"));
    ASSERT_TRUE(sim.Route("/Policy/GetConfig", Answer().Json("{}")));
    for (const wchar_t* verb : {L"GET", L"POST"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(verb)));
        ASSERT_TRUE(sim.Clear());
        CTvQELBaseWebService web(app, kPolicyService, L"");
        web.AddHeader(L"If-None-Match", L"\"e1\"");
        // The same name twice has to give two header lines in the order added, neither merged nor
        // replaced.
        web.AddHeader(L"X-Twice", L"1");
        web.AddHeader(L"X-Twice", L"2");
        if (std::wstring(verb) == L"GET")
            web.Get(sim.HttpsUrl(L"/Policy/GetConfig?app=1"));
        else
            web.Post(sim.HttpsUrl(L"/Policy/GetConfig?app=1"), L"{\"app_id\":\"x\"}");

        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.target, "/Policy/GetConfig?app=1");
        EXPECT_EQ(r.Value("User-Agent"), "Torvan");
        std::vector<std::string> expected{"If-None-Match", "X-Twice", "X-Twice", "QEL-Version", "QEL-TrackAppId",
                                          "QEL-Locale", "QEL-DeviceTime", "X-Partner", "X-Sku"};
        const auto tokens = TokenNames(r);
        EXPECT_FALSE(tokens.empty());
        // The token names come from the request itself, so this fixes their place between X-Sku
        // and Content-Type and leaves their number open.
        expected.insert(expected.end(), tokens.begin(), tokens.end());
        expected.push_back("Content-Type");
        EXPECT_EQ(Names(r), expected);
        EXPECT_EQ(r.Values("X-Twice"), (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(r.Value("QEL-Version"), "Windows-3.3.122.0");
        EXPECT_EQ(r.Value("QEL-TrackAppId"), stringutils::ToUtf8(app));
        EXPECT_EQ(r.Value("QEL-Locale"), "en-US");
        EXPECT_TRUE(IsNumeric(stringutils::FromUtf8(r.Value("QEL-DeviceTime"))));
        EXPECT_GT(std::stoll(r.Value("QEL-DeviceTime")), 1700000000);
        EXPECT_EQ(r.Value("X-Partner"), "p1");
        EXPECT_EQ(r.Value("Content-Type"), "application/json");
        EXPECT_EQ(r.body, std::wstring(verb) == L"GET" ? "" : "{\"app_id\":\"x\"}");
    }
}

// The third constructor argument picks the keys, whatever the track id in the first one. An
// application without keys is not an error: its request goes out unsigned.
TEST_F(BaseWebServiceTest, TokensFollowTheSigningApplication) {
    struct Case {
        const char* name;
        std::wstring signingAppId;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"empty: the core application's keys", L"", {"ak", "cd", "ac", "st", "sv"}},
        {"the core application", kCoreAppId, {"ak", "cd", "ac", "st", "sv"}},
        {"an application without keys: sent without tokens", L"0b1c0000-0000-4000-8000-00000000beef", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Clear());
        storagetest::LogCapture log;
        CTvQELBaseWebService web(L"track-app", kPolicyService, c.signingAppId);
        web.Post(sim.HttpsUrl(L"/echo"), L"{\"k\":1}");
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(TokenNames(requests[0]), c.tokens);
        if (!c.tokens.empty()) {
            const std::string key = stringutils::ToUtf8(Constants::DefaultKeys().appKey);
            EXPECT_EQ(requests[0].Value("ak"), key);
            EXPECT_EQ(requests[0].Value("sv"), "V1");
            // The line breaks around the text make sure the whole logged line is masked, with
            // nothing after the stars.
            EXPECT_TRUE(log.Contains("\r\nak: ****\r\n")) << log.Text();
            // The log must not hold the token's value anywhere, under its own name or in another
            // line.
            EXPECT_FALSE(log.Contains(requests[0].Value("ac")));
        }
    }
}

TEST_F(BaseWebServiceTest, NoTrackApplication) {
    CTvQELBaseWebService web(L"", L"", L"");
    // The unscripted path makes the call fail, which gives a record to look at. The record names
    // the core application while the header sent says NA.
    auto thrown = Thrown([&] { web.Get(sim.HttpsUrl(L"/unscripted")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->params.at(L"APPID"), kCoreAppId);
    EXPECT_EQ(thrown->params.at(L"SVC_NAME"), L"");
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Value("QEL-TrackAppId"), "NA");
    // Without a service name the URL names the call in telemetry.
    bool hit = false;
    for (const auto& e : Events()) hit = hit || e.name == L"Hit." + sim.HttpsUrl(L"/unscripted");
    EXPECT_TRUE(hit);
}

// The options decide only which headers are copied into the record's fields; a field not asked for
// stays empty, as maxAge does with ExtractETag alone. The raw headers are there in each case.
TEST_F(BaseWebServiceTest, SuccessAndItsResponseRecord) {
    ASSERT_TRUE(sim.Route("/ok", Answer().Json("{\"policy_id\":\"p\"}").ETag("W/\"v2\"").MaxAge(600)));
    struct Case {
        std::uint32_t options;
        const wchar_t* etag;
        const wchar_t* maxAge;
    };
    const Case cases[] = {{0, L"", L""}, {ExtractETag, L"W/\"v2\"", L""}, {ExtractETag | ExtractMaxAge, L"W/\"v2\"", L"600"}};
    for (const Case& c : cases) {
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        web.SetResponseOptions(c.options);
        const WebResponse& response = web.Get(sim.HttpsUrl(L"/ok"));
        EXPECT_EQ(response.body, L"{\"policy_id\":\"p\"}");
        EXPECT_EQ(response.etag, c.etag);
        EXPECT_EQ(response.maxAge, c.maxAge);
        EXPECT_NE(response.rawHeaders.find(L"HTTP/1.1 200 OK\r\n"), std::wstring::npos);
        // A success fills the last error too, with category none and the status both as a number
        // and as a parameter.
        const CTvErrorInfo last = web.GetLastError();
        EXPECT_EQ(last.httpStatus, 200);
        EXPECT_EQ(last.category, kErrorCategoryNone);
        EXPECT_EQ(last.code, 0);
        EXPECT_EQ(last.params.at(L"HTTPSTATUSCODE"), L"200");
    }
    bool success = false;
    for (const auto& e : Events())
        success = success || (e.type == L"binary" && e.name == L"Hit.QEL_Policy" && e.data.at(L"is_success") == L"1");
    EXPECT_TRUE(success);
    // The owner set no module or component, so the defaults unknown and http stand in the origin.
    const auto packets = config.Telemetry().Packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].origin.appId, L"app");
    EXPECT_EQ(packets[0].origin.module, L"unknown");
    EXPECT_EQ(packets[0].origin.component, L"http");
    EXPECT_EQ(packets[0].origin.location, L"Torvan::TVQEL::CTvQELBaseWebService::_Request");
}

// The owner puts its stored copy into the response before asking. The tag matches the scripted
// one, so the server answers 304 without a body, and the stored text stays while the new lifetime
// of 30 is taken over.
TEST_F(BaseWebServiceTest, NotModifiedKeepsWhatTheOwnerPrepared) {
    ASSERT_TRUE(sim.Route("/p", Answer().Json("{\"new\":1}").ETag("\"v7\"").MaxAge(30)));
    CTvQELBaseWebService web(L"app", kPolicyService, L"");
    web.SetResponseOptions(ExtractETag | ExtractMaxAge);
    web.Response().body = L"stored policy";
    web.Response().etag = L"\"v7\"";
    web.AddHeader(L"If-None-Match", L"\"v7\"");
    const WebResponse& response = web.Get(sim.HttpsUrl(L"/p"));
    EXPECT_EQ(response.body, L"stored policy");
    EXPECT_EQ(response.etag, L"\"v7\"");
    EXPECT_EQ(response.maxAge, L"30");
    EXPECT_NE(response.rawHeaders.find(L"304"), std::wstring::npos);
    // A 304 is no failure: Get returns normally and the category stays none.
    const CTvErrorInfo last = web.GetLastError();
    EXPECT_EQ(last.httpStatus, 304);
    EXPECT_EQ(last.code, -1);  // the empty body is no JSON document
    EXPECT_EQ(last.description, L"");
    EXPECT_EQ(last.category, kErrorCategoryNone);
}

// The error record is filled from the body. Text that is not JSON gives code -1 and becomes the
// description; a textual ErrorCode goes to codeText with code 0, a numeric one such as 4012 to
// code with codeText empty; ErrorDesc is trimmed, " down " to "down".
TEST_F(BaseWebServiceTest, HttpFailuresAreThrown) {
    struct Case {
        const char* name;
        Answer answer;
        // Status codes that post an error event besides the hit. The list does not change what is
        // thrown: both 404 cases give the same record.
        std::vector<std::int32_t> report;
        std::int32_t code;
        const wchar_t* codeText;
        const wchar_t* description;
        const wchar_t* status;
        bool errorEvent;
    };
    const Case cases[] = {
        {"404 reported", Answer().Status(404).Body("Not Found"), {404}, -1, L"", L"Not Found", L"404", true},
        {"404 not reported", Answer().Status(404).Body("Not Found"), {}, -1, L"", L"Not Found", L"404", false},
        {"500 with an error body", Answer().Status(500).Json("{\"ErrorCode\":\"E_DOWN\",\"ErrorDesc\":\" down \"}"),
         {404}, 0, L"E_DOWN", L"down", L"500", false},
        {"503 with a numeric code", Answer().Status(503).Json("{\"ErrorCode\":4012}"), {}, 4012, L"", L"", L"503", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Route("/fail", c.answer));
        // A configuration of its own per case starts with no telemetry, so the event counts below
        // are exact.
        storagetest::ActiveConfig local(folder.Path());
        local.Config().m_osName = L"Windows";
        storagetest::LogCapture log;
        CTvQELBaseWebService web(L"app-x", kPolicyService, L"");
        web.SetResponseReportCodes(c.report);
        web.Response().body = L"prepared";
        auto thrown = Thrown([&] { web.Post(sim.HttpsUrl(L"/fail"), L"{}"); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->category, kErrorCategoryHttp);
        EXPECT_EQ(thrown->httpStatus, 200);  // the status is only in the parameter
        EXPECT_EQ(thrown->code, c.code);
        EXPECT_EQ(thrown->codeText, c.codeText);
        EXPECT_EQ(thrown->description, c.description);
        EXPECT_EQ(thrown->params.at(L"HTTPSTATUSCODE"), c.status);
        EXPECT_EQ(thrown->params.at(L"APPID"), L"app-x");
        EXPECT_EQ(thrown->params.at(L"SVC_NAME"), kPolicyService);
        // The failure's body goes into the thrown record; what the owner prepared in the response
        // has to survive.
        EXPECT_EQ(web.Response().body, L"prepared");
        EXPECT_EQ(web.GetLastError().params.size(), 0u);  // a failure does not become the last error
        EXPECT_TRUE(log.Contains("REST Failure: service='QEL_Policy' ,url='https://127.0.0.1:")) << log.Text();
        EXPECT_TRUE(log.Contains(",appid='app-x' , http_code=" + stringutils::ToUtf8(c.status) + ", response='"));

        std::vector<Telemetry::RawEvent> events;
        for (const auto& p : local.Telemetry().Packets())
            for (const auto& e : p.events) events.push_back(e);
        ASSERT_EQ(events.size(), c.errorEvent ? 2u : 1u);
        EXPECT_EQ(events[0].type, L"binary");
        EXPECT_EQ(events[0].name, L"Hit.QEL_Policy");
        EXPECT_EQ(events[0].data.at(L"is_success"), L"0");
        if (c.errorEvent) {
            EXPECT_EQ(events[1].type, L"error");
            EXPECT_EQ(events[1].name, L"REST FAILURE:service:QEL_Policy|httpstatus:404");
            EXPECT_EQ(events[1].data.at(L"response"), L"Not Found");
            EXPECT_EQ(events[1].data.at(L"response_size"), L"9");
        }
    }
}

// The successful status decides, not the body: the text is returned as it is, and only the last
// error notes with -1 that it is no JSON.
TEST_F(BaseWebServiceTest, ABodyThatIsNoJsonOnSuccess) {
    ASSERT_TRUE(sim.Route("/text", Answer().Body("plain words")));
    CTvQELBaseWebService web(L"app", kPolicyService, L"");
    EXPECT_EQ(web.Get(sim.HttpsUrl(L"/text")).body, L"plain words");
    EXPECT_EQ(web.GetLastError().code, -1);
    EXPECT_EQ(web.GetLastError().description, L"plain words");
}

// No response means no status: the record has the network category and no HTTPSTATUSCODE
// parameter, and the hit is still posted as failed.
TEST_F(BaseWebServiceTest, TransportFailuresAreNetworkErrors) {
    ASSERT_TRUE(sim.Route("/cut", Answer().Cut("before_response")));
    for (const std::wstring& url : {sim.HttpsUrl(L"/cut"), sim.UntrustedUrl(L"/x")}) {
        SCOPED_TRACE(stringutils::ToUtf8(url));
        storagetest::ActiveConfig local(folder.Path());
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        auto thrown = Thrown([&] { web.Get(url); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->category, kErrorCategoryNetwork);
        EXPECT_NE(thrown->code, 0);
        // The two failures need not share a code, so the test asks only for one that is not zero
        // and appears as text too. Code 12030 would give "QEL_Policy,network,12030,Network Error"
        // as the client string.
        EXPECT_EQ(thrown->codeText, std::to_wstring(thrown->code));
        EXPECT_EQ(thrown->description, L"Network Error");
        EXPECT_EQ(thrown->params.count(L"HTTPSTATUSCODE"), 0u);
        EXPECT_EQ(thrown->ToClientString(), L"QEL_Policy,network," + thrown->codeText + L",Network Error");
        const auto packets = local.Telemetry().Packets();
        ASSERT_EQ(packets.size(), 1u);
        ASSERT_EQ(packets[0].events.size(), 1u);
        EXPECT_EQ(packets[0].events[0].data.at(L"is_success"), L"0");
    }
}

// The module comes from m_module and the component from the string behind m_reference. An empty
// component string counts as none and gives http, the same as no string at all.
TEST_F(BaseWebServiceTest, ComponentAndModuleOfTheOwner) {
    storagetest::LogCapture log;
    const std::wstring override = L"policyclient";
    CTvQELBaseWebService web(L"app", kPolicyService, L"");
    web.m_module = L"policy";
    web.m_flag = 1;
    // The cast is needed because the member points to a non-const string. The string has to
    // outlive the Post, which reads it through that pointer.
    web.m_reference = const_cast<std::wstring*>(&override);
    web.Post(sim.HttpsUrl(L"/echo"), L"{}");
    EXPECT_TRUE(log.Contains("appId : app, Module : policy, Component : policyclient, Background : TRUE"));
    const auto packets = config.Telemetry().Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].origin.module, L"policy");
    EXPECT_EQ(packets[0].origin.component, L"policyclient");

    storagetest::LogCapture plainLog;
    const std::wstring empty;
    CTvQELBaseWebService plain(L"app", kPolicyService, L"");
    plain.m_reference = const_cast<std::wstring*>(&empty);
    plain.Post(sim.HttpsUrl(L"/echo"), L"{}");
    EXPECT_TRUE(plainLog.Contains("appId : app, Module : unknown, Component : http, Background : FALSE"));
}

TEST_F(BaseWebServiceTest, SuppressedTelemetryPostsNothing) {
    CTvQELBaseWebService web(L"app", L"QEL_GenAnalytics", L"");
    // Without this a successful Post leaves one packet, as the test before this one expects.
    web.SuppressTelemetry(true);
    web.Post(sim.HttpsUrl(L"/echo"), L"{}");
    EXPECT_TRUE(config.Telemetry().Packets().empty());
}

// Metering pairs are stored text, and one that uses a name the service sets itself has to be left
// out while the others go. The forged content-type is in lower case, and header names do not
// depend on case.
TEST_F(BaseWebServiceTest, MeteringCannotReplaceTheServicesHeaders) {
    const std::wstring app = NewAppId();
    ASSERT_TRUE(CTvPPMeteringInfo::SetPPMeteringInfo(
        app, L"{\"X-Partner\":\"p1\",\"QEL-TrackAppId\":\"forged\",\"ac\":\"forged\",\"content-type\":\"text/x\"}"));
    CTvQELBaseWebService web(app, kPolicyService, L"");
    web.Get(sim.HttpsUrl(L"/echo"));
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Value("X-Partner"), "p1");
    EXPECT_EQ(r.Values("QEL-TrackAppId"), std::vector<std::string>{stringutils::ToUtf8(app)});
    // Whether the service's own ac is there is left open; what counts is that it is not doubled
    // and not the forged value.
    EXPECT_LE(r.Values("ac").size(), 1u);
    for (const std::string& value : r.Values("ac")) EXPECT_NE(value, "forged");
    EXPECT_EQ(r.Values("Content-Type"), std::vector<std::string>{"application/json"});

    // An application without metering data sends no extra header.
    ASSERT_TRUE(sim.Clear());
    CTvQELBaseWebService plain(NewAppId(), kPolicyService, L"");
    plain.Get(sim.HttpsUrl(L"/echo"));
    EXPECT_FALSE(sim.Requests()[0].Has("X-Partner"));
}

// One-way for the whole process, so in a child process.
TEST_F(BaseWebServiceTest, StopAllSendsNothing) {
    // The threadsafe style starts the test program anew for the child, which runs SetUp again and
    // so has its own simulator. The stop therefore leaves the parent process and its other tests
    // untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(StoppedRequestSendsNothing()), ::testing::ExitedWithCode(0), "");
}

TEST_F(BaseWebServiceTest, StopAllEndsARequestInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(StopEndsRequestInFlight()), ::testing::ExitedWithCode(0), "");
}

TEST_F(BaseWebServiceTest, AStoredMeteringTextThatFailsTheChecksIsNotSent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(BadStoredTextSendsNothing()), ::testing::ExitedWithCode(0), "");
}

namespace {

// The characters that could end a header line, end the header block or hide a line.
struct BadCharacter {
    const char* name;
    std::wstring text;
};
// NUL needs the constructor with a count: from a literal alone the string would end before it and
// the case would test nothing.
const BadCharacter kBadCharacters[] = {
    {"CR", L"\r"}, {"LF", L"\n"}, {"CR LF", L"\r\n"}, {"NUL", std::wstring(1, L'\0')}, {"U+007F", L"\x7f"},
};

// No line of a request's head ends other than with CR LF, and none is a header nobody asked for.
void ExpectCleanHead(const cloudsim::Request& r) {
    EXPECT_EQ(r.head.find("X-Injected"), std::string::npos) << r.head;
    // Each CR needs an LF after it and each LF a CR before it, so a CR as the last byte or an LF
    // as the first fails too. The index checks come first to keep the reads in range.
    for (size_t i = 0; i < r.head.size(); ++i) {
        const char c = r.head[i];
        if (c == '\r') {
            EXPECT_TRUE(i + 1 < r.head.size() && r.head[i + 1] == '\n') << r.head;
        }
        if (c == '\n') {
            EXPECT_TRUE(i > 0 && r.head[i - 1] == '\r') << r.head;
        }
        EXPECT_TRUE(c != '\0' && c != '\x7f') << r.head;
    }
}

}  // namespace

TEST_F(BaseWebServiceTest, HeadersThatBreakTheRuleSendNothing) {
    // The defaults form a valid request, so a case that changes one field breaks the rule in that
    // place alone.
    struct Case {
        std::string name;
        std::wstring trackAppId = L"app";
        std::wstring locale = L"en-US";
        std::wstring ownerName = L"X-Owner";
        std::wstring ownerValue = L"v";
    };
    std::vector<Case> cases;
    // Five characters in four places give 20 cases, and the 15 reserved names below bring them to
    // 35.
    for (const BadCharacter& bad : kBadCharacters) {
        const std::string tag = std::string(" with ") + bad.name;
        cases.push_back({"track id" + tag, L"app" + bad.text + L"X-Injected: 1"});
        cases.push_back({"locale" + tag, L"app", L"en-US" + bad.text + L"X-Injected: 1"});
        cases.push_back({"owner name" + tag, L"app", L"en-US", L"X-Owner" + bad.text + L"X-Injected"});
        cases.push_back({"owner value" + tag, L"app", L"en-US", L"X-Owner", L"v" + bad.text + L"X-Injected: 1"});
    }
    for (const wchar_t* reserved : {L"Host", L"Content-Length", L"Content-Type", L"QEL-TrackAppId", L"ak", L"cd",
                                    L"ac", L"st", L"sv", L"RequestDate", L"VerificationToken", L"VendorId",
                                    L"MachineName", L"AppKey", L"IPAddress"})
        cases.push_back({"owner header named " + stringutils::ToUtf8(reserved), L"app", L"en-US", reserved, L"forged"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Clear());
        // The locale comes from the active configuration, not from the constructor, so it is set
        // for each case and put back after the loop.
        config.Config().m_locale = c.locale;
        storagetest::LogCapture log;
        CTvQELBaseWebService web(c.trackAppId, kPolicyService, L"");
        web.AddHeader(c.ownerName, c.ownerValue);
        auto thrown = Thrown([&] { web.Post(sim.HttpsUrl(L"/echo"), L"{}"); });
        ASSERT_TRUE(thrown);
        // The refusal comes before anything is sent, so it is an API error and not a network
        // error.
        EXPECT_EQ(thrown->category, kErrorCategoryApi);
        EXPECT_EQ(thrown->code, 12153);  // ERROR_WINHTTP_INVALID_HEADER
        EXPECT_EQ(thrown->description.rfind(L"Request refused: ", 0), 0u) << stringutils::ToUtf8(thrown->description);
        EXPECT_EQ(thrown->description.find(L"X-Injected: 1"), std::wstring::npos);
        EXPECT_TRUE(log.Contains("refused: ")) << log.Text();
        EXPECT_TRUE(sim.Requests().empty());
    }

    // The same request with nothing wrong goes out, once, as built.
    config.Config().m_locale = L"en-US";
    CTvQELBaseWebService web(L"app", kPolicyService, L"");
    web.AddHeader(L"X-Owner", L"v 1");
    web.Post(sim.HttpsUrl(L"/echo"), L"{}");
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Value("X-Owner"), "v 1");
    ExpectCleanHead(requests[0]);
}

// Outgoing headers that break the rule stop the request; a tag that comes in broken does not. The
// request succeeds, the tag is dropped with a warning, and the one the response held before stays.
TEST_F(BaseWebServiceTest, EntityTagsThatBreakTheRuleAreDropped) {
    struct Case {
        std::string name;
        std::string sent;  // the ETag header's value as the server writes it, bytes
        std::wstring kept;  // the response's tag afterwards
        bool warned;
    };
    std::vector<Case> cases = {
        {"a clean tag", "W/\"v2\"", L"W/\"v2\"", false},
        {"CR", "\"v2\"\rX-Injected: 1", L"\"old\"", true},
        {"U+007F", "\"v\x7f\"", L"\"old\"", true},
        // A line break ends the server's header there: what follows is a header line of its own,
        // and the tag before it is clean.
        {"LF", "\"v2\"\nX-Injected: 1", L"\"v2\"", false},
        {"CR LF", "\"v2\"\r\nX-Injected: 1", L"\"v2\"", false},
        // WinHTTP ends the header block at a NUL, so no tag holding one reaches the service (the
        // response handler's own test drops one that would).
        {"NUL", std::string("\"v\0\"", 4), L"\"v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Clear());
        ASSERT_TRUE(sim.Route("/tag", Answer().Json("{}").Header("ETag", c.sent)));
        storagetest::LogCapture log;
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        web.SetResponseOptions(ExtractETag);
        web.Response().etag = L"\"old\"";
        const std::wstring tag = web.Get(sim.HttpsUrl(L"/tag")).etag;
        EXPECT_EQ(tag, c.kept) << stringutils::ToUtf8(HttpHeaderRule::Printable(tag));
        EXPECT_EQ(log.Contains("Entity tag of the response dropped"), c.warned) << log.Text();

        // The owner's next request carries the tag it kept, and nothing else of the server's.
        CTvQELBaseWebService next(L"app", kPolicyService, L"");
        next.AddHeader(L"If-None-Match", tag);
        next.Get(sim.HttpsUrl(L"/tag"));
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Values("If-None-Match"), std::vector<std::string>{stringutils::ToUtf8(tag)});
        // One header more than the first request, If-None-Match: any line that came along with the
        // tag would raise the count.
        EXPECT_EQ(Names(requests[1]).size(), Names(requests[0]).size() + 1);
        ExpectCleanHead(requests[1]);
    }
}

// A status of 200 is not enough: a body that ends early makes the request a network failure, and
// the part that did arrive is not handed to the owner.
TEST_F(BaseWebServiceTest, ASuccessCutShortIsANetworkError) {
    const std::string body(100, 'x');
    struct Case {
        const char* name;
        Answer answer;
    };
    // In the last case the header announces 200 bytes and 100 come.
    const Case cases[] = {
        {"closed after the headers", Answer().Body(body).Cut("after_headers")},
        {"closed half way through the body", Answer().Body(body).Cut("mid_body")},
        {"fewer bytes than announced, then closed", Answer().Header("Content-Length", "200").Body(body).Close()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Route("/short", c.answer));
        storagetest::ActiveConfig local(folder.Path());
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        web.Response().body = L"prepared";
        auto thrown = Thrown([&] { web.Get(sim.HttpsUrl(L"/short")); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->category, kErrorCategoryNetwork);
        EXPECT_NE(thrown->code, 0);
        EXPECT_EQ(thrown->description, L"Network Error");
        EXPECT_EQ(web.Response().body, L"prepared");
        EXPECT_EQ(web.GetLastError().params.size(), 0u);
        const auto packets = local.Telemetry().Packets();
        ASSERT_EQ(packets.size(), 1u);
        ASSERT_EQ(packets[0].events.size(), 1u);
        EXPECT_EQ(packets[0].events[0].data.at(L"is_success"), L"0");
    }
    // Whole answers, with a length or chunked, are still successes.
    for (const Answer& whole : {Answer().Body(body), Answer().Chunks({"{\"a\":", "\"b\"", "}"})}) {
        // The chunked answer has no length to compare with; its end is marked by the last chunk,
        // and the pieces join to {"a":"b"}.
        ASSERT_TRUE(sim.Route("/short", whole));
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        EXPECT_FALSE(web.Get(sim.HttpsUrl(L"/short")).body.empty());
    }
}

// Far beyond what the log and the record take, yet within the response limit.
const std::size_t kHugeFailureBody = static_cast<std::size_t>(ResponseLimits::Current().bodyBytes / 2);

TEST_F(BaseWebServiceTest, AFailureBodyIsLoggedUpToItsFirst1024Characters) {
    const int kSize = static_cast<int>(kHugeFailureBody);
    ASSERT_TRUE(sim.Route("/huge", Answer().Status(500).Repeat("e", kSize)));
    storagetest::LogCapture log;
    CTvQELBaseWebService web(L"app", kPolicyService, L"");
    auto thrown = Thrown([&] { web.Post(sim.HttpsUrl(L"/huge"), L"{}"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->category, kErrorCategoryHttp);
    const std::string text = log.Text();
    // The closing quote right after the 1024 characters shows that the text is cut there, without
    // a mark; the full length follows as a number.
    EXPECT_NE(text.find("http_code=500, response='" + std::string(1024, 'e') + "', response_length=" +
                        std::to_string(kSize)),
              std::string::npos);
    // A longer run anywhere would mean that some other line logs the body beyond the limit.
    EXPECT_EQ(text.find(std::string(1025, 'e')), std::string::npos);
    // Catches a body logged in short pieces, which the search for one long run would miss.
    EXPECT_LT(text.size(), 64u * 1024);
}

TEST_F(BaseWebServiceTest, AFailureBodyReachesTheRecordAndTheEventByItsHeadAndLength) {
    const std::size_t kSize = kHugeFailureBody;
    // The record and the event mark the cut, unlike the log: 1024 characters, then the full length
    // in brackets.
    const std::wstring desc = std::wstring(1024, L'e') + L"...(" + std::to_wstring(kSize) + L" characters)";
    // The JSON around the text of ErrorDesc adds 35 characters to the body. The description counts
    // the kSize characters of ErrorDesc alone, while the event counts the whole body, and its
    // first 1024 characters are 33 of JSON and 991 times e.
    const std::string json = "{\"ErrorCode\":\"SE_1\",\"ErrorDesc\":\"" + std::string(kSize, 'e') + "\"}";
    const struct {
        const char* name;
        Answer answer;
        std::string body;
    } cases[] = {
        {"no JSON", Answer().Status(404).Repeat("e", static_cast<int>(kSize)), std::string(kSize, 'e')},
        {"JSON", Answer().Status(404).Json(json), json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim.Route("/huge", c.answer));
        storagetest::ActiveConfig local(folder.Path());
        CTvQELBaseWebService web(L"app", kPolicyService, L"");
        // Without 404 in the list there would be the hit alone and no error event to examine.
        web.SetResponseReportCodes({404});
        auto thrown = Thrown([&] { web.Post(sim.HttpsUrl(L"/huge"), L"{}"); });
        ASSERT_TRUE(thrown);
        // The server's text, whether the whole body or its "ErrorDesc", by its head and length.
        EXPECT_EQ(thrown->description, desc);
        std::vector<Telemetry::RawEvent> events;
        for (const auto& p : local.Telemetry().Packets())
            for (const auto& e : p.events) events.push_back(e);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].type, L"error");
        EXPECT_EQ(events[1].data.at(L"response"), stringutils::FromUtf8(c.body.substr(0, 1024)) + L"...(" +
                                                       std::to_wstring(c.body.size()) + L" characters)");
        EXPECT_EQ(events[1].data.at(L"response_size"), std::to_wstring(c.body.size()));
    }
}
