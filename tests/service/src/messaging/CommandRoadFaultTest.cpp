// The command road with a failure at every step in turn: each statement of any file refused with
// each code (once, or for the rest of the run), each request to the cloud refused or cut, and a
// stop asked at each statement. After the failure has passed and the road has run again, every
// command the tracker offered is acknowledged and delivered exactly once, and nothing is left
// stored or owed.
#include "messaging/TvGetPendingCommand.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvQELAckMessagesTask.h"
#include "messaging/TvQELEventRouter.h"
#include "messaging/TvQELRegistrationStore.h"

#include "base/QELConstants.h"
#include "callback/CallbackResult.h"
#include "service/src/messaging/MessagingTestSupport.h"
#include "storage/DbFaults.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <tuple>

using namespace Torvan::TVQEL;
using messagingtest::WaitFor;

namespace {

// The commands of one run: two pulled, one pushed that the tracker offers as well. Each run has ids
// of its own, since the process remembers the ids it settled.
std::vector<std::wstring> Commands(int run) {
    const std::wstring suffix = L"-" + std::to_wstring(run);
    return {L"pull-1" + suffix, L"pull-2" + suffix, L"push-1" + suffix};
}

std::string Tracker(const std::vector<std::wstring>& ids) {
    std::string json = R"({"commands": [)";
    for (std::size_t i = 0; i < ids.size(); ++i)
        json += (i ? ", " : "") + std::string(R"({"command_unique_id": ")") + stringutils::ToUtf8(ids[i]) +
                R"(", "command_type": "scan", "action": "full"})";
    return json + "]}";
}

enum class Kind { Busy, Locked, IoError, Full, LastingLock, Stop, Refused, Cut };

const char* Name(Kind kind) {
    switch (kind) {
    case Kind::Busy: return "busy";
    case Kind::Locked: return "locked";
    case Kind::IoError: return "ioerror";
    case Kind::Full: return "full";
    case Kind::LastingLock: return "lasting_lock";
    case Kind::Stop: return "stop";
    case Kind::Refused: return "request_refused";
    case Kind::Cut: return "request_cut";
    }
    return "";
}

bool IsRequestKind(Kind kind) { return kind == Kind::Refused || kind == Kind::Cut; }

// A failure kind, and whether the router runs while the pull takes commands (as in the service,
// the two threads' steps then interleave as they come) or starts after it (one order of steps).
using Case = std::tuple<Kind, bool>;

class CommandRoadFaultTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.started);
        CTvQELRegistrationRequest request;
        request.appid = L"app-1";
        request.eventid = L"scan";
        request.libpath = callbacktest::Library(L"trusted.dll");
        request.methodname = L"OnCommand";
        ASSERT_TRUE(CTvQELRegistrationStore::Store(request));
        router.SetDeliveryForTest([this](const std::wstring&, const std::wstring&, const std::wstring& json) {
            const std::wstring key = L"\"command_unique_id\": \"";
            const std::size_t at = json.find(key);
            if (at != std::wstring::npos) {
                const std::size_t from = at + key.size();
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_deliveries[json.substr(from, json.find(L'"', from) - from)];
            }
            return kCallbackSucceeded;
        });
        router.SetRetryWaitForTest(std::chrono::milliseconds(20));
    }
    void TearDown() override {
        DbFaults::Disarm();
        router.Stop();
    }

    // One life of the service's command road: a pull takes what the tracker offers, the stream
    // hands over the pushed command, the router starts (after both, so that the steps come in one
    // order), the acknowledgement task runs, the router stops.
    void Life(int idleWaitMs) {
        if (m_routerFirst) router.Start();
        CTvGetPendingCommand pull;
        pull.SetStopCheck([this] { return m_stopping.load(); });
        std::int32_t next = 0;
        pull.Execute(env.sim.HttpsUrl(L"/ct/"), &router, L"false", next);
        if (!m_stopping && CTvMessagesCache::Instance().AddMessageId(m_commands.back(), L"scan")) {
            CommandMessageRecord pushed;
            pushed.command_unique_id = m_commands.back();
            pushed.command_type = L"scan";
            pushed.m_status = 2;
            pushed.IsRealTimeMsg = true;
            router.OnMessage(pushed);
        }
        if (!m_stopping && !m_routerFirst) router.Start();
        WaitFor([this] { return m_stopping || router.IsIdle(); }, idleWaitMs);
        if (!m_stopping) CTvQELAckMessagesTask().Execute();
        router.Stop();
    }

    // A run from a clean state: the first life with the failure armed by `arm`, then a restart.
    void Run(const std::function<void()>& arm, int idleWaitMs = 3000) {
        ASSERT_TRUE(messagingtest::RunSql(Constants::TB_MESSAGES, L"DELETE FROM tb_messages"));
        ASSERT_TRUE(messagingtest::RunSql(Constants::TB_RETRYMESSAGES, L"DELETE FROM tb_retrymessages"));
        m_commands = Commands(++m_run);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.clear();
        }
        env.State("tracker", Tracker(m_commands));
        ASSERT_TRUE(env.sim.Clear());
        m_stopping = false;
        arm();
        Life(idleWaitMs);
        DbFaults::Disarm();
        env.sim.FailNth(0, cloudsim::Answer());
        m_stopping = false;
        Life(20000);
    }

    // What must hold after every run; empty when it does.
    std::string Broken() {
        std::string broken;
        std::vector<std::string> acked;
        jsonutils::Document doc = jsonutils::NewDocument();
        if (jsonutils::Parse(doc, stringutils::FromUtf8(env.sim.Command(R"({"cmd":"tracker_acked"})"))) &&
            doc.IsObject() && doc.HasMember(L"acked") && doc[L"acked"].IsArray())
            for (const auto& id : doc[L"acked"].GetArray())
                if (id.IsString()) acked.push_back(stringutils::ToUtf8(id.GetString()));
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::wstring& id : m_commands) {
            const std::string name = stringutils::ToUtf8(id);
            if (std::find(acked.begin(), acked.end(), name) == acked.end()) broken += name + " never acknowledged; ";
            const int times = m_deliveries.count(id) ? m_deliveries.at(id) : 0;
            if (times != 1) broken += name + " delivered " + std::to_string(times) + " times; ";
        }
        if (Rows(L"tb_messages") != 0) broken += "rows left in tb_messages; ";
        if (Rows(L"tb_retrymessages") != 0) broken += "acknowledgements left owed; ";
        return broken;
    }

    static int Rows(const std::wstring& table) {
        CTvQELDatabase db;
        std::vector<std::wstring> row;
        if (!db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true) ||
            !db.QueryRow(L"SELECT COUNT(*) FROM " + QuoteIdentifier(table), {}, row) || row.empty())
            return -1;
        return std::stoi(row[0]);
    }

    messagingtest::MessagingEnvironment env;
    CTvQELEventRouter router;
    std::atomic<bool> m_stopping{false};
    bool m_routerFirst = false;
    int m_run = 0;
    std::vector<std::wstring> m_commands;
    std::mutex m_mutex;
    std::map<std::wstring, int> m_deliveries;
};

