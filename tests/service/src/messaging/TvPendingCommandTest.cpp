// The pending-command pull against the simulator's command tracker: the answer's forms, the
// invalid next-call time, the bounded rounds and answers of one pull, a stop within a pull, a
// failed later round, the task's results and period, and the client-driven pull over two servers.
#include "messaging/TvGetPendingCommand.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvQELPendingCommandTask.h"
#include "messaging/TvQELPendingCommandWrap.h"

#include "base/ITvQELMessagingCallback.h"
#include "base/QELConstants.h"
#include "service/src/messaging/MessagingTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// FromJson fails only on text that does not parse: an array is accepted and leaves the defaults.
// Numbers may come as strings, so "77" gives 77. For more_commands "0" and "false" are false while
// "yes" is true. An object in place of the command array gives no commands, but an empty object
// within the array counts as one.
TEST(PendingCommandsResponse, ReadsItsMembersInTheirAcceptedForms) {
    struct Case {
        const wchar_t* json;
        bool more;
        std::int32_t next;
        std::size_t commands;
    };
    const Case cases[] = {
        {LR"({"more_commands":true,"next_call_on":5,"pending_commands":[{"command_unique_id":"a"},{}]})", true, 5, 2},
        {LR"({"more_commands":"0","next_call_on":"77"})", false, 77, 0},
        {LR"({"more_commands":"false"})", false, 0, 0},
        {LR"({"more_commands":"yes","pending_commands":{"a":"b"}})", true, 0, 0},
        {LR"([1,2])", false, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that a member missing from the JSON shows its default and
        // not the value of the case before.
        PendingCommandsResponse answer;
        ASSERT_TRUE(answer.FromJson(c.json));
        EXPECT_EQ(answer.more_commands, c.more) << c.json;
        EXPECT_EQ(answer.next_call_on, c.next) << c.json;
        EXPECT_EQ(answer.pending_commands.size(), c.commands) << c.json;
    }
    PendingCommandsResponse broken;
    EXPECT_FALSE(broken.FromJson(L"{not json"));
}

class RecordingRouter : public ITvQELMessagingCallback {
public:
    void OnMessage(const CommandMessageRecord& command) override { commands.push_back(command); }
    std::vector<CommandMessageRecord> commands;
};

// An answer of the tracker with `count` commands "<prefix>-1"... and a next call in 2033.
std::string PendingAnswer(const std::string& prefix, std::size_t count, bool more) {
    // The next call has to lie in the future, since a pull rejects an answer whose time has
    // passed. For example, prefix "b" with count 2 gives the ids b-1 and b-2, and count 0 gives an
    // empty array.
    std::string json = std::string(R"({"more_commands":)") + (more ? "true" : "false") +
                       R"(,"next_call_on":2000000000,"pending_commands":[)";
    for (std::size_t i = 1; i <= count; ++i)
        json += (i > 1 ? "," : "") + std::string(R"({"command_unique_id":")") + prefix + "-" + std::to_string(i) +
                R"(","command_type":"x"})";
    return json + "]}";
}

class PendingPullTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.started); }
    // The path is only the beginning of the one requested, which goes on with the application id
    // and the client id. One request is one round of a pull.
    std::size_t Gets() { return env.RequestsTo("/ct/Commands/Pending/Next/").size(); }
    std::size_t Acks() { return env.RequestsTo("/ct/commands/updatecommandstatus").size(); }
    std::size_t Stored() {
        std::vector<CommandMessageRecord> records;
        CTvMessageStore::LoadAll(records);
        return records.size();
    }
    // One pull of the scripted answers: the commands it gives.
    std::vector<CommandMessageRecord> Pull(CTvGetPendingCommand& pull) {
        // A failed pull is reported, but the commands it gathered are still returned for the
        // caller's own checks.
        std::vector<CommandMessageRecord> out;
        EXPECT_TRUE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"true"));
        return out;
    }
    // The pull gave, stored and acknowledged exactly the one command.
    void ExpectOnly(const std::vector<CommandMessageRecord>& out, const std::wstring& id) {
        // Stops this helper before the element access below if the list is empty; the calling test
        // goes on.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].command_unique_id, id);
        EXPECT_EQ(Acks(), 1u);
        EXPECT_EQ(Stored(), 1u);
    }
    bool Script(std::vector<Answer> answers) {
        // The answers are served in order, one to a round. The path holds the client id DEVICE-1,
        // so a test that stores another device must set its own route.
        return env.sim.Route("/ct/Commands/Pending/Next/" + env.Utf8(Constants::CoreAppId) + "/ClientId(DEVICE-1)/",
                             std::move(answers));
    }

    messagingtest::MessagingEnvironment env;
};

