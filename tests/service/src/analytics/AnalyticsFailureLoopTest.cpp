// The analytics event road (Report, the queue, tb_staging, tb_events, the upload, the delete) run
// once to count its steps on report.db and its web requests, then again with each step in turn
// failing in each way a store fails, with a stop asked at each step and with each request failing;
// after the failure passes and a restart, every accepted event was uploaded once and nothing waits.
// QEL_FAILURE_LOOP_LONG=1 in the environment sweeps longer (more events, lasting failures of
// every kind).
#include "analytics/analyticsModel.h"
#include "base/TvErrorInfo.h"
#include "storage/DbFaults.h"
#include "web/TvWinProxyRetriever.h"

#include "CloudSim.h"
#include "service/src/analytics/AnalyticsTestSupport.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

bool LongSweep() {
    const char* value = std::getenv("QEL_FAILURE_LOOP_LONG");
    return value && *value && std::string(value) != "0";
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// How one run of the road is made to fail.
struct Failure {
    enum class Kind { None, Step, StopAtStep, Request } kind = Kind::None;
    int code = 0;                // Step: the SQLite code the step returns
    std::uint64_t times = 1;     // Step: in a row from the Nth (kUntilDisarmed: until the run ends)
    std::uint64_t at = 0;        // the Nth step or request
    cloudsim::Answer answer;     // Request: what the Nth request gets
    std::string name;
};

// What one case saw: every event Report accepted, and how often each reached the cloud.
struct Outcome {
    std::vector<std::string> accepted;
    std::map<std::string, int> uploads;
    std::uint64_t steps = 0;     // report.db steps of the first run
    std::uint64_t requests = 0;  // web requests of the first run
    std::uint64_t failedSteps = 0;
    int leftEvents = 0, leftStaged = 0;
    std::string log;
    bool settled = true;
};

class AnalyticsFailureLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_sim = new cloudsim::Simulator();
        std::string error;
        s_started = s_sim->Start(&error);
        if (!s_started) s_error = error;
    }
    static void TearDownTestSuite() {
        delete s_sim;
        s_sim = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_started) << s_error;
        TvWinProxyRetriever::GetProxyRecord().Publish(ProxySettings{});
    }
    void TearDown() override {
        DbFaults::Disarm();
        s_sim->FailNth(0, cloudsim::Answer());
    }

    // The road once: a first run of the model with the failure armed (events of an application
    // with a policy, of one whose policy arrives later, an upload of both, events queued at the
    // stop), then the failure gone and a second run that restarts and uploads what is left.
    Outcome RunRoad(const Failure& failure, int eventsPerPhase) {
        Outcome out;
        s_sim->Clear();
        s_sim->FailNth(0, cloudsim::Answer());
        storagetest::LogCapture log(kLogInfo | kLogWarn | kLogError);
        AnalyticsEnv env;
        EventCategorySettings settings = EnabledSettings();
        settings.uploadServices = {L"QEL_DataAnalytics"};
        env.policy.SetApp(kAppA, settings);
        env.locator.SetUrls(L"QEL_DataAnalytics", {s_sim->HttpsUrl(L"/dataanalytics/")});
        int serial = 0;

        std::unique_ptr<analyticsModel> model;
        std::atomic<bool> stopAsked{false};
        std::thread stopper;
        auto settle = [&] {
            if (!WaitFor([&] { return model->Settled(); })) out.settled = false;
        };
        auto report = [&](const std::wstring& appId) {
            const std::string marker = "ev-" + std::to_string(++serial);
            const bool accepted =
                model->Report(JsonEvent(appId, L"log", {{L"message", stringutils::FromUtf8(marker)}}));
            if (accepted) out.accepted.push_back(marker);
            settle();
        };
        auto upload = [&](const std::wstring& appId) {
            CTvErrorInfo error;
            model->Upload({appId, L"log", 0, 0}, error);
        };

        // The first run, with the failure.
        model = std::make_unique<analyticsModel>(true, true);
        env.Config().m_pAnalyticsModel = model.get();
        switch (failure.kind) {
            case Failure::Kind::None: DbFaults::Count(L"report.db"); break;
            case Failure::Kind::Step: DbFaults::Fail(L"report.db", failure.at, failure.code, failure.times); break;
            case Failure::Kind::StopAtStep:
                DbFaults::AtStep(L"report.db", failure.at, [&] {
                    // A stop asked meanwhile, as the service's stop asks it, from another thread.
                    stopAsked = true;
                    stopper = std::thread([&] { model->Deinit(); });
                });
                break;
            case Failure::Kind::Request:
                DbFaults::Count(L"report.db");
                s_sim->FailNth(static_cast<int>(failure.at), failure.answer);
                break;
        }
        const std::vector<std::function<void()>> firstRun = {
            [&] { model->Init(); settle(); },
            [&] { for (int i = 0; i < eventsPerPhase; ++i) report(kAppA); },
            [&] { for (int i = 0; i < eventsPerPhase; ++i) report(kAppB); },  // no policy yet: staged
            [&] {
                env.policy.SetApp(kAppB, settings);
                model->onPolicyRefresh(kAppB);
                settle();
            },
            [&] { upload(kAppA); },
            [&] { upload(kAppB); },
            [&] { for (int i = 0; i < eventsPerPhase; ++i) report(kAppA); },
            [&] { model->Deinit(); },
        };
        for (const auto& step : firstRun) {
            if (stopAsked) break;
            step();
        }
        if (stopper.joinable()) stopper.join();
        model->Deinit();
        out.steps = DbFaults::Steps();
        out.failedSteps = DbFaults::Failed();
        out.requests = s_sim->Requests().size();
        DbFaults::Disarm();
        s_sim->FailNth(0, cloudsim::Answer());
        std::vector<cloudsim::Request> requests = s_sim->Requests();
        if (failure.kind == Failure::Kind::Request && failure.at >= 1 && failure.at <= requests.size())
            requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(failure.at - 1));  // not taken

        // The restart, with the second application's policy come by now if the stop came first:
        // whatever waits is uploaded.
        env.policy.SetApp(kAppB, settings);
        model = std::make_unique<analyticsModel>(true, true);
        env.Config().m_pAnalyticsModel = model.get();
        model->Init();
        settle();
        upload(kAppA);
        upload(kAppB);
        model->Deinit();
        env.Config().m_pAnalyticsModel = nullptr;
        const std::vector<cloudsim::Request> second = s_sim->Requests();
        requests.insert(requests.end(), second.begin() + static_cast<std::ptrdiff_t>(out.requests), second.end());

        const std::regex markers("ev-[0-9]+");
        for (const cloudsim::Request& request : requests) {
            if (request.path.find("PostAnalyticsData") == std::string::npos) continue;
            for (auto it = std::sregex_iterator(request.body.begin(), request.body.end(), markers);
                 it != std::sregex_iterator(); ++it)
                ++out.uploads[it->str()];
        }
        out.leftEvents = env.Count(L"tb_events");
        out.leftStaged = env.Count(L"tb_staging");
        out.log = log.Text();
        return out;
    }

    // The invariants of the road after a case; empty when they hold.
    static std::string Broken(const Outcome& out) {
        std::ostringstream broken;
        if (!out.settled) broken << "the model never settled; ";
        for (const std::string& marker : out.accepted) {
            const auto it = out.uploads.find(marker);
            const int times = it == out.uploads.end() ? 0 : it->second;
            if (times == 0) broken << marker << " accepted and never uploaded; ";
            if (times > 1) broken << marker << " uploaded " << times << " times; ";
        }
        for (const auto& [marker, times] : out.uploads)
            if (std::find(out.accepted.begin(), out.accepted.end(), marker) == out.accepted.end())
                broken << marker << " uploaded without being accepted; ";
        if (out.leftEvents || out.leftStaged)
            broken << out.leftEvents << " rows left in tb_events and " << out.leftStaged << " in tb_staging; ";
        // The lines that say a write happened count each event once.
        const std::regex storing("Storing ([0-9]+) Events in Upload Store");
        std::size_t stored = 0;
        for (auto it = std::sregex_iterator(out.log.begin(), out.log.end(), storing); it != std::sregex_iterator();
             ++it)
            stored += std::stoul((*it)[1].str());
        if (stored != out.accepted.size())
            broken << "the log says " << stored << " events were stored for " << out.accepted.size() << "; ";
        if (out.log.find("they are lost") != std::string::npos) broken << "events given up as lost; ";
        // Each refused write is logged once, with its table and SQLite's codes.
        const std::regex refused("Write to (.+?) in report\\.db failed[^:]*: ([0-9]+),([0-9]+),");
        std::uint64_t refusals = 0;
        for (auto it = std::sregex_iterator(out.log.begin(), out.log.end(), refused); it != std::sregex_iterator();
             ++it) {
            ++refusals;
            if ((*it)[1].str().empty() || (*it)[2].str() == "0") broken << "a refusal without its table or code; ";
        }
        if (refusals > out.failedSteps)
            broken << refusals << " refusals logged for " << out.failedSteps << " failed steps; ";
        return broken.str();
    }

    static cloudsim::Simulator* s_sim;
    static bool s_started;
    static std::string s_error;
};

