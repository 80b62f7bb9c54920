// Every client that talks to the cloud, met by answers that never end well (64 MiB, endless
// chunks, one byte every two seconds, a 1 MiB header block): each ends in a failure within the
// request deadline, memory stays bounded, nothing of the answer is stored, and the web layer
// still serves the next request.
#include "web/ResponseLimits.h"

#include "CloudSim.h"
#include "analytics/analyticsModel.h"
#include "base/ITvContextDataProvider.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "cdc/CdcAppsStore.h"
#include "cdc/TvCDCDeviceUploadTask.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "cdc/TvCDCObjectImpl.h"
#include "cdc/TvGenericCacheImpl.h"
#include "contextenroll/ContextEnrollModel.h"
#include "contextenroll/NetworkInfoStore.h"
#include "network/ActiveNetwork.h"
#include "discovery/TvServiceDiscovery.h"
#include "enrollment/BasicEnroll_client.h"
#include "messaging/TvCommandMessageSender.h"
#include "messaging/TvGetPendingCommand.h"
#include "messaging/TvLSClient.h"
#include "messaging/TvLightStreamerLocator.h"
#include "messaging/TvUpdateChannelInfo.h"
#include "messaging/TvUpdateMessageSender.h"
#include "policy/TvCustomPolicyClient.h"
#include "policy/TvPolicyClientV2.h"
#include "policy/TvPolicyStore.h"
#include "storage/TvDbRowCache.h"
#include "service/src/analytics/AnalyticsTestSupport.h"
#include "service/src/cdc/CdcTestSupport.h"
#include "service/src/discovery/DiscoveryTestSupport.h"
#include "service/src/enrollment/EnrollmentTestSupport.h"
#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"
#include "web/TvQELBaseWebService.h"
#include "web/TvWinProxyRetriever.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// Short bounds for this process, so that a trickle ends in seconds.
constexpr std::uint32_t kDeadlineMs = 3000;
// A sixty-fourth of the 64 MiB answer and far below kPeakGrowthLimit, so a client that holds one
// capped body, even in a few copies, stays inside the memory check.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// Shorter than kDeadlineMs on purpose: a byte arrives every 2000 ms, so no single wait lasts 3000
// ms, and only a deadline over the whole request can end the trickle.
constexpr int kTrickleMs = 2000;
// The keep-alive the push server announces, so that a silent stream ends in seconds too.
constexpr int kKeepaliveMs = 1000;
// The filler of every hostile answer: found anywhere in a data folder, it was stored.
const std::string kFiller = "QELHOSTILE";
// What the process may grow by, at its peak, over the whole table: the answers are 64 MiB and more.
constexpr std::uint64_t kPeakGrowthLimit = 48ull * 1024 * 1024;

// The peak is a high-water mark of the whole process and never falls. Growth caused by one case
// therefore still counts in all later ones, and the first failing case is the one to look at.
std::uint64_t PeakWorkingSet() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
}

// True when a file under `folder` holds the filler, as UTF-8 or UTF-16.
bool FolderHoldsFiller(const std::wstring& folder) {
    // Two copies back to back, 20 bytes, are looked for, so a lone QELHOSTILE in a file is no
    // match.
    const std::string twice = kFiller + kFiller;
    std::string wide;
    // An ASCII character followed by a zero byte is its UTF-16LE form: Q becomes 51 00. This holds
    // only while kFiller stays ASCII. The braces matter too, since they build a string of two
    // characters, where parentheses would mean a count and a fill character.
    for (const char c : twice) wide += std::string{c, '\0'};
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception, and the result is false.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        // Binary mode keeps line ends, zero bytes and Ctrl-Z as they are on disk, which the wide
        // pattern depends on.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string bytes = text.str();
        if (bytes.find(twice) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
    }
    return false;
}

// The name only labels failures; the kind is the word handed to the simulator's Hostile answer and
// has to be one it knows.
struct HostileCase {
    const char* name;
    std::string kind;
};