TEST_F(PendingPullTest, OneAnswerGivesABoundedNumberOfCommands) {
    // With limit + 5 commands in the first answer, the pull takes those numbered 1 to limit and
    // leaves five neither stored nor acknowledged. The answer says that no more commands wait, so
    // the second request comes from the cut alone.
    const std::size_t limit = CTvGetPendingCommand::kMaxCommandsPerAnswer;
    // The tracker keeps the unacknowledged rest pending; here its next answer has none left.
    ASSERT_TRUE(Script({Answer().Json(PendingAnswer("b", limit + 5, false)), Answer().Json(PendingAnswer("b", 0, false))}));
    CTvGetPendingCommand pull;
    const std::vector<CommandMessageRecord> out = Pull(pull);
    EXPECT_EQ(out.size(), limit);
    EXPECT_EQ(Acks(), limit);
    EXPECT_EQ(Stored(), limit);
    EXPECT_EQ(out.back().command_unique_id, L"b-" + std::to_wstring(limit));
    // The rest is asked for at once, as when more commands wait.
    EXPECT_EQ(Gets(), 2u);
}

TEST_F(PendingPullTest, AStopWithinAPullLeavesTheRestPending) {
    ASSERT_TRUE(Script({Answer().Json(PendingAnswer("s", 3, true))}));
    CTvGetPendingCommand pull;
    // The check is asked before each command: the first time the count becomes 1 and the pull goes
    // on, the second time it becomes 2 and the pull stops. Thus s-2 and s-3 are neither stored nor
    // acknowledged, and no second round follows although the answer announces more. A stopped pull
    // still returns true.
    int asked = 0;
    pull.SetStopCheck([&asked] { return ++asked > 1; });  // the stop comes after the first command
    ExpectOnly(Pull(pull), L"s-1");
    EXPECT_EQ(Gets(), 1u);
}

TEST_F(PendingPullTest, CommandsWhoseIdsAreNotOfTheirFormAreRefused) {
    // 1 << 20 is 1048576, the length the log line below has to report in place of the id itself.
    const std::string long_id(1 << 20, 'i');
    ASSERT_TRUE(Script({Answer().Json(
        R"({"next_call_on":2000000000,"pending_commands":[{"command_unique_id":"ok","command_type":"x"},)"
        R"({"command_unique_id":"a\r\nb","command_type":"x"},{"command_unique_id":"c","command_type":"x\u0000y"},)"
        R"({"command_unique_id":")" + long_id + R"(","command_type":"x"}]})")}));
    qeltest::LogCapture log;
    CTvGetPendingCommand pull;
    ExpectOnly(Pull(pull), L"ok");
    EXPECT_TRUE(log.Contains("command_unique_id of 1048576 characters is too long")) << log.Text().substr(0, 4000);
    // The line break of the refused id must not reach the log, where it would split an entry in
    // two.
    EXPECT_FALSE(log.Contains("a\r\nb"));
}