TEST_P(CommandRoadFaultTest, EveryCommandIsAcknowledgedAndDeliveredOnceWhateverStepFails) {
    const Kind kind = std::get<0>(GetParam());
    m_routerFirst = std::get<1>(GetParam());
    // The clean run counts the steps to fail.
    std::uint64_t steps = 0;
    if (IsRequestKind(kind)) {
        Run([] {});
        steps = env.sim.Requests().size();
    } else {
        Run([] { DbFaults::Count(L""); });
        steps = DbFaults::Steps();
    }
    ASSERT_EQ(Broken(), "") << "the clean run";
    ASSERT_GT(steps, 0u);

    std::vector<std::string> failures;
    for (std::uint64_t n = 1; n <= steps; ++n) {
        switch (kind) {
        case Kind::Busy: Run([n] { DbFaults::Fail(L"", n, SQLITE_BUSY); }); break;
        case Kind::Locked: Run([n] { DbFaults::Fail(L"", n, SQLITE_LOCKED); }); break;
        case Kind::IoError: Run([n] { DbFaults::Fail(L"", n, SQLITE_IOERR_WRITE); }); break;
        case Kind::Full: Run([n] { DbFaults::Fail(L"", n, SQLITE_FULL); }); break;
        case Kind::LastingLock:
            Run([n] { DbFaults::Fail(L"", n, SQLITE_BUSY, DbFaults::kUntilDisarmed); }, 300);
            break;
        case Kind::Stop:
            Run([this, n] {
                DbFaults::AtStep(L"", n, [this] {
                    m_stopping = true;
                    router.RequestStop();
                });
            });
            break;
        case Kind::Refused:
            Run([this, n] { env.sim.FailNth(static_cast<int>(n), cloudsim::Answer().Status(500).Json("{}")); });
            break;
        case Kind::Cut:
            Run([this, n] { env.sim.FailNth(static_cast<int>(n), cloudsim::Answer().Cut("before_response")); });
            break;
        }
        const std::string broken = Broken();
        if (!broken.empty()) failures.push_back("step " + std::to_string(n) + ": " + broken);

    }
    std::cout << Name(kind) << (m_routerFirst ? ", router running" : ", router after the pull") << ": " << steps
              << " steps, " << steps << " runs, " << failures.size() << " broken" << std::endl;
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandRoadFaultTest,
                         ::testing::Combine(::testing::Values(Kind::Busy, Kind::Locked, Kind::IoError, Kind::Full,
                                                              Kind::LastingLock, Kind::Stop, Kind::Refused, Kind::Cut),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(Name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_router_running" : "_router_after");
                         });

}  // namespace
