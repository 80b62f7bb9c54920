// The bus client over a recording shim: the publish path with its non-reply copy, requests and
// the settling of their replies, subscriptions by name and pattern, the session filter and what
// destruction releases.
#include "msgbus/MessageBusClient.h"

#include "MsgBusTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

using namespace Kelto;
using msgbustest::LogWatch;

namespace {

// The header is held by value, so a record keeps the flags and reply id as they were at the call,
// even if the message is changed afterwards.
struct PublishedCopy {
    std::uint32_t flags;
    MessageHeader header;
    bool variant;
};

// Plays the bus for the client: each call is added to calls as text in the order made, and the
// answers are set beforehand. Tests act as the bus by calling the stored reply and functions
// pointers themselves. There is no lock, so calls must not overlap between threads.
class RecordingShim : public MessageBusShim {
public:
    std::vector<std::wstring> calls;
    std::vector<PublishedCopy> published;
    std::vector<ModuleStatus> publishAnswers;  // in order; 0 once they run out
    ModuleStatus requestAnswer = 0;
    // Any other value makes add return 0, which the client takes as a refusal; the value itself is
    // not passed on.
    std::uint32_t subscribeAnswer = 0;  // 0: the next id
    // The first subscription of a test gets id 40, the next 41, and so on; the expected
    // unsubscribe lines rely on this. An id of 0 would read as a refusal.
    std::uint32_t nextId = 40;
    // Pointers to functions owned by the subscriber. unsubscribe does not erase them, so an entry
    // must not be called once its subscription has been given up.
    std::map<std::uint32_t, MessageFunction*> functions;
    ReplyFunction* reply = nullptr;
    std::vector<std::uint64_t> requestIndices;

    ModuleStatus publish(const MessagePtr& message, bool variant) override {
        // Offset 6 of the header is the 32-bit flag word; it is kept apart from the header copy so
        // that tests can compare it directly.
        published.push_back({readHeader32(*message->getHeader(), 6), *message->getHeader(), variant});
        calls.push_back(L"publish");
        if (publishAnswers.empty()) return 0;
        // Each publish uses up one answer. With {0, 0x80000006} the message itself succeeds and
        // the copy published after it fails.
        const ModuleStatus answer = publishAnswers.front();
        publishAnswers.erase(publishAnswers.begin());
        return answer;
    }
    ModuleStatus request(const MessagePtr&, std::uint64_t index, ReplyFunction* function, std::uint64_t timeout,
                         bool variant) override {
        calls.push_back(L"request " + std::to_wstring(index) + L" " + std::to_wstring(timeout) +
                        (variant ? L" variant" : L""));
        // Stored even when requestAnswer is a failure, so a test can still send a reply for a
        // request that the bus refused.
        reply = function;
        requestIndices.push_back(index);
        return requestAnswer;
    }
    void releaseReplyCallback() override { calls.push_back(L"releaseReplyCallback"); }
    std::uint32_t subscribe(const std::wstring& name, MessageFunction* function) override {
        return add(L"subscribe " + name, function);
    }
    std::uint32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) override {
        return add(L"subscribeFilter " + pattern, function);
    }
    void unsubscribe(std::uint32_t id) override { calls.push_back(L"unsubscribe " + std::to_wstring(id)); }

private:
    std::uint32_t add(const std::wstring& call, MessageFunction* function) {
        calls.push_back(call);
        // The call is already recorded here, so a refused attempt still shows in calls, but it
        // stores no function and uses up no id.
        if (subscribeAnswer != 0) return 0;
        functions[nextId] = function;
        return nextId++;
    }
};

class SessionProcess : public ProcessAPI {
public:
    explicit SessionProcess(DWORD session, bool works = true) : m_session(session), m_works(works) {}
    BOOL processIdToSessionId(DWORD, DWORD* session) override {
        // A failed lookup leaves the output untouched, so the caller has to supply its own
        // default.
        if (!m_works) return FALSE;
        *session = m_session;
        return TRUE;
    }

private:
    DWORD m_session;
    bool m_works;
};