TEST_F(PendingPullTest, CommandsOfEarlierRoundsReachTheRouterWhenALaterRoundFails) {
    // The first answer announces more, which leads to the second round and its error 500. The pull
    // as a whole then returns false, yet the two commands already acknowledged must be handed on,
    // because the tracker would not offer them again.
    ASSERT_TRUE(Script({Answer().Json(PendingAnswer("e", 2, true)), Answer().Status(500).Json("{}")}));
    RecordingRouter router;
    CTvGetPendingCommand pull;
    std::int32_t next = 0;
    EXPECT_FALSE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), &router, L"true", next));
    ASSERT_EQ(router.commands.size(), 2u);
    EXPECT_EQ(router.commands[0].command_unique_id, L"e-1");
    EXPECT_EQ(router.commands[1].command_unique_id, L"e-2");
    // A row id shows that the command was stored before the router received it.
    EXPECT_FALSE(router.commands[0].m_rowid.empty());
    EXPECT_EQ(Gets(), 2u);
}

TEST_F(PendingPullTest, AnAnswerWithANextCallInThePastProcessesNothing) {
    // A missing member reads as 0 and is treated like the explicit 0; 1000 seconds after the epoch
    // lies in 1970. In all three cases the command in the answer is left alone and not
    // acknowledged, so it stays pending at the tracker.
    for (const char* next : {"", R"(,"next_call_on":0)", R"(,"next_call_on":1000)"}) {
        ASSERT_TRUE(env.sim.Clear());
        env.State("pending", std::string(R"([{"pending_commands":[{"command_unique_id":"t","command_type":"x"}])") +
                                 next + "}]");
        CTvGetPendingCommand pull;
        std::vector<CommandMessageRecord> out;
        EXPECT_FALSE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"false")) << next;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(Acks(), 0u);
    }
}

TEST_F(PendingPullTest, TheLogNamesTheClientIdInTheUrlByPrefixAndLength) {
    const std::wstring clientId = L"C1D2E3F4A5B6C7D8E9F0A1B2C3D4E5F6-A1B2C3D4E5F6";
    // Replaces DEVICE-1 as the client id in the request path, which is why the route below is set
    // here and not through Script.
    messagingtest::StoreDevice(clientId);
    qeltest::LogCapture log;
    ASSERT_TRUE(env.sim.Route("/ct/Commands/Pending/Next/" + env.Utf8(Constants::CoreAppId) + "/ClientId(" +
                                  env.Utf8(clientId) + ")/",
                              Answer().Status(500).Json("{}")));
    CTvGetPendingCommand pull;
    std::vector<CommandMessageRecord> out;
    EXPECT_FALSE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"false"));
    const std::string text = log.Text();
    // Each value is cut to its first four characters followed by its full length: the client id
    // has 32 + 1 + 12 = 45 characters and becomes C1D2...(45), and "false" becomes fals...(5).
    EXPECT_NE(text.find("GetPendingCommands Failed: " + env.Utf8(env.sim.HttpsUrl(L"/ct/")) +
                        "Commands/Pending/Next/e492...(36)/ClientId(C1D2...(45))/?isClientConnected=fals...(5)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Making request to "), std::string::npos);
    // Holds for the whole captured log, not just for the failure line.
    EXPECT_EQ(text.find(env.Utf8(clientId)), std::string::npos) << text;
}

TEST_F(PendingPullTest, OnePullTakesABoundedNumberOfRounds) {
    // The state announces more commands in each answer, so only the round limit ends the pull.
    // Reaching that limit is still a success.
    env.State("pending", R"([{"more_commands":true,"next_call_on":"now+60","pending_commands":[{"command_unique_id":"r","command_type":"x"},{"command_unique_id":"","command_type":"x"}]}])");
    CTvGetPendingCommand pull;
    std::vector<CommandMessageRecord> out;
    EXPECT_TRUE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"true"));
    EXPECT_EQ(Gets(), static_cast<std::size_t>(CTvGetPendingCommand::kMaxRounds));
    // The command the first round took and acknowledged is settled: later rounds neither take it
    // again nor acknowledge it once more; the record without an id is skipped.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Acks(), 1u);
    for (const auto& record : out) {
        EXPECT_FALSE(record.IsRealTimeMsg);
        // Status 3 marks a command whose acknowledgement was accepted; when the tracker refuses
        // it, as in the next test, the status stays at 2.
        EXPECT_EQ(record.m_status, 3);
        EXPECT_FALSE(record.m_rowid.empty());
    }
    // The last argument of Execute is passed on as the value of this query parameter.
    EXPECT_NE(env.RequestsTo("/ct/Commands/Pending/Next/").at(0).query.find("isClientConnected=true"),
              std::string::npos);
}

