// The senders towards the cloud against the simulator: acknowledgement batches and the task that
// re-sends them, application status updates, new messages for other clients, and requests the
// stopping web layer refused.
#include "messaging/TvCommandMessageSender.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvQELAckMessagesTask.h"
#include "messaging/TvUpdateMessageSender.h"

#include "base/ITvPolicyAccess.h"
#include "base/QELConstants.h"
#include "policydata/TvPolicySerializer.h"
#include "service/src/messaging/MessagingTestSupport.h"
#include "service/src/web/WebStopSupport.h"
#include "web/TvQELBaseWebService.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using cloudsim::Answer;

namespace {

// StoreIds and Waiting must use the same sender, or the counts of waiting ids would say nothing
// about what was stored.
constexpr std::uint32_t kSender = CTvMessageAcknowledgeStore::kUpdateMessageSender;

// Only LoadPolicySettings delivers anything; the other calls return false and leave their output
// arguments untouched. A test changes the interval between calls to act as a changed policy.
class AckIntervalPolicy : public ITvPolicyAccess {
public:
    int interval = 0;
    bool LoadPolicySettings(const std::wstring&, PolicyGeneralSettings& settings, const TvComponent*, int) override {
        settings.message_ack_interval = interval;
        return true;
    }
    bool CollectPolicyApps(std::vector<std::wstring>&, bool) override { return false; }
    bool GetRawPolicy(const std::wstring&, std::wstring&, int, bool, bool, const TvComponent*) override {
        return false;
    }
    bool GetCustomPolicyApps(std::vector<std::pair<std::wstring, std::wstring>>&, bool, bool) override {
        return false;
    }
    bool GetRawCustomPolicy(const std::wstring&, const std::wstring&, std::wstring&, std::wstring&, bool, bool,
                            const TvComponent*) override {
        return false;
    }
};

class SendersTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against an
    // environment that did not start.
    void SetUp() override { ASSERT_TRUE(env.started); }

    // The ids run from id-1 to id-count and are the same on every call, so a test that calls this
    // repeatedly has to empty the table in between.
    void StoreIds(int count) {
        for (int i = 1; i <= count; ++i)
            ASSERT_TRUE(CTvMessageAcknowledgeStore::Store(L"id-" + std::to_wstring(i), kSender, 2));
    }
    std::vector<std::wstring> Waiting() {
        std::vector<std::wstring> ids;
        CTvMessageAcknowledgeStore::GetMessageIds(kSender, ids);
        return ids;
    }
    // How many ids each batch request carried.
    std::vector<int> BatchSizes() {
        // Counts how often the key occurs in each body, which equals the number of ids because
        // every entry carries it once. The sizes keep the order of the requests, so 25 ids sent in
        // full give 10, 10, 5.
        std::vector<int> sizes;
        for (auto& request : env.RequestsTo("/ct/commands/updatemultiple")) {
            int count = 0;
            for (auto at = request.body.find("command_unique_id"); at != std::string::npos;
                 at = request.body.find("command_unique_id", at + 1))
                ++count;
            sizes.push_back(count);
        }
        return sizes;
    }

    messagingtest::MessagingEnvironment env;
};