// Built anew for each test, so ids start at 40 and request indices at 0 every time. The fixture
// keeps its own share of the shim, which lets a test read calls after the client is gone.
struct ClientFixture : ::testing::Test {
    std::shared_ptr<RecordingShim> shim = std::make_shared<RecordingShim>();
    std::unique_ptr<MessageBusClient> client =
        std::make_unique<MessageBusClient>(shim, std::make_shared<SessionProcess>(0));
};

MessagePtr Make(const wchar_t* name = L"QEL.cat.1") { return createMessage(name, L"alias", L"data"); }

// Offset 10 holds the extension type and offset 104 the session id. With type 11 the session bytes
// are still written, which shows whether a reader checks the type before using them.
MessagePtr WithSession(std::uint16_t extensionType, std::uint32_t session) {
    MessagePtr message = Make();
    writeHeader16(*message->getHeader(), 10, extensionType);
    writeHeader32(*message->getHeader(), 104, session);
    return message;
}

}  // namespace

using MessageBusClientTest = ClientFixture;

TEST_F(MessageBusClientTest, PublishPassesTheMessageAndTheVariantFlag) {
    // A null message is turned down before the shim is reached, hence the empty call list.
    EXPECT_EQ(client->publish(nullptr), 0x80000008u);
    EXPECT_TRUE(shim->calls.empty());
    EXPECT_EQ(client->publish(Make()), 0u);
    EXPECT_EQ(client->publishVariant(Make()), 0u);
    ASSERT_EQ(shim->published.size(), 2u);
    EXPECT_FALSE(shim->published[0].variant);
    EXPECT_TRUE(shim->published[1].variant);
    // A new message has no flags set, so it goes out once and unmarked.
    EXPECT_EQ(shim->published[0].flags, 0u);

    LogWatch log;
    // The log prints the code in decimal: 0x80000002 is 2147483650.
    shim->publishAnswers = {0x80000002};
    EXPECT_EQ(client->publish(Make()), 0x80000002u);
    EXPECT_TRUE(log.Contains(L"Failed to publish message. Error code 2147483650."));
}

TEST_F(MessageBusClientTest, ReplyFlagPublishesANonReplyCopy) {
    // Bit 0 asks for a reply, bit 3 forbids the copy and bit 4 marks a message whose copy is being
    // sent. For 0x101, bits 3 and 4 are clear, so the message goes out as 0x111 and the copy,
    // without bit 0, as 0x110; the unrelated bit 8 survives in both.
    const struct {
        std::uint32_t flags;
        std::vector<std::uint32_t> published;
    } cases[] = {
        {0x1, {0x11, 0x10}},    // reply: first marked, then the copy without the reply bit
        {0x9, {0x9}},           // bit 3 forbids the copy
        {0x11, {0x11}},         // already marked
        {0x0, {0x0}},
        {0x101, {0x111, 0x110}},
    };
    for (const auto& c : cases) {
        shim->published.clear();
        MessagePtr message = Make();
        writeHeader32(*message->getHeader(), 6, c.flags);
        // Bytes 92 to 99 are the reply id. They are zero in a new header, so they are filled here
        // to make the clearing visible.
        for (std::size_t i = 92; i < 100; ++i) message->getHeader()->bytes[i] = 0x5A;
        ASSERT_EQ(client->publish(message), 0u);
        ASSERT_EQ(shim->published.size(), c.published.size()) << c.flags;
        for (std::size_t i = 0; i < c.published.size(); ++i) EXPECT_EQ(shim->published[i].flags, c.published[i]);
        // The reply id goes with the reply bit, on the copy only.
        EXPECT_EQ(shim->published[0].header.bytes[92], 0x5A);
        if (c.published.size() == 2) {
            for (std::size_t i = 92; i < 100; ++i) EXPECT_EQ(shim->published[1].header.bytes[i], 0);
        }
    }

    // A failing copy is logged, not returned.
    shim->published.clear();
    // The first answer is for the message and the second for its copy; only the first reaches the
    // caller.
    shim->publishAnswers = {0, 0x80000006};
    MessagePtr message = Make();
    writeHeader32(*message->getHeader(), 6, 1);
    LogWatch log;
    EXPECT_EQ(client->publish(message), 0u);
    EXPECT_EQ(shim->published.size(), 2u);
    EXPECT_TRUE(log.Contains(L"Failed to publish non-reply copy of the message. Error code 2147483654."));
}