TEST_F(PendingPullTest, AnUnacknowledgedCommandStaysInTheCacheAndIsSkippedLater) {
    // A refused acknowledgement does not fail the pull: the command is still given out. Its id
    // stays in the cache, so the second "u" of the same answer and the one in the next pull are
    // both skipped as duplicates.
    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", Answer().Status(500).Json("{}")));
    env.State("pending", R"([{"next_call_on":"now+60","pending_commands":[{"command_unique_id":"u","command_type":"x"},{"command_unique_id":"u","command_type":"x"}]}])");
    CTvGetPendingCommand pull;
    std::vector<CommandMessageRecord> out;
    EXPECT_TRUE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"false"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m_status, 2);
    EXPECT_TRUE(CTvMessagesCache::Instance().DoesMessageIdExistInCache(L"u"));
    // Emptied so that the record of the first pull cannot be mistaken for one given by the second.
    out.clear();
    EXPECT_TRUE(pull.Execute(env.sim.HttpsUrl(L"/ct/"), out, L"false"));
    EXPECT_TRUE(out.empty());
}

TEST_F(PendingPullTest, TheTaskResultsAndPeriod) {
    CTvQELPendingCommandTask& task = CTvQELPendingCommandTask::Instance();
    env.State("pending", R"([{"next_call_on":"now+300"}])");
    struct Case {
        const char* name;
        std::vector<std::wstring> urls;
        std::vector<Answer> answers;
        std::int32_t result;
    };
    // A server that cannot be reached, or no address at all, is a network error. A server that
    // answers, but with an error status or with text that is not JSON, makes the task fail.
    const Case cases[] = {
        {"answered", {env.sim.HttpsUrl(L"/ct/")}, {}, kTaskSucceeded},
        {"no url", {}, {}, kTaskNetworkError},
        {"server down", {L"https://127.0.0.1:1/"}, {}, kTaskNetworkError},
        {"not json", {env.sim.HttpsUrl(L"/ct/")}, {Answer().Body("<html>")}, kTaskFailed},
        {"http error", {env.sim.HttpsUrl(L"/ct/")}, {Answer().Status(500).Json("{}")}, kTaskFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.lookup.Set(L"QEL_CommandTracker", c.urls);
        const std::string path =
            "/ct/Commands/Pending/Next/" + env.Utf8(Constants::CoreAppId) + "/ClientId(DEVICE-1)/";
        // An empty list removes the scripted answer of the case before and lets the tracker state
        // set above reply, with its next call in 300 seconds.
        ASSERT_TRUE(env.sim.Route(path, c.answers));
        EXPECT_EQ(task.Execute(), c.result);
        // A failed run falls back to the default period.
        EXPECT_EQ(task.GetFrequency() == CTvQELPendingCommandTask::kDefaultPeriod, c.result != kTaskSucceeded);
    }
    // The override takes precedence over the default period that the last failed case left behind.
    task.SetOverrideFrequency(0);
    EXPECT_EQ(task.GetFrequency(), 0);
    EXPECT_EQ(task.GetName(), L"PendingCommandTask");
}

// A request for an immediate pull (the push connection's status changed) that comes while a pull
// runs is kept: the pull's own next-call time does not put it off.
TEST_F(PendingPullTest, ARequestMadeWhileThePullRunsIsKept) {
    class RequestingRouter : public ITvQELMessagingCallback {
    public:
        // Runs inside the task's own Execute, before the pull has finished and its next-call time
        // is applied.
        void OnMessage(const CommandMessageRecord&) override { CTvQELPendingCommandTask::Instance().SetOverrideFrequency(0); }
    } router;
    CTvQELPendingCommandTask& task = CTvQELPendingCommandTask::Instance();
    env.Config().m_pEventRouter = &router;
    env.State("pending",
              R"([{"next_call_on":"now+300","pending_commands":[{"command_unique_id":"r","command_type":"x"}]}])");
    ASSERT_TRUE(Script({}));
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    // 0 means due at once. Had the pull's own time replaced the request, this would be close to
    // 300.
    EXPECT_EQ(task.GetFrequency(), 0);
    // The router is a local object, so the configuration must let go of it before the test ends.
    env.Config().m_pEventRouter = nullptr;

    // Without a request the next-call time stands.
    env.State("pending", R"([{"next_call_on":"now+300"}])");
    EXPECT_EQ(task.Execute(), kTaskSucceeded);
    const std::int64_t next = task.GetFrequency();
    // The answer's absolute time is turned into the seconds that remain, so time spent in the test
    // lowers the value and it cannot exceed 300. The lower bound leaves room for a slow run.
    EXPECT_GT(next, 250);
    EXPECT_LE(next, 300);
    task.SetOverrideFrequency(-1);
}

TEST_F(PendingPullTest, TheClientDrivenPullTriesTheNextServer) {
    // The addresses are tried in the order of the lookup. Nothing is set up under /down/, so the
    // first pull fails and the command can come only from the second server.
    env.lookup.Set(L"QEL_CommandTracker", {env.sim.HttpsUrl(L"/down/"), env.sim.HttpsUrl(L"/ct/")});
    env.State("pending", R"([{"next_call_on":"now+60","pending_commands":[{"command_unique_id":"w","command_type":"x"}]}])");
    std::vector<CommandMessageRecord> out;
    EXPECT_TRUE(CTvQELPendingCommandWrap::GetPendingCommands(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command_unique_id, L"w");
    // Shows that the first server was really asked and not passed over.
    EXPECT_FALSE(env.RequestsTo("/down/").empty());
}

}  // namespace

// However many commands one answer holds, their acknowledgements add no log line of their own:
// the round is summed up in one.
TEST_F(PendingPullTest, AcknowledgementsAreLoggedOnceARound) {
    // Two sizes, so that the fixed lines of a pull cancel out and the difference is the cost of 40
    // further commands. By integer division, up to 359 extra lines still count as 8 per command.
    // 41 has to stay within kMaxCommandsPerAnswer, or the pull would be cut short.
    const std::size_t counts[] = {1, 41};
    std::size_t lines[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The prefix differs between the runs because the ids of the first are settled in the
        // process-wide cache, and log0-1 would be refused if it came again.
        ASSERT_TRUE(Script({Answer().Json(PendingAnswer("log" + std::to_string(i), counts[i], false))}));
        qeltest::LogCapture log;
        CTvGetPendingCommand pull;
        EXPECT_EQ(Pull(pull).size(), counts[i]);
        const std::string text = log.Text();
        EXPECT_NE(text.find("Acknowledged " + std::to_string(counts[i]) + " of " + std::to_string(counts[i]) +
                            " commands of this round"),
                  std::string::npos);
        EXPECT_EQ(text.find("updatecommandstatus"), std::string::npos) << "an acknowledgement logged in full";
        for (const char c : text) lines[i] += c == '\n' ? 1 : 0;
    }
    // The requests of both runs add up, which gives 1 + 41 = 42: every command was acknowledged by
    // a request of its own, although the log shows only the sums.
    EXPECT_EQ(Acks(), counts[0] + counts[1]);
    // What each further command still writes: its receipt and its tracking, not its acknowledgement.
    EXPECT_LE((lines[1] - lines[0]) / (counts[1] - counts[0]), 8u) << lines[0] << " and " << lines[1] << " lines";
}