TEST_F(SendersTest, TheAcknowledgementTaskSendsBatchesOfTenAndKeepsWhatWasNotTaken) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::int32_t result;
        std::vector<int> batches;
        std::size_t left;
    };
    // Each case starts with 25 waiting ids. A failed first batch ends the run with one request and
    // all 25 left. A failed second batch does not: the third still goes, only the 10 of the second
    // stay waiting, and the run counts as succeeded. A single answer in the list serves every
    // request of its case.
    const Case cases[] = {
        {"all taken", {Answer().Json("{}")}, kTaskSucceeded, {10, 10, 5}, 0},
        {"first fails: the run stops", {Answer().Status(500).Json("{}")}, kTaskFailed, {10}, 25},
        {"second fails: the third still goes", {Answer().Json("{}"), Answer().Status(503).Json("{}"), Answer().Json("{}")},
         kTaskSucceeded, {10, 10, 5}, 10},
        {"202 is not taken", {Answer().Status(202).Json("{}")}, kTaskFailed, {10}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids left waiting by the case before would otherwise be sent along and change both the
        // batch sizes and the rest.
        ASSERT_TRUE(messagingtest::RunSql(Constants::TB_RETRYMESSAGES, L"DELETE FROM tb_retrymessages"));
        StoreIds(25);
        // Forgets the requests recorded so far, so that BatchSizes sees this case alone.
        ASSERT_TRUE(env.sim.Clear());
        ASSERT_TRUE(env.sim.Route("/ct/commands/updatemultiple", c.answers));
        CTvQELAckMessagesTask task;
        EXPECT_EQ(task.Execute(), c.result);
        EXPECT_EQ(BatchSizes(), c.batches);
        EXPECT_EQ(Waiting().size(), c.left);
    }
    // The batch carries the acknowledgement of each id for this device.
    const std::string body = env.RequestsTo("/ct/commands/updatemultiple").front().body;
    // The body comes from the last case, whose answer was 202; what was sent does not depend on
    // that. The fragments include the blank after the colon, so they also depend on how the JSON
    // is written out.
    EXPECT_NE(body.find("\"command_status\": \"3\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"key_type\": \"ClientId\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"key_value\": \"DEVICE-1\""), std::string::npos) << body;
}

TEST_F(SendersTest, ABatchAnsweredWithAnotherSuccessStatusGoesToTheNextServer) {
    // The order of the list is the order of the attempts. The first server answers 202, which does
    // not count as taken, so the same batch goes to the second, and its answer makes the call
    // succeed. One request at each shows that the first is not tried twice.
    env.lookup.Set(L"QEL_CommandTracker", {env.sim.HttpsUrl(L"/one/"), env.sim.HttpsUrl(L"/ct/")});
    ASSERT_TRUE(env.sim.Route("/one/commands/updatemultiple", Answer().Status(202).Json("{}")));
    CTvUpdateMessageSender sender;
    EXPECT_TRUE(sender.SendBatch({L"a", L"b"}, 3));
    EXPECT_EQ(env.RequestsTo("/one/commands/updatemultiple").size(), 1u);
    EXPECT_EQ(env.RequestsTo("/ct/commands/updatemultiple").size(), 1u);
}

TEST_F(SendersTest, NothingCountsAsSentOnceTheWebLayerStopped) {
    StoreIds(3);
    // The stop applies to the whole web layer, not to one object, so senders created afterwards
    // are refused as well. The ids are stored beforehand to show that a refused run leaves them
    // waiting.
    CTvQELBaseWebService::StopAll();
    CTvUpdateMessageSender sender;
    EXPECT_FALSE(sender.SendBatch({L"id-1"}, 3));
    EXPECT_FALSE(sender.Send(L"id-1", 3));
    CTvQELAckMessagesTask task;
    EXPECT_EQ(task.Execute(), kTaskFailed);
    EXPECT_EQ(Waiting().size(), 3u);
    TvSdkError error;
    CTvCommandMessageSender messages;
    EXPECT_FALSE(messages.Send(LR"({"client_id":"OTHER","command_string":"x","command_type":"t"})", error));
    // The same code is reported when a server answers a status update with 500, so a caller cannot
    // tell a stopped web layer from a failed request by the code alone.
    EXPECT_EQ(error.code, 21);
    // The refusal comes before anything goes out: neither the batch, the single acknowledgement
    // nor the message reached the simulator.
    EXPECT_TRUE(env.sim.Requests().empty());
}