// Each row makes a request and then answers it through the function the client gave to the shim.
// The status and the presence of a message together decide how the reply settles.
TEST_F(MessageBusClientTest, RepliesSettleByStatus) {
    const struct {
        std::uint32_t status;
        bool withMessage;
        std::uint32_t expected;
    } cases[] = {
        {0, true, Reply::kReceived},
        {0x8000000D, false, Reply::kTimedOut},
        {0x80000002, false, Reply::kNoReply},
        {0, false, Reply::kNoReply},  // success without a message
    };
    // One client serves all four rows, and its indices count up from 0, so the rows use 0 to 3.
    std::uint64_t expectedIndex = 0;
    for (const auto& c : cases) {
        ReplyPtr reply;
        ASSERT_EQ(client->request(Make(), reply, 5000), 0u);
        ASSERT_TRUE(reply);
        EXPECT_EQ(shim->requestIndices.back(), expectedIndex++);
        EXPECT_EQ(reply->getStatus(), Reply::kPending);
        MessagePtr answer = c.withMessage ? createMessage(L"reply", L"bus", L"answer") : MessagePtr();
        // The return value says that the index was known, not how the request ended, so it is 0
        // for the timed-out and failed rows too.
        EXPECT_EQ((*shim->reply)(shim->requestIndices.back(), answer, c.status), 0u);
        // The reply was settled on this same thread just before, so wait returns at once.
        EXPECT_EQ(reply->wait(), c.expected) << std::hex << c.status;
        EXPECT_EQ(reply->getStatus(), c.expected);
        EXPECT_EQ(reply->getMessage(), c.expected == Reply::kReceived ? answer : MessagePtr());
    }
    // A second reply for a settled index is refused.
    LogWatch log;
    // Index 0 was settled by the first row, yet this call goes through the function passed with
    // the last request. The index alone picks the request.
    EXPECT_EQ((*shim->reply)(0, Make(), 0), 0x8000000Au);
    EXPECT_TRUE(log.Contains(L"Reply index not found. Returning"));
    EXPECT_EQ(shim->calls[0], L"request 0 5000");
}

TEST_F(MessageBusClientTest, FailedRequestLeavesNothingPending) {
    shim->requestAnswer = 0x80000013;
    ReplyPtr reply;
    LogWatch log;
    EXPECT_EQ(client->requestVariant(Make(), reply, 10), 0x80000013u);
    // On failure the caller's pointer stays null, so there is no reply object to wait on by
    // mistake.
    EXPECT_FALSE(reply);
    EXPECT_EQ(shim->calls.back(), L"request 0 10 variant");
    EXPECT_TRUE(log.Contains(L"Failed to make request. Error code 2147483667."));
    // Index 0 had been handed to the shim, but the client dropped it when the request failed, so
    // even a successful reply finds nothing.
    EXPECT_EQ((*shim->reply)(0, Make(), 0), 0x8000000Au);
    EXPECT_EQ(client->request(nullptr, reply, 10), 0x80000008u);
}

TEST_F(MessageBusClientTest, UnansweredRequestTimesOutAfterItsTimeoutAndOneSecond) {
    ReplyPtr reply;
    ASSERT_EQ(client->request(Make(), reply, 200), 0u);
    const auto start = std::chrono::steady_clock::now();
    // waitFor ends by its own limit of 10 ms and leaves the reply pending; it does not settle it
    // as timed out.
    EXPECT_EQ(reply->waitFor(10), Reply::kPending);
    const auto shortWait = std::chrono::steady_clock::now() - start;
    EXPECT_LT(shortWait, std::chrono::milliseconds(1000));
    LogWatch log;
    EXPECT_EQ(reply->wait(), Reply::kTimedOut);
    // The client allows 200 + 1000 = 1200 ms. The bound is 50 ms lower because start is read only
    // after the request has returned.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1150));
    EXPECT_TRUE(log.Contains(L"Reply future did not get fulfilled on time. Returning."));
    EXPECT_EQ(reply->wait(), Reply::kTimedOut);  // kept
}