// Run goes through all four in this order for each client, so anything a client keeps after one
// case is still there in the next.
const HostileCase kCases[] = {
    {"a 64 MiB answer", "large"},
    {"an endless chunked answer", "endless"},
    {"one byte every two seconds", "trickle"},
    {"a 1 MiB header block", "large_headers"},
};

// What one row of the table gives the shared checks.
struct Target {
    // RequestsTo compares these whole with the route the simulator recorded, so a missing slash or
    // another spelling counts as no request.
    std::vector<std::string> paths;  // every path the client asks, each answered as the case says
    std::wstring dataFolder;
    std::string prefix;  // the body's start before the filler
    // Runs the client once; true when it took the answer as a good one.
    std::function<bool()> call;
    // The longest one request to these paths may take (the deadline by default).
    std::uint32_t limitMs = kDeadlineMs;
};

// Holds the simulator, the shortened limits and the memory baseline that the rows of the table
// share. A test calls Run once per client; it needs the baseline set beforehand, after a warm-up.
class ResponseLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.StartByName(&error)) << error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
        ResponseLimits limits;
        limits.bodyBytes = kBodyLimit;
        limits.deadlineMs = kDeadlineMs;
        // The limits are set for the whole process, not for one client, which is why TearDown puts
        // a default object back: later tests in the same process would otherwise run with a 3
        // second deadline and a 1 MiB body.
        ResponseLimits::Set(limits);
        // A good answer on a path that no target lists, so Run never replaces it and can use it
        // after each case to see whether the web layer works.
        ASSERT_TRUE(sim.Route("/echo-after", Answer().Json("{\"ok\":1}")));
    }
    void TearDown() override { ResponseLimits::Set({}); }

    // Counts over the simulator's whole request list. Run takes the figure before and after the
    // call and uses the difference, so requests of earlier cases to the same path drop out.
    std::size_t RequestsTo(const std::vector<std::string>& paths) {
        std::size_t count = 0;
        for (const auto& request : sim.Requests())
            for (const auto& path : paths) count += request.route == path ? 1 : 0;
        return count;
    }

    // Text for a failure message. The streamed part of a gtest check is evaluated only when the
    // check fails, so this costs nothing otherwise.
    std::string AllPaths() {
        std::string paths;
        for (const auto& request : sim.Requests()) paths += request.route + " ";
        return paths;
    }

    // The shared checks of one client under every hostile answer.
    void Run(const char* client, const Target& target) {
        // An ASSERT in here leaves Run only: the client's remaining cases and the route reset at
        // the end are skipped, while the caller goes on with its next statement.
        for (const HostileCase& c : kCases) {
            SCOPED_TRACE(std::string(client) + ", " + c.name);
            for (const auto& path : target.paths)
                ASSERT_TRUE(sim.Route(path, Answer().Hostile(c.kind, target.prefix, kFiller, kTrickleMs)));
            // Has to be read before the call, as the same path may already have been asked in an
            // earlier case or by an earlier client.
            const std::size_t before = RequestsTo(target.paths);
            // Created anew for each case, so the log text shown on a failure belongs to this case;
            // it is cut to 6000 characters.
            qeltest::LogCapture log;
            // The steady clock is used because a change of the system time must not shorten or
            // lengthen the measured span.
            const auto start = std::chrono::steady_clock::now();
            const bool took = target.call();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            const std::size_t requests = RequestsTo(target.paths) - before;
            EXPECT_FALSE(took);
            // A client that gives up before sending, for want of a URL, an identity or something
            // to upload, also returns false and would look like a pass. Requiring a request shows
            // that the row's preparation really led to the hostile answer.
            EXPECT_GE(requests, 1u) << "the client never met the answer; it asked: " << AllPaths() << "\n"
                                    << log.Text().substr(0, 6000);
            // Each request ends at its deadline, the trickle's next byte and a margin at the latest.
            const long long bound =
                static_cast<long long>(std::max<std::size_t>(requests, 1)) * (target.limitMs + kTrickleMs + 3000);
            // The bound grows with the requests, so retries are allowed as long as each one ends
            // in time. One request with the default limit gets 3000 + 2000 + 3000 = 8000 ms, three
            // get 24000 ms. With no request the factor is still 1, so only the count check above
            // fails and not this one as well.
            EXPECT_LE(elapsed, bound) << requests << " requests";
            EXPECT_FALSE(FolderHoldsFiller(target.dataFolder)) << "the answer was stored";
            // The allowance of 48 MiB is smaller than the 64 MiB answer, so a client that collects
            // that answer whole goes over it. The baseline is the same for all rows and is not
            // taken again between them.
            EXPECT_LT(PeakWorkingSet(), baseline + kPeakGrowthLimit) << "memory grew with the answer";
            // The web layer still serves.
            CTvQELBaseWebService web(L"", L"limits", L"");
            // Asked with a new service object right after the hostile answer, so a lock, session
            // or setting shared by the process and left in a bad state shows up in the case that
            // caused it.
            EXPECT_EQ(web.Get(sim.HttpsUrl(L"/echo-after")).body, L"{\"ok\":1}");
        }
        // Takes the last case's hostile answer off the paths, so that a later client does not run
        // into it before its own route is set.
        for (const auto& path : target.paths) ASSERT_TRUE(sim.Route(path, std::vector<Answer>{}));
    }

    cloudsim::Simulator sim;
    // Stays 0 until the test body sets it. Calling Run before that would compare the whole process
    // peak with 48 MiB.
    std::uint64_t baseline = 0;
};