// The stop meets the batch on its way: the ids stay waiting, and the message sent before the stop
// stays sent.
TEST_F(SendersTest, NothingCountsAsSentThatTheStopMetOnItsWay) {
    StoreIds(2);
    TvSdkError error;
    CTvCommandMessageSender messages;
    // This message is sent and answered before the stop, as the counterpart to the batch that is
    // caught on its way.
    ASSERT_TRUE(env.sim.Route("/gns/GlobalNotifyClient/ClientID(OTHER)", Answer().Json("{}")));
    const bool delivered =
        messages.Send(LR"({"client_id":"OTHER","command_string":"x","command_type":"t"})", error);
    bool arrived = false;
    // The task runs inside the callback while its request is held at this path, and its result is
    // handed back. Without the check of arrived, a request refused before it was sent would pass
    // too, and that is what the test above covers.
    const std::int32_t result = webtest::StopWhilePending(env.sim, "/ct/commands/updatemultiple", "{}", [] {
        CTvQELAckMessagesTask task;
        return task.Execute();
    }, arrived);
    EXPECT_TRUE(delivered) << stringutils::ToUtf8(error.message);
    EXPECT_TRUE(arrived);
    EXPECT_NE(result, kTaskSucceeded);
    EXPECT_EQ(Waiting().size(), 2u);
}

TEST_F(SendersTest, TheTaskPeriodComesFromThePolicy) {
    AckIntervalPolicy policy;
    env.Config().m_pPolicyAccess = &policy;
    CTvQELAckMessagesTask task;
    // An interval of 0 or below falls back to 43200, twelve hours in seconds, while 3600 is used
    // as it is. One task object serves all three rows, so the policy has to be read on each call
    // and not kept from the first.
    for (const auto& [interval, period] : std::vector<std::pair<int, std::int64_t>>{{0, 43200}, {-5, 43200}, {3600, 3600}}) {
        policy.interval = interval;
        EXPECT_EQ(task.GetFrequency(), period) << interval;
    }
    // An override of 0 is a real value and does not mean "no override": it wins although the
    // policy still says 3600.
    task.SetOverrideFrequency(0);
    EXPECT_EQ(task.GetFrequency(), 0);
    // The policy object ends with this test, before the fixture's environment, so the pointer to
    // it is cleared here.
    env.Config().m_pPolicyAccess = nullptr;
}

TEST_F(SendersTest, ApplicationStatusUpdates) {
    struct Case {
        const char* json;
        bool internal;
        std::int64_t code;  // 0: sent
    };
    // The flag decides on status 3, which is refused with code 2 from an application and sent when
    // internal. Status 1 is refused even when internal. Other values pass without having to be
    // numbers, as "abc" shows, blanks around the value do no harm, and keys match in any case.
    const Case cases[] = {
        {R"({"command_unique_id":"c","command_status":"3"})", false, 2},
        {R"({"command_unique_id":"c","command_status":"3"})", true, 0},
        {R"({"command_unique_id":"c","command_status":"1"})", true, 2},
        {R"({"command_unique_id":"c","command_status":"2"})", false, 2},
        {R"({"command_unique_id":"c","command_status":" 4 "})", false, 0},
        {R"({"command_unique_id":"c","command_status":"abc"})", false, 0},
        {R"({"COMMAND_UNIQUE_ID":"c","Command_Status":"5"})", false, 0},
        {R"({"command_unique_id":"c"})", false, 2},
        {"not json", false, 2},
    };
    for (const Case& c : cases) {
        TvSdkError error;
        CTvUpdateMessageSender sender;
        // The return value and the code must agree: true goes with code 0 and false with any
        // other. A fresh error for each case keeps an earlier code from showing through.
        EXPECT_EQ(sender.Send(stringutils::FromUtf8(c.json), c.internal, error), c.code == 0) << c.json;
        EXPECT_EQ(error.code, c.code) << c.json;
    }
    // Drops the requests of the table above, so that the first one recorded is the one sent next.
    ASSERT_TRUE(env.sim.Clear());
    TvSdkError error;
    CTvUpdateMessageSender sender;
    // The text brings its own key_type, key_value and client_id. All three are replaced with this
    // device's values, so an application cannot report a status on behalf of another client.
    ASSERT_TRUE(sender.Send(LR"({"command_unique_id":"c","command_status":"4","key_type":"x","key_value":"y","client_id":"z"})",
                            false, error));
    const std::string body = env.RequestsTo("/ct/commands/updatecommandstatus").at(0).body;
    EXPECT_NE(body.find("\"key_type\": \"ClientId\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"key_value\": \"DEVICE-1\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"client_id\": \"DEVICE-1\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"application_id\": \"" + env.Utf8(Constants::CoreAppId) + "\""), std::string::npos) << body;

    ASSERT_TRUE(env.sim.Route("/ct/commands/updatecommandstatus", Answer().Status(500).Json("{}")));
    TvSdkError failed;
    EXPECT_FALSE(sender.Send(LR"({"command_unique_id":"c","command_status":"4"})", false, failed));
    EXPECT_EQ(failed.code, 21);
    // With no server to ask, the code is 4 and not 21, which tells a missing address from a failed
    // request. The same sender is used again, so the addresses are looked up on every call.
    env.lookup.Set(L"QEL_CommandTracker", {});
    EXPECT_FALSE(sender.Send(LR"({"command_unique_id":"c","command_status":"4"})", false, failed));
    EXPECT_EQ(failed.code, 4);
}