TEST_F(MessageBusClientTest, ReplyHandlerIsCalledOnTheReplyThread) {
    std::vector<std::pair<std::uint32_t, std::wstring>> seen;
    // Runs inside the call of the reply function, on the thread that makes it. A timed-out reply
    // has no message, so getMessage must be checked before its data is read.
    auto handler = [&](ReplyPtr reply) {
        seen.emplace_back(reply->getStatus(), reply->getMessage() ? reply->getMessage()->getData() : L"");
    };
    ASSERT_EQ(client->request(Make(), handler, 1000), 0u);
    ASSERT_EQ(client->requestVariant(Make(), handler, 1000), 0u);
    EXPECT_EQ(shim->calls, (std::vector<std::wstring>{L"request 0 1000", L"request 1 1000 variant"}));
    // Index 1 is answered before index 0, so the second request comes first in seen. Each thread
    // is joined before the next starts, which is why seen needs no lock.
    std::thread([&] { (*shim->reply)(1, createMessage(L"r", L"b", L"second"), 0); }).join();
    std::thread([&] { (*shim->reply)(0, nullptr, 0x8000000D); }).join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(0u, std::wstring(L"second")));
    EXPECT_EQ(seen[1], std::make_pair(2u, std::wstring()));

    // A handler that throws is contained.
    ASSERT_EQ(client->request(Make(), [](ReplyPtr) { throw std::runtime_error("x"); }, 1000), 0u);
    // Two requests came before, so this one has index 2. The bus gets success although the handler
    // threw.
    EXPECT_EQ((*shim->reply)(2, Make(), 0), 0u);
}

TEST_F(MessageBusClientTest, SubscriptionsByNameAndPattern) {
    std::vector<std::wstring> delivered;
    auto record = [&](MessagePtr message) {
        delivered.push_back(message->getName());
        return 7u;
    };
    EXPECT_EQ(client->subscribe(L"QEL.a", L"app", record), 0u);
    EXPECT_EQ(client->subscribeFilter(L"QEL\\..*", L"app", record), 0u);
    EXPECT_EQ(client->subscribe(L"both", record), 0u);  // name and alias from one text
    // The alias does not reach the bus. It stays in the client as the key under which unsubscribe
    // finds the ids.
    EXPECT_EQ(shim->calls,
              (std::vector<std::wstring>{L"subscribe QEL.a", L"subscribeFilter QEL\\..*", L"subscribe both"}));
    // What the subscriber returns, here 7, is handed back to the bus unchanged.
    EXPECT_EQ((*shim->functions[40])(Make(L"QEL.a")), 7u);
    ASSERT_EQ(delivered.size(), 1u);

    // A pattern that does not compile never reaches the bus.
    LogWatch log;
    shim->calls.clear();
    EXPECT_EQ(client->subscribeFilter(L"a(", L"app", record), 0x80000008u);
    EXPECT_TRUE(shim->calls.empty());
    // Only the start of the line is compared, since the text of the regex exception depends on the
    // standard library.
    EXPECT_TRUE(log.Contains(L"subscribeFilter failed. Regex error with regex \"a(\" [caught: ")) << log.Text();

    // Refused by the bus: nothing kept.
    shim->subscribeAnswer = 1;
    EXPECT_EQ(client->subscribe(L"QEL.b", L"app", record), 0x80000002u);
    EXPECT_TRUE(log.Contains(L"Failed to subscribe. Alias: app Message name: QEL.b"));
    EXPECT_EQ(client->subscribeFilter(L"x.*", L"other", record), 0x80000002u);
    EXPECT_TRUE(log.Contains(L"Failed to subscribeFilter. Alias: other Message nameRegex: x.*"));

    shim->calls.clear();
    // Releases every id kept under the alias, in the order of subscribing. Id 42 belongs to the
    // alias "both" and stays, and the refused QEL.b left no id behind.
    EXPECT_EQ(client->unsubscribe(L"app"), 0u);
    EXPECT_EQ(shim->calls, (std::vector<std::wstring>{L"unsubscribe 40", L"unsubscribe 41"}));
    // The alias made for the refused pattern is empty: removed without bus calls.
    shim->calls.clear();
    EXPECT_EQ(client->unsubscribe(L"other"), 0u);
    EXPECT_TRUE(shim->calls.empty());
    // An alias that is no longer known is logged but still answered with success, so unsubscribing
    // twice does no harm.
    EXPECT_EQ(client->unsubscribe(L"app"), 0u);
    EXPECT_TRUE(log.Contains(L"Subscription not found. Alias: app."));
    EXPECT_TRUE(shim->calls.empty());
}