// The one item of context data the core policy asks for.
class ContextData : public ITvContextDataProvider {
public:
    // Every name asked for gets the same value, so the provider need not know which names the
    // policy lists. No names and an empty map give false.
    bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& out) override {
        for (const auto& name : names) out[name] = L"Windows 10";
        return !out.empty();
    }
    int SetNetworkId(std::wstring) override { return 0; }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }
};

// The push session's client, the answers' lines going nowhere.
class SilentCallback : public ITvLSCallback {
public:
    // No handler records anything, so the push rows judge a session only by what CTvLSClient
    // returns and by IsStopping.
    bool OnLS_EndOfSnapshot(int, int) override { return true; }
    bool OnLS_MessageOverflow(int, int, int) override { return true; }
    bool OnLS_AsynchronousSendMessageOutcome(int, int, int, const std::wstring&) override { return true; }
    bool OnLS_Probe() override { return true; }
    bool OnLS_End(int) override { return true; }
    bool OnLS_Loop(int) override { return true; }
    bool OnLS_Update(int, const std::vector<std::wstring>&) override { return true; }
    void OnError_LSEnd(int) override {}
    void OnError_LSSyncError() override {}
    void OnError_LSError(int, const std::wstring&) override {}
};

}  // namespace

// All clients share one test because the memory check covers them together. Each row builds its
// own environment, prepares what its client needs before it will send, and hands Run a callback
// that makes one attempt. What counts as success differs: a return value, a non-empty string, or
// the filler turning up in the data read back.
TEST_F(ResponseLimitsTest, EveryCloudClientFailsAHostileAnswerWithinItsBounds) {
    // Warm up the web layer, TLS and the stores before the peak is taken.
    {
        CTvQELBaseWebService web(L"", L"limits", L"");
        ASSERT_EQ(web.Get(sim.HttpsUrl(L"/echo-after")).body, L"{\"ok\":1}");
    }
    // Taken after the first good request, so the one-time cost of TLS and library loading is not
    // charged to the first client.
    baseline = PeakWorkingSet();
    const std::wstring root = sim.HttpsUrl(L"");
    // Has to match the path CTvGetPendingCommand builds from the app id and the stored device id,
    // below the /ct/ base passed to it further down.
    const std::string pull = "/ct/Commands/Pending/Next/" + stringutils::ToUtf8(Constants::CoreAppId) +
                             "/ClientId(" + stringutils::ToUtf8(messagingtest::kDeviceId) + ")/";

    using Row = std::pair<const char*, std::function<void()>>;
    // The lambdas only run in the loop at the end, so building the table creates no folders or
    // environments, and each row's environment is gone before the next one starts.
    const std::vector<Row> table = {
        {"discovery",
         [&] {
             discoverytest::DiscoveryEnvironment env;
             discoverytest::DiscoveryEnvironment::StoreIdentity(L"DEVICE-1", L"NONCE-1");
             // The braces fill Target in order: paths, data folder, prefix, call. The limit keeps
             // its default of kDeadlineMs here and in every other row but the push stream.
             Run("discovery", {{"/applicationurls"}, env.Folder().Path(), "", [] {
                                   // The client is created inside the callback, so no member of it
                                   // carries over from one hostile case to the next.
                                   CTvServiceDiscovery discovery(L"limits-app", false, true);
                                   std::vector<std::wstring> urls;
                                   return discovery.GetServersForService(L"QEL_Policy", urls);
                               }});
         }},
        {"enrollment",
         [&] {
             enrolltest::EnrollmentEnvironment env;
             env.lookup.urls = {root};
             // The prefix opens a client_id string that the filler then continues. A client that
             // accepted a cut answer could take the filler for its id, and the folder check would
             // find it if saved.
             Run("enrollment", {{"/SyncClientId"}, env.Folder().Path(), "{\"client_id\":\"", [] {
                                    DeviceInfo info;
                                    return BasicEnrollment::WebClient(L"", false, false).GetEnrollInfo(info);
                                }});
         }},
        {"policy",
         [&] {
             enrolltest::EnrollmentEnvironment env;
             env.lookup.urls = {root};
             messagingtest::StoreDevice();
             Run("policy", {{"/GetConfig"}, env.Folder().Path(), "{\"policy_id\":\"", [] {
                                std::wstring policy;
                                return TvPolicyClientV2(true, false).GetRawPolicy(L"limits-app", policy, cacheServer);
                            }});
         }},
        {"custom policy",
         [&] {
             enrolltest::EnrollmentEnvironment env;
             env.lookup.urls = {root};
             messagingtest::StoreDevice();
             Run("custom policy", {{"/GetCustomConfig"}, env.Folder().Path(), "{\"config\":\"", [] {
                                       std::wstring policy, info;
                                       return TvCustomPolicyClient(true, true).GetRawPolicy(L"limits-app", L"Cat", policy,
                                                                                            info);
                                   }});
         }},
        {"context upload",
         [&] {
             enrolltest::EnrollmentEnvironment env;
             env.lookup.urls = {root};
             messagingtest::StoreDevice();
             ContextData provider;
             env.Config().m_pContextDataProvider = &provider;
             env.Config().m_hardwareId = L"hw-1";
             ASSERT_TRUE(CTvPolicyStore::Store(Constants::CoreAppId,
                                               L"{\"policy_id\":\"P\",\"policy_version\":\"1\",\"policy_general_"
                                               L"settings\":{\"policy_expiry\":86400,\"qel_ft_params\":\"os\"}}",
                                               std::to_wstring(discoverytest::Now()), L""));
             // Lives outside the callback, so the four cases report the gateways gw1 to gw4. No
             // case then depends on how the model treats a network it has already been given.
             int gateway = 0;
             Run("context upload", {{"/SyncContext"}, env.Folder().Path(), "{\"a\":\"", [&] {
                                        ActiveNetwork network;
                                        network.m_gatewayMac = L"gw" + std::to_wstring(++gateway);
                                        network.m_connectionType = 2;
                                        return ContextEnrollment::Model::UpdateNetwork(network);
                                    }});
         }},
        {"analytics upload",
         [&] {
             analyticstest::AnalyticsEnv env;
             env.locator.SetUrls(L"QEL_GenAnalytics", {root});
             // A base path of its own keeps the two analytics services apart in the simulator.
             // Both upload paths are in the target, so both are hostile and the requests to either
             // count towards the time bound.
             env.locator.SetUrls(L"QEL_DataAnalytics", {sim.HttpsUrl(L"/dataanalytics/")});
             Analytics::analyticsModel model{true, true};
             env.Config().m_pAnalyticsModel = &model;
             env.policy.SetApp(analyticstest::kAppA, analyticstest::EnabledSettings());
             ASSERT_TRUE(model.Init());
             ASSERT_TRUE(model.Report(analyticstest::JsonEvent(analyticstest::kAppA, L"log")));
             // Report can return before the event is in the database, so the upload waits for the
             // row. The file is checked first, so that the count is not tried on a database that
             // does not exist yet.
             ASSERT_TRUE(messagingtest::WaitFor([&] {
                 return env.Folder().Exists(L"report.db") && env.Count(L"tb_events") >= 1;
             }));
             Run("analytics upload",
                 {{"/PostAnalyticsData", "/dataanalytics/PostAnalyticsData"}, env.Folder().Path(), "{\"a\":\"", [&] {
                      // The same event type is uploaded in each of the four cases, and each must
                      // produce a request. The row therefore relies on a failed upload leaving
                      // something to send.
                      UploadQueueEntry entry{analyticstest::kAppA, L"log", 0, 0};
                      CTvErrorInfo error;
                      return model.Upload(entry, error);
                  }});
             // The model is stopped first and its address then taken out of the configuration,
             // both while env is alive. The model is declared after env and so destroyed before
             // it, and a pointer left behind would dangle.
             model.Deinit();
             env.Config().m_pAnalyticsModel = nullptr;
         }},
        {"cloud-data refresh and device upload, generic cache",
         [&] {
             storagetest::TempFolder folder{L"limits-cdc"};
             storagetest::ActiveConfig config{folder.Path()};
             cdctest::FakeDiscovery discovery;
             cdctest::FakePolicy policy;
             cdctest::FakeProperties properties;
             cdctest::FakeScheduler scheduler;
             cdctest::FakeDispatcher dispatcher;
             cdctest::Clock clock;
             config.Config().m_pTaskScheduler = &scheduler;
             config.Config().m_pEventDispatcher = &dispatcher;
             discovery.AddService(Constants::KRVAppId, L"CDC_DeepSecurity", sim.HttpsUrl(L"/cdc/deepsecurity"));
             discovery.AddService(Constants::KRVAppId, kCdcUpdateDeviceService, sim.HttpsUrl(L"/cdc/updatedevice"));
             discovery.AddService(L"gapp", L"Weather", sim.HttpsUrl(L"/genericcache/data"), L"", L"autorefresh",
                                  L"get");
             // The services are passed as addresses of the local fakes. These are declared before
             // the objects that use them and must outlive them, so the object and the cache are
             // released within this scope.
             CdcServices services;
             services.discovery = &discovery;
             services.policy = &policy;
             services.properties = &properties;
             services.clock = clock.Function();

             // Reference counted: the AddRef here is matched by the Release after the device
             // upload. One object serves all four cases, so its state carries from one to the
             // next.
             auto* object = new CTvCDCObjectImpl(services);
             object->AddRef();
             object->Initialize(L"{\"AppId\":\"app1\",\"accountid\":\"acc\",\"subrefid\":\"sub\",\"ClientId\":\"c1\"}");
             Run("cloud-data refresh", {{"/cdc/deepsecurity"}, folder.Path(), "{\"ttl\":\"120\",\"data\":\"", [&] {
                                            // The refresh runs as a job, so this first read only
                                            // sets it going, and its data is not the verdict. The
                                            // wait lets the job meet the hostile answer before the
                                            // second read looks at what it left.
                                            std::wstring data;
                                            object->GetData(L"app1", L"CDC_DeepSecurity", data);
                                            object->WaitForJobs();
                                            object->GetData(L"app1", L"CDC_DeepSecurity", data);
                                            // The second read may start a job as well; waiting
                                            // here keeps its requests and time inside the case
                                            // being measured.
                                            object->WaitForJobs();
                                            return data.find(stringutils::FromUtf8(kFiller)) != std::wstring::npos;
                                        }});

             // The records up to the app entry must agree for the upload to have something to
             // send: the gateway GW links the active network to the discovery record, and M1 links
             // the device to an entry in that network.
             ActiveNetwork active;
             active.m_gatewayMac = L"GW";
             active.m_routerMac = L"R";
             active.m_ssid = L"S";
             active.m_connectionType = 1;
             active.m_lastEnrollmentTime = L"1";
             active.m_lastSeenTime = std::to_wstring(clock.Now());
             ASSERT_TRUE(NetworkInfoStore::Store(active));
             CdcDeviceRecord device;
             device.hostName = L"printer";
             device.macs.push_back({L"M1", L"wifi/lan"});
             ASSERT_TRUE(TvCDCDiscoveryStore::StoreDevice(device));
             CdcNetworkRecord network;
             network.gatewayMac = L"GW";
             // Seen 60 before the test clock's present, the same clock the upload task gets
             // through its services, so the age does not depend on the real time.
             network.entries.push_back({L"M1", L"wifi/lan", std::to_wstring(clock.Now() - 60), L"10.0.0.2"});
             ASSERT_TRUE(TvCDCDiscoveryStore::StoreNetwork(network));
             ASSERT_TRUE(CdcAppsStore::AddApp(L"app1", kCdcNetworkDiscoveryType, L"", 1));
             CTvCDCDeviceUploadTask upload(services);
             Run("device upload", {{"/cdc/updatedevice"}, folder.Path(), "{\"a\":\"",
                                   [&] { return upload.Execute() == kTaskSucceeded; }});
             object->Release();

             auto* cache = new CTvGenericCacheImpl(services);
             cache->AddRef();
             Run("generic cache", {{"/genericcache/data"}, folder.Path(), "{\"a\":\"", [&] {
                                       // Works like the cloud-data refresh: the results and errors
                                       // of the calls are ignored, and the case fails only if the
                                       // filler reaches the data handed to the app.
                                       TvSdkError error;
                                       std::wstring data;
                                       cache->Initialize(L"gapp", L"Weather", L"{\"q\":\"1\"}", error);
                                       cache->WaitForJobs();
                                       cache->GetData(L"gapp", L"Weather", data, error);
                                       cache->WaitForJobs();
                                       return data.find(stringutils::FromUtf8(kFiller)) != std::wstring::npos;
                                   }});
             cache->Release();
         }},
        {"messaging",
         [&] {
             // The identity of the earlier rows' folders may still be cached.
             CTvDbRowCache::DeviceInfoCache().Remove(L"tb_deviceinfo", L"deviceid");
             messagingtest::MessagingEnvironment env(false);
             // Each service gets its own base path, so the paths below show which one a client
             // asked. All the runs of this row share one data folder, so a later folder check also
             // covers what earlier clients left.
             env.lookup.Set(L"QEL_Basic_Enroll", {root});
             env.lookup.Set(L"QEL_CommandTracker", {sim.HttpsUrl(L"/ct/")});
             env.lookup.Set(L"QEL_GNS", {sim.HttpsUrl(L"/gns/")});
             env.lookup.Set(L"QEL_MSG", {sim.HttpsUrl(L"/msg/")});
             const std::wstring folder = env.callbacks.Folder().Path();
             // OTHER in the path comes from the client_id of the message sent below; the two have
             // to be changed together.
             Run("command message sender", {{"/gns/GlobalNotifyClient/ClientID(OTHER)"}, folder, "{\"a\":\"", [] {
                                                TvSdkError error;
                                                return CTvCommandMessageSender().Send(
                                                    LR"({"client_id":"OTHER","command_string":"x","command_type":"t"})",
                                                    error);
                                            }});
             Run("status sender", {{"/ct/commands/updatecommandstatus"}, folder, "{\"a\":\"",
                                   [] { return CTvUpdateMessageSender().Send(L"id-1", 3); }});
             // A batch of a single id is still expected on updatemultiple and not on the single
             // status path; otherwise the request count would be zero.
             Run("acknowledgement batch", {{"/ct/commands/updatemultiple"}, folder, "{\"a\":\"",
                                           [] { return CTvUpdateMessageSender().SendBatch({L"id-1"}, 3); }});
             Run("channel info", {{"/msg/updatechannelinfo"}, folder, "{\"a\":\"", [&] {
                                      CTvErrorInfo error;
                                      return CTvUpdateChannelInfo().Send(Constants::CoreAppId, sim.HttpsUrl(L"/msg/"),
                                                                         L"{}", error);
                                  }});
             // The prefix stops inside the id of a first pending command, so a parser that
             // accepted a cut answer could produce a command whose id is filler.
             Run("pull", {{pull}, folder, "{\"pending_commands\":[{\"command_unique_id\":\"", [&] {
                              CTvGetPendingCommand command;
                              std::vector<CommandMessageRecord> out;
                              return command.Execute(sim.HttpsUrl(L"/ct/"), out, L"false");
                          }});
             // Execute gives back a server name, not a flag, so any non-empty result counts as
             // having accepted the answer.
             Run("locator", {{"/lns/streaming/servername"}, folder, "[\"", [&] {
                                 return !CTvLightStreamerLocator().Execute(sim.HttpsUrl(L"/lns/")).empty();
                             }});

             // The push session: its create, its bind and the stream that follows a good create.
             SilentCallback callback;
             const std::wstring ls = sim.HttpsUrl(L"/ls/");
             // With an empty prefix the answer starts with the filler instead of the OK line that
             // the push stream row sends, so no session may come of it.
             Run("push create", {{"/ls/lightstreamer/create_session.txt"}, folder, "", [&] {
                                     CTvLSClient client;
                                     client.Init(ls, &callback);
                                     std::wstring id;
                                     const bool created = client.CreateSessionId(LSRequestParams(), id);
                                     client.Reset();
                                     return created;
                                 }});
             Run("push bind", {{"/ls/lightstreamer/bind_session.txt"}, folder, "", [&] {
                                   CTvLSClient client;
                                   client.Init(ls, &callback);
                                   LSRequestParams params;
                                   // The session id is set by hand, so the bind is tried alone,
                                   // without a create that would first have to succeed.
                                   params.SetSession(L"S1");
                                   const bool bound = client.BindSessionId(params);
                                   client.Reset();
                                   return bound;
                               }});
             // The prefix is a complete good head, with OK, a session id, the keep-alive and the
             // blank line that ends it. The filler after it is therefore met as stream content and
             // not as part of the create answer.
             Target stream{{"/ls/lightstreamer/create_session.txt"},
                           folder,
                           "OK\r\nSessionId:S1\r\nKeepaliveMillis:" + std::to_string(kKeepaliveMs) + "\r\n\r\n",
                           [&] {
                               CTvLSClient client;
                               client.Init(ls, &callback);
                               std::wstring id;
                               // A case may already be refused at the create, which is as good a
                               // failure as one in the event loop.
                               if (!client.CreateSessionId(LSRequestParams(), id)) return false;
                               // Ends by itself: the stream breaks a bound or goes silent.
                               client.RunEventLoop();
                               // Run wants false, so the client must report that it is stopping
                               // once the loop has returned; a loop that ended without that would
                               // count as a session still in order.
                               return !client.IsStopping();
                           }};
             // An open stream is judged by its silence and not by the request deadline, so its
             // limit follows the keep-alive: 2 * 1000 + 5000 = 7000 ms. With the trickle and the
             // margin, one request may take 12000 ms.
             stream.limitMs = 2 * kKeepaliveMs + 5000;
             Run("push stream", stream);
         }},
    };
    // An ASSERT that fails inside a row leaves only that row's lambda. The test is marked as
    // failed, but the remaining clients are still checked.
    for (const auto& [name, row] : table) {
        SCOPED_TRACE(name);
        row();
    }
}