TEST_F(SendersTest, NewMessagesForAClient) {
    struct Case {
        const char* json;
        std::int64_t code;
        const char* path;                // of the request, when sent
        std::vector<std::string> inBody;  // fragments of the body sent
        std::vector<std::string> notInBody;
    };
    // reply_to_id becomes this device's id when the message goes to another client, but stays "X"
    // when the device writes to itself. In the third text true and 5 are not strings and are sent
    // as empty ones, the number inside delivery_options is dropped while "ttl" stays, and the
    // blank in the client id becomes %20 in the path. The fourth text has no command_type and
    // gives 2; an empty text gives 1.
    const Case cases[] = {
        {R"({"client_id":"OTHER","command_string":"hello","command_type":"t","reply_to_id":"X"})", 0,
         "/gns/GlobalNotifyClient/ClientID(OTHER)", {"\"reply_to_id\": \"DEVICE-1\""}, {"delivery_options"}},
        {R"({"client_id":"DEVICE-1","command_string":"hello","command_type":"t","reply_to_id":"X"})", 0,
         "/gns/GlobalNotifyClient/ClientID(DEVICE-1)", {"\"reply_to_id\": \"X\""}, {}},
        {R"({"Client_ID":"A B","COMMAND_STRING":"s","command_type":"t","ack_required":true,"command_validity":5,
             "delivery_options":{"ttl":"60","n":3}})",
         0, "/gns/GlobalNotifyClient/ClientID(A%20B)",
         {"\"ack_required\": \"\"", "\"command_validity\": \"\"", "\"ttl\": \"60\"",
          "\"application_id\": \"e4924ad0-c513-11e3-be43-ef8523d0c858\""},
         {"\"n\""}},
        {R"({"client_id":"A","command_string":"s","ack_required":"true"})", 2, nullptr, {}, {}},
        {"", 1, nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(env.sim.Clear());
        TvSdkError error;
        CTvCommandMessageSender sender;
        EXPECT_EQ(sender.Send(stringutils::FromUtf8(c.json), error), c.code == 0) << c.json;
        EXPECT_EQ(error.code, c.code) << c.json;
        // Asking for the common start of the path also catches a request sent to the wrong client,
        // which the exact path would miss.
        const auto sent = env.RequestsTo("/gns/");
        if (!c.path) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // Has to be an ASSERT, because the lines below read the first element.
        ASSERT_EQ(sent.size(), 1u) << c.json;
        EXPECT_EQ(sent[0].path, c.path);
        for (const std::string& fragment : c.inBody)
            EXPECT_NE(sent[0].body.find(fragment), std::string::npos) << fragment << "\n" << sent[0].body;
        for (const std::string& fragment : c.notInBody)
            EXPECT_EQ(sent[0].body.find(fragment), std::string::npos) << fragment << "\n" << sent[0].body;
    }
    // The service's own code 2017 says the message is there already.
    ASSERT_TRUE(env.sim.Route("/gns/GlobalNotifyClient/ClientID(OTHER)",
                              Answer().Status(400).Json(R"({"ErrorCode":"2017","ErrorDesc":"dup"})")));
    TvSdkError error;
    CTvCommandMessageSender sender;
    // The code in the body decides here, although the HTTP status is 400: the message counts as
    // sent.
    EXPECT_TRUE(sender.Send(LR"({"client_id":"OTHER","command_string":"s","command_type":"t"})", error));
}

}  // namespace