cloudsim::Simulator* AnalyticsFailureLoop::s_sim = nullptr;
bool AnalyticsFailureLoop::s_started = false;
std::string AnalyticsFailureLoop::s_error;

}  // namespace

TEST_F(AnalyticsFailureLoop, EveryStepOfTheEventRoadFailingInTurnLosesAndRepeatsNothing) {
    const bool sweep = LongSweep();
    const int events = sweep ? 3 : 1;
    const Outcome clean = RunRoad({}, events);
    ASSERT_EQ(Broken(clean), "") << "the road fails without any failure";
    ASSERT_GT(clean.steps, 10u);
    ASSERT_GE(clean.requests, 2u);
    const std::uint64_t steps = clean.steps;

    std::vector<Failure> kinds = {
        {Failure::Kind::Step, SQLITE_BUSY, 1, 0, {}, "BUSY once"},
        {Failure::Kind::Step, SQLITE_LOCKED, DbFaults::kUntilDisarmed, 0, {}, "LOCKED until the stop"},
        {Failure::Kind::Step, SQLITE_IOERR_WRITE, 1, 0, {}, "IOERR_WRITE once"},
        {Failure::Kind::Step, SQLITE_FULL, 3, 0, {}, "FULL three in a row"},
        {Failure::Kind::StopAtStep, 0, 1, 0, {}, "stop asked"},
    };
    if (sweep) {
        kinds.push_back({Failure::Kind::Step, SQLITE_BUSY, DbFaults::kUntilDisarmed, 0, {}, "BUSY until the stop"});
        kinds.push_back(
            {Failure::Kind::Step, SQLITE_IOERR_WRITE, DbFaults::kUntilDisarmed, 0, {}, "IOERR until the stop"});
        kinds.push_back({Failure::Kind::Step, SQLITE_FULL, DbFaults::kUntilDisarmed, 0, {}, "FULL until the stop"});
        kinds.push_back({Failure::Kind::Step, SQLITE_LOCKED, 1, 0, {}, "LOCKED once"});
    }
    int runs = 0;
    for (const Failure& kind : kinds) {
        for (std::uint64_t n = 1; n <= steps; ++n) {
            Failure failure = kind;
            failure.at = n;
            const Outcome out = RunRoad(failure, events);
            ++runs;
            EXPECT_EQ(Broken(out), "") << failure.name << " at step " << n << " of " << steps;
        }
    }
    const cloudsim::Answer answers[] = {cloudsim::Answer().Status(500), cloudsim::Answer().Cut("before_response")};
    const char* answerNames[] = {"status 500", "cut before the answer"};
    for (int a = 0; a < 2; ++a) {
        for (std::uint64_t n = 1; n <= clean.requests; ++n) {
            Failure failure{Failure::Kind::Request, 0, 1, n, answers[a], answerNames[a]};
            const Outcome out = RunRoad(failure, events);
            ++runs;
            EXPECT_EQ(Broken(out), "") << failure.name << " at request " << n << " of " << clean.requests;
        }
    }
    std::printf("event road: %llu report.db steps, %llu requests, %d failing runs\n",
                static_cast<unsigned long long>(steps), static_cast<unsigned long long>(clean.requests), runs);
}