TEST(MessageBusClientSession, SameSessionSubscriptionsDropOtherSessions) {
    auto shim = std::make_shared<RecordingShim>();
    LogWatch log;
    // The session is looked up and logged in the constructor, so the log watch has to exist before
    // the client.
    MessageBusClient client(shim, std::make_shared<SessionProcess>(7));
    EXPECT_EQ(client.sessionId(), 7u);
    EXPECT_TRUE(log.Contains(L"Found session id 7 for process " + std::to_wstring(GetCurrentProcessId())));
    int calls = 0;
    auto count = [&](MessagePtr) {
        ++calls;
        return 9u;
    };
    ASSERT_EQ(client.subscribeSameSession(L"QEL.a", L"app", count), 0u);
    ASSERT_EQ(client.subscribeFilterSameSession(L"QEL\\..*", count), 0u);
    // The client is in session 7. A message is dropped only if its extension type is 2 and its
    // session is neither 0 nor 7, as in the first row. In the last row type 11 means there is no
    // session to read, so the 5 is ignored.
    const struct {
        std::uint16_t extension;
        std::uint32_t session;
        bool delivered;
    } cases[] = {{2, 5, false}, {2, 0, true}, {2, 7, true}, {11, 5, true}};
    for (auto id : {40u, 41u}) {
        for (const auto& c : cases) {
            calls = 0;
            const std::uint32_t result = (*shim->functions[id])(WithSession(c.extension, c.session));
            EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.extension << " " << c.session;
            // A dropped message is answered with 0, so the bus sees success and not the
            // subscriber's 9.
            EXPECT_EQ(result, c.delivered ? 9u : 0u);
        }
    }
}

TEST(MessageBusClientSession, UnknownSessionSubscribesThePlainFunction) {
    auto shim = std::make_shared<RecordingShim>();
    LogWatch log;
    MessageBusClient client(shim, std::make_shared<SessionProcess>(0, false));
    EXPECT_EQ(client.sessionId(), 0u);
    EXPECT_TRUE(log.Contains(L"Failed to get the session id for process " + std::to_wstring(GetCurrentProcessId()) +
                             L" - defaulting to 0"));
    int calls = 0;
    // With no known session there is nothing to compare with, so a message from session 5 is
    // delivered although the same-session form was used.
    ASSERT_EQ(client.subscribeSameSession(L"QEL.a", [&](MessagePtr) { return static_cast<std::uint32_t>(++calls); }), 0u);
    (*shim->functions[40])(WithSession(2, 5));
    EXPECT_EQ(calls, 1);
}

TEST_F(MessageBusClientTest, DestructionUnsubscribesAndAbandonsPendingRequests) {
    auto ignore = [](MessagePtr) { return 0u; };
    ASSERT_EQ(client->subscribe(L"a", L"one", ignore), 0u);
    ASSERT_EQ(client->subscribeFilter(L"b.*", L"one", ignore), 0u);
    ASSERT_EQ(client->subscribe(L"c", L"two", ignore), 0u);
    ReplyPtr reply;
    // If destruction did not settle this request, the wait at the end would last for the full 60
    // seconds and more.
    ASSERT_EQ(client->request(Make(), reply, 60000), 0u);
    shim->calls.clear();
    // Subscriptions go first, alias by alias, and the reply callback last. calls was cleared just
    // before, so the list holds only what the destructor does.
    client.reset();
    EXPECT_EQ(shim->calls, (std::vector<std::wstring>{L"unsubscribe 40", L"unsubscribe 41", L"unsubscribe 42",
                                                      L"releaseReplyCallback"}));
    // The reply outlives the client and reports that no answer will come.
    EXPECT_EQ(reply->wait(), Reply::kNoReply);
}
