// The telemetry SDK and its aggregation: the default rules (errors reported in full up to their
// threshold, "binary" and "named" only aggregated), "k|v" lists, counter rules, the stored JSON,
// aggregates shared across locations, conversion to analytics events, a failed post, and every
// step of a store failing in turn.
#include "telemetry/AggregationModel.h"
#include "telemetry/EventHandler.h"
#include "telemetry/TelemetryReport.h"
#include "telemetry/TelemetryStore.h"
#include "telemetry/telemetrySdk.h"

#include "base/ITvAnalyticsModel.h"
#include "service/src/analytics/AnalyticsTestSupport.h"
#include "storage/DbFaults.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Telemetry;
using namespace analyticstest;

namespace {

// Stands in for the analytics model behind the telemetry code. An event is recorded even when
// accept is false and the call refuses it, so a test that switches from refusing to accepting has
// to clear the list in between.
struct RecordingModel : ITvAnalyticsModel {
    bool Report(EventRecord event) override {
        std::lock_guard<std::mutex> lock(mutex);
        reported.push_back(std::move(event));
        return accept;
    }
    bool GetNextAppToUpload(UploadQueueEntry&) override { return false; }
    bool GetAllAppsToUpload(std::vector<UploadQueueEntry>&) override { return false; }
    bool Upload(const UploadQueueEntry&, CTvErrorInfo&) override { return false; }
    bool HasPendingApps(std::vector<std::wstring>) override { return false; }
    bool Reserved() override { return false; }
    // Returns a copy made under the lock, since the SDK's own thread may be reporting at the same
    // moment.
    std::vector<EventRecord> Reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return reported;
    }
    std::mutex mutex;
    std::vector<EventRecord> reported;
    bool accept = true;
};

struct FakeDispatcher : ITvEventDispatcher {
    bool Register(const QELEvent::Registration&) override { return true; }
    bool Unregister(const QELEvent::Registration&) override { return true; }
    bool Post(const QELEvent::Packet&) override { return true; }
    // Keeps the listener so that a test can see which event was subscribed to. The handler tests
    // then call the handler directly instead of going through a dispatcher.
    bool InternalRegister(const QELEvent::InternalListener& l, std::wstring& token) override {
        listener = l;
        token = L"token-1";
        return true;
    }
    bool InternalUnregister(const std::wstring&) override {
        ++unregistered;
        return true;
    }
    QELEvent::InternalListener listener;
    int unregistered = 0;
};

// The fields are module, component, location and application, an order unlike that of SetOrigin on
// a session. In a reported event the first two come back joined as core.coreapi and the last as
// the source id.
Origin MakeOrigin(std::wstring location = L"Torvan::TVQEL::coreSdk::ReportClientEvent") {
    return {L"core", L"coreapi", std::move(location), kAppA};
}

// The time defaults to the moment of the call because an event needs a usable day to be
// aggregated; a timestamp of "0" is refused.
RawEvent Raw(std::wstring type, std::wstring name, DataMap data = {}, std::wstring timestamp = NowText()) {
    return {std::move(timestamp), std::move(type), std::move(name), std::move(data)};
}

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Config().m_pAnalyticsModel = &model;
        // The first list is looked up by component, the second by event type, and both fall back
        // to their default entry. Flag 2 means aggregate, and also report in full up to the type's
        // threshold. So an error is reported five times, a type without an entry twice, and binary
        // and named events not at all.
        env.policy.SetTelemetry(true, L"default|2", L"binary|0,named|0,error|5,default|2");
    }
    // The model is declared after env and so is destroyed first; the configuration must let go of
    // the pointer before that.
    void TearDown() override { env.Config().m_pAnalyticsModel = nullptr; }

    AnalyticsEnv env;
    RecordingModel model;
};

TEST(TelemetryFlagList, ParsesPairsAndSkipsMalformedItems) {
    // An item counts only with exactly one separator and some text after it, so "a|", "b" and
    // "a|1|2" are dropped while their neighbours survive. The value is read from its leading
    // digits: "12abc" gives 12 and "abc" gives 0, which is kept as an entry. A repeated key takes
    // the later value. 4294967297 is 2^32 + 1, and only its low 32 bits remain, giving 1.
    struct Case {
        const wchar_t* text;
        FlagMap expected;
    } cases[] = {
        {L"", {}},
        {L"a|1,b|2,", {{L"a", 1}, {L"b", 2}}},
        {L"a|,b", {}},
        {L"error|,comp|,default|2", {{L"default", 2}}},
        {L"a|1|2,b|3", {{L"b", 3}}},
        {L"n|12abc", {{L"n", 12}}},
        {L"x|abc", {{L"x", 0}}},
        {L"k|1,k|7", {{L"k", 7}}},
        {L"big|4294967297", {{L"big", 1}}},
        {L"Case|1", {{L"Case", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseFlagList(c.text), c.expected) << stringutils::ToUtf8(c.text);
}

TEST_F(TelemetryTest, DefaultsReportFiveErrorsAndOnlyAggregateBinaryAndNamed) {
    AggregationModel aggregates;
    EventHandler handler(&aggregates);
    FakeDispatcher dispatcher;
    ASSERT_TRUE(handler.Load(&dispatcher));
    EXPECT_EQ(dispatcher.listener.eventid, L"policyrefresh");
    // One more than the error threshold of 5: the sixth is no longer reported but still counted,
    // so the aggregate ends at 6.
    for (int i = 0; i < 6; ++i) handler.OnHandleRawEvent(MakeOrigin(), Raw(L"error", L"SD Failure", {{L"error_id", L"7"}}));
    for (int i = 0; i < 3; ++i) handler.OnHandleRawEvent(MakeOrigin(), Raw(L"binary", L"rest", {{L"is_success", L"1"}}));
    handler.OnHandleRawEvent(MakeOrigin(), Raw(L"named", L"thing"));
    // Warning has no threshold of its own and takes the default of 2, so two of the three are
    // reported while all three are aggregated.
    for (int i = 0; i < 3; ++i) handler.OnHandleRawEvent(MakeOrigin(), Raw(L"warning", L"offline id"));
    std::map<std::wstring, int> byType;
    for (const auto& e : model.Reported()) ++byType[e.GetEventType()];
    // Errors reach the analytics model under the type "exception"; a warning keeps its name.
    EXPECT_EQ(byType, (std::map<std::wstring, int>{{L"exception", 5}, {L"warning", 2}}));
    const auto reported = model.Reported();
    ASSERT_FALSE(reported.empty());
    const EventRecord& first = reported[0];
    EXPECT_EQ(first.GetApplicationId(), kCoreApp);
    EXPECT_EQ(first.GetSourceId(), kAppA);
    EXPECT_EQ(first.m_eventData.at(L"component"), L"core.coreapi");
    // The message joins type and name with a dot, and the event's error_id is carried over as
    // errorid.
    EXPECT_EQ(first.m_eventData.at(L"message"), L"error.SD Failure");
    EXPECT_EQ(first.m_eventData.at(L"errorid"), L"7");
    std::map<std::wstring, std::int64_t> totals;
    for (const auto& a : aggregates.Snapshot()) totals[a->name] = a->numericCounters.at(L"total");
    EXPECT_EQ(totals, (std::map<std::wstring, std::int64_t>{
                          {L"SD Failure", 6}, {L"rest", 3}, {L"thing", 1}, {L"offline id", 3}}));
    handler.Unload();
    // Unload must give the registration back exactly once, or the dispatcher would keep a listener
    // for a handler that is gone.
    EXPECT_EQ(dispatcher.unregistered, 1);
}

TEST_F(TelemetryTest, FlagRulesAndNoPolicy) {
    struct Case {
        const char* name;
        bool fc;
        std::wstring flags, thresholds;
        int reports, aggregates;
    } cases[] = {
        {"no default: unknown component dropped", true, L"other|1", L"default|9", 0, 0},
        {"full report, no aggregation", true, L"coreapi|1", L"", 2, 0},
        {"disabled", true, L"coreapi|0,default|2", L"", 0, 0},
        {"unknown flag value", true, L"coreapi|7", L"", 0, 0},
        {"no threshold at all: aggregated only", true, L"default|2", L"", 0, 1},
        {"fc off: raw events still follow flags", false, L"default|1", L"", 2, 0},
    };
    // Each row sends the same two errors and one function call. Flag 1 reports both errors
    // whatever the thresholds and aggregates nothing; flag 2 with an empty threshold list
    // aggregates only; 0 and the unknown 7 drop the event. A component's own entry beats the
    // default: "coreapi|0,default|2" yields nothing.
    for (const auto& c : cases) {
        model.reported.clear();
        env.policy.SetTelemetry(c.fc, c.flags, c.thresholds);
        AggregationModel aggregates;
        EventHandler handler(&aggregates);
        FakeDispatcher dispatcher;
        ASSERT_TRUE(handler.Load(&dispatcher));
        handler.OnHandleRawEvent(MakeOrigin(), Raw(L"error", L"e"));
        handler.OnHandleRawEvent(MakeOrigin(), Raw(L"error", L"e"));
        FunctionCallRecord call;
        call.name = L"Call";
        call.timestamp = NowText();
        handler.OnHandleFunctionCall(MakeOrigin(), call);
        EXPECT_EQ(static_cast<int>(model.Reported().size()), c.reports) << c.name;
        int raw = 0;
        // Function calls are kept as aggregates of type "fc", so the other types are counted apart
        // to compare with the row's number.
        for (const auto& a : aggregates.Snapshot()) raw += a->type != L"fc";
        EXPECT_EQ(raw, c.aggregates) << c.name;
        // The function-call switch works apart from the flags: a row that drops both errors still
        // aggregates the call when fc is on, and with fc off the errors are reported but the call
        // leaves no trace.
        EXPECT_EQ(aggregates.Snapshot().size() - raw, c.fc ? 1u : 0u) << c.name;
    }
    // Without a core policy telemetry is off.
    AnalyticsEnv bare;
    AggregationModel aggregates;
    EventHandler handler(&aggregates);
    FakeDispatcher dispatcher;
    ASSERT_TRUE(handler.Load(&dispatcher));
    handler.OnHandleRawEvent(MakeOrigin(), Raw(L"error", L"e"));
    EXPECT_TRUE(aggregates.Snapshot().empty());
    EXPECT_FALSE(EventHandler(&aggregates).Load(nullptr)) << "no dispatcher";
}

TEST_F(TelemetryTest, CounterRules) {
    AggregationModel m;
    // Receives the running count of the aggregate the event was added to, as the 2 after the
    // second binary event shows.
    std::uint32_t total = 0;
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(), Raw(L"binary", L"b", {{L"is_success", L"1"}}), total));
    // Only "1" counts as success. This event raises the total to 2 but leaves the success counter
    // at 1.
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(), Raw(L"binary", L"b", {{L"is_success", L"true"}}), total));
    EXPECT_EQ(total, 2u);
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(), Raw(L"timed", L"t"), total));
    // Averages are kept as a sum and a number of samples. The earlier event had no time_taken and
    // adds no sample, so the pair is {40, 1} and not {40, 2}.
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(), Raw(L"timed", L"t", {{L"time_taken", L"40"}}), total));
    FunctionCallRecord failed;
    failed.name = L"f";
    failed.timestamp = NowText();
    // A failed call raises the total only; its time and size stay out of the averages, which is
    // why the size pair below is {10, 1} after two calls.
    ASSERT_TRUE(m.AddFunctionCall(MakeOrigin(), failed, total));
    FunctionCallRecord ok = failed;
    ok.success = true;
    ok.timeTakenMs = 30;
    ok.size = 10;
    ASSERT_TRUE(m.AddFunctionCall(MakeOrigin(), ok, total));
    FunctionCallRecord unnamed;
    unnamed.timestamp = NowText();
    // A call without a name has nothing to be aggregated under and is refused.
    EXPECT_FALSE(m.AddFunctionCall(MakeOrigin(), unnamed, total));
    EXPECT_FALSE(m.AddRawEvent(MakeOrigin(), Raw(L"error", L"e", {}, L"0"), total)) << "no day bucket";

    std::map<std::wstring, std::shared_ptr<AggregateEvent>> byName;
    for (auto& a : m.Snapshot()) byName[a->name] = a;
    EXPECT_EQ(byName[L"b"]->numericCounters.at(L"success"), 1);
    EXPECT_EQ(byName[L"t"]->numericCounters.at(L"total"), 2);
    EXPECT_EQ(byName[L"t"]->numericCounters.count(L"success"), 0u);
    EXPECT_EQ(byName[L"t"]->avgcounters.at(L"timetakenms"), (std::pair<std::uint64_t, std::uint64_t>{40, 1}));
    EXPECT_EQ(byName[L"f"]->type, L"fc");
    EXPECT_EQ(byName[L"f"]->numericCounters.at(L"total"), 2);
    EXPECT_EQ(byName[L"f"]->numericCounters.at(L"success"), 1);
    EXPECT_EQ(byName[L"f"]->avgcounters.at(L"sizeinBytes"), (std::pair<std::uint64_t, std::uint64_t>{10, 1}));
}

TEST_F(TelemetryTest, LocationsShareAnAggregateDaysDoNot) {
    AggregationModel m;
    std::uint32_t total = 0;
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(L"A::First"), Raw(L"error", L"e"), total));
    // The location is not part of what identifies an aggregate, so this event joins the first one,
    // and the location of the first event is the one kept.
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(L"B::Second"), Raw(L"error", L"e"), total));
    EXPECT_EQ(total, 2u);
    const long long now = std::time(nullptr);
    // Going back 3 * 86400 = 259200 seconds lands on another calendar day at any hour, so this
    // event must open a second aggregate.
    ASSERT_TRUE(m.AddRawEvent(MakeOrigin(), Raw(L"error", L"e", {}, std::to_wstring(now - 3 * 86400)), total));
    const auto all = m.Snapshot();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& a : all) {
        // The order of the snapshot is not relied on; the shared aggregate is recognised by its
        // total of 2.
        if (a->numericCounters.at(L"total") == 2) {
            EXPECT_EQ(a->origin.location, L"A::First");
        }
    }
    // A bucket id is a day written in eight characters, like the 20261226 used in the JSON test.
    // An empty id means the timestamp gives no usable day.
    EXPECT_EQ(BucketIdFromTimestamp(std::to_wstring(now)).size(), 8u);
    EXPECT_TRUE(BucketIdFromTimestamp(L"0").empty());
    EXPECT_NE(BucketIdFromTimestamp(std::to_wstring(now)), BucketIdFromTimestamp(std::to_wstring(now - 3 * 86400)));
}

TEST_F(TelemetryTest, JsonRoundTripWritesCountersAsStrings) {
    AggregateEvent a;
    a.name = L"n";
    a.type = L"fc";
    a.origin = MakeOrigin();
    a.numericCounters = {{L"total", 3}, {L"success", 2}};
    a.avgcounters = {{L"timetakenms", {90, 3}}};
    a.bucketId = L"20261226";
    a.creationTimeStamp = L"1798000000";
    a.lastActiveEvent = L"{}";
    std::wstring text;
    ASSERT_TRUE(AggregateEvent::ToJson(a, text));
    // The search includes the quotes around the number and the space after the colon, so it also
    // depends on the writer's formatting.
    EXPECT_NE(text.find(L"\"total\": \"3\""), std::wstring::npos) << stringutils::ToUtf8(text);
    EXPECT_NE(text.find(L"\"numerator\": \"90\""), std::wstring::npos);
    AggregateEvent b;
    ASSERT_TRUE(AggregateEvent::FromJson(b, text));
    EXPECT_EQ(b.numericCounters, a.numericCounters);
    EXPECT_EQ(b.avgcounters, a.avgcounters);
    EXPECT_EQ(b.origin.location, a.origin.location);
    AggregateEvent c;
    // Averages accept both a bare number and a quoted one, here 5 and "2". Numeric counters are
    // stricter: an empty string reads as -1, and the bare number 4 is skipped, leaving no entry
    // for n.
    ASSERT_TRUE(AggregateEvent::FromJson(c, L"{\"avgcounters\":{\"x\":{\"numerator\":5,\"denominator\":\"2\"}},"
                                            L"\"numericCounters\":{\"total\":\"\",\"n\":4}}"));
    EXPECT_EQ(c.avgcounters.at(L"x"), (std::pair<std::uint64_t, std::uint64_t>{5, 2}));
    EXPECT_EQ(c.numericCounters, (std::map<std::wstring, std::int64_t>{{L"total", -1}}));
}

TEST_F(TelemetryTest, AverageCountersOutsideASigned64BitNumberReadAsZero) {
    // 9223372036854775807 is 2^63 - 1, the largest value accepted; one more reads as 0. Negative
    // numbers, fractions and exponents read as 0 as well, quoted or not. A bad value does not make
    // the whole text fail: FromJson still returns true, so the rest of the aggregate is kept.
    struct Case {
        const wchar_t* value;
        std::uint64_t expected;
    } cases[] = {
        {L"\"-5\"", 0}, {L"9223372036854775808", 0}, {L"\"12\"", 12}, {L"9223372036854775807", 9223372036854775807ull},
        {L"1.5", 0}, {L"\"1e3\"", 0},
    };
    for (const auto& c : cases) {
        AggregateEvent e;
        const std::wstring text = std::wstring(L"{\"avgcounters\":{\"x\":{\"numerator\":") + c.value +
                                  L",\"denominator\":" + c.value + L"}}}";
        ASSERT_TRUE(AggregateEvent::FromJson(e, text)) << stringutils::ToUtf8(text);
        EXPECT_EQ(e.avgcounters.at(L"x"), (std::pair<std::uint64_t, std::uint64_t>{c.expected, c.expected}))
            << stringutils::ToUtf8(c.value);
    }
}

TEST_F(TelemetryTest, UploadTurnsAggregatesIntoInstruEventsAndKeepsThemOnFailure) {
    AggregationModel m;
    std::uint32_t total = 0;
    FunctionCallRecord call;
    call.name = L"Call";
    call.timestamp = NowText();
    // The times are 10, 20, 30, 40 and 50 ms, and the first three calls succeed. The averages
    // cover the successes alone: (10 + 20 + 30) / 3 = 20, where all five would give 30. The size
    // is 12 / 3 = 4.
    for (int i = 0; i < 5; ++i) {
        call.success = i < 3;
        call.timeTakenMs = 10 * (i + 1);
        call.size = 4;
        m.AddFunctionCall(MakeOrigin(), call, total);
    }
    m.AddRawEvent(MakeOrigin(), Raw(L"error", L"e"), total);
    // A session that never set its origin: such an aggregate can never be posted and is dropped.
    ASSERT_TRUE(m.AddRawEvent({L"core", L"coreapi", L"", L""}, Raw(L"error", L"orphan"), total));
    ASSERT_EQ(m.Snapshot().size(), 3u);

    // Refused by the model: nothing is lost, and the store mirrors what is kept.
    model.accept = false;
    // True although the model refused everything: the result says there was something to work on,
    // not that it was accepted. With no aggregates left, the last call of this test returns false.
    EXPECT_TRUE(m.Upload());
    // The call and the error stay for a later attempt; only the aggregate without an origin is
    // gone.
    EXPECT_EQ(m.Snapshot().size(), 2u);
    EXPECT_EQ(TelemetryStore::LoadAll().size(), 2u);
    env.Config().m_pAnalyticsModel = nullptr;
    EXPECT_TRUE(m.Upload());
    EXPECT_EQ(m.Snapshot().size(), 2u) << "no analytics model";

    env.Config().m_pAnalyticsModel = &model;
    model.accept = true;
    // The refused attempts were recorded too and would otherwise mix with the accepted events
    // checked below.
    model.reported.clear();
    EXPECT_TRUE(m.Upload());
    EXPECT_TRUE(m.Snapshot().empty());
    EXPECT_TRUE(TelemetryStore::LoadAll().empty());
    std::map<std::wstring, stringutils::StringMap> byMessage;
    for (const auto& e : model.Reported()) {
        EXPECT_EQ(e.GetEventType(), L"instru");
        byMessage[e.m_eventData.at(L"message")] = e.m_eventData;
    }
    // The call gives one event for its total and one for its successes, while the error, having no
    // success counter, gives one: three in all.
    ASSERT_EQ(byMessage.size(), 3u);
    EXPECT_EQ(byMessage[L"total.fc.Call"].at(L"callcount"), L"5");
    EXPECT_EQ(byMessage[L"success.total.fc.Call"].at(L"callcount"), L"3");
    EXPECT_EQ(byMessage[L"total.fc.Call"].at(L"avgtime"), L"20");
    EXPECT_EQ(byMessage[L"success.total.fc.Call"].at(L"averagerequestsize"), L"4");
    // The error never had a time sample, so the average is left out rather than sent as zero.
    EXPECT_EQ(byMessage[L"total.error.e"].count(L"avgtime"), 0u);
    EXPECT_EQ(byMessage.count(L"success.total.error.e"), 0u) << "no success counter, no second event";
    EXPECT_FALSE(m.Upload()) << "nothing left";
}

TEST_F(TelemetryTest, SdkWithoutDispatcherRefusesPacketsAndKeepsTheStore) {
    {
        // A separate model fills the store and is gone before the SDK starts, so what the SDK
        // holds afterwards can only have come from the store.
        AggregationModel seed;
        std::uint32_t total = 0;
        seed.AddRawEvent(MakeOrigin(), Raw(L"error", L"stored"), total);
        seed.Store();
    }
    // The SDK is reference counted: it is created on the heap, held with AddRef and given up with
    // Release, so it must not be touched after that last call.
    auto* sdk = new telemetrySdk(nullptr);
    sdk->AddRef();
    EXPECT_TRUE(sdk->Start());
    // Without a dispatcher no packets are taken, yet Start succeeds, and the stored aggregates can
    // still be loaded and uploaded.
    EXPECT_FALSE(sdk->PostEvent(SessionPacket{}));
    ASSERT_EQ(sdk->Aggregates().Snapshot().size(), 1u) << "loaded by Start";
    EXPECT_TRUE(sdk->Upload());
    EXPECT_EQ(model.Reported().size(), 1u);
    sdk->Stop();
    // The upload emptied the aggregates, and stopping must not write the old row back.
    EXPECT_TRUE(TelemetryStore::LoadAll().empty());
    sdk->Release();
}

TEST_F(TelemetryTest, SdkThreadHandlesPacketsInOrder) {
    FakeDispatcher dispatcher;
    auto* sdk = new telemetrySdk(&dispatcher);
    sdk->AddRef();
    ASSERT_TRUE(sdk->Start());
    ASSERT_TRUE(sdk->Start()) << "a second start changes nothing";
    // Serving begins on the SDK's thread some time after Start returns, so the test gives it up to
    // 100 * 10 ms = 1 second before posting.
    for (int i = 0; i < 100 && !sdk->IsServing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i) {
        SessionPacket p;
        p.origin = MakeOrigin();
        p.events.push_back(Raw(L"error", L"burst"));
        ASSERT_TRUE(sdk->PostEvent(p));
    }
    // PostEvent returning true does not mean the packet has been handled. This polls for up to 2
    // seconds; if the total never reaches 3, the checks after the loop fail.
    for (int i = 0; i < 200; ++i) {
        auto all = sdk->Aggregates().Snapshot();
        if (!all.empty() && all[0]->numericCounters.at(L"total") == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sdk->Aggregates().Snapshot().size(), 1u);
    EXPECT_EQ(sdk->Aggregates().Snapshot()[0]->numericCounters.at(L"total"), 3);
    EXPECT_EQ(model.Reported().size(), 3u) << "all three under the error threshold";
    sdk->Stop();
    EXPECT_FALSE(sdk->PostEvent(SessionPacket{}));
    // Stop leaves the one aggregate in the store, where the next Start would find it. Packets
    // posted after it are refused.
    EXPECT_EQ(TelemetryStore::LoadAll().size(), 1u);
    sdk->Release();
}

}  // namespace

// Each step of a store of the aggregates failing in turn: the call says so and the rows stored
// before stay whole; the next call stores them.
TEST(TelemetryStoreFailures, EveryFailedStepKeepsWhatTheStoreHeld) {
    AnalyticsEnv env;
    const std::vector<std::wstring> before = {L"{\"a\":1}", L"{\"b\":2}"};
    const std::vector<std::wstring> after = {L"{\"c\":3}", L"{\"d\":4}", L"{\"e\":5}"};
    ASSERT_TRUE(TelemetryStore::StoreAll(before, true));
    DbFaults::Count(L"report.db");
    // A run without a fault, used to count the database steps of one store, so that the loops
    // below can fail each of them without a fixed number in the test.
    ASSERT_TRUE(TelemetryStore::StoreAll(after, true));
    const std::uint64_t steps = DbFaults::Steps();
    DbFaults::Disarm();
    ASSERT_GE(steps, 5u) << "begin, delete, three inserts, commit";
    // Both sides are sorted before comparing, so the test does not depend on the order in which
    // rows are loaded.
    auto sorted = [](std::vector<std::wstring> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    for (const int code : {SQLITE_BUSY, SQLITE_IOERR_WRITE, SQLITE_FULL}) {
        for (std::uint64_t n = 1; n <= steps; ++n) {
            SCOPED_TRACE(std::to_string(code) + " at step " + std::to_string(n));
            // The retry at the end of the previous round left the new rows behind, so the old ones
            // are put back first; otherwise a refused write could not be told from a completed
            // one.
            ASSERT_TRUE(TelemetryStore::StoreAll(before, true));
            DbFaults::Fail(L"report.db", n, code);
            const bool stored = TelemetryStore::StoreAll(after, true);
            const bool failed = DbFaults::Failed() > 0;
            DbFaults::Disarm();
            const std::vector<std::wstring> held = sorted(TelemetryStore::LoadAll());
            // A step of the open's check may fail without refusing the write; whatever the call
            // answers, the table holds that, whole.
            EXPECT_TRUE(stored || failed);
            // All or nothing: the table holds either the two old rows or the three new ones, and a
            // mixture or an empty table fails here.
            EXPECT_EQ(held, stored ? sorted(after) : sorted(before));
            // The same write with the fault removed has to succeed, which shows that the failed
            // attempt left nothing behind, such as an open transaction, that blocks the next one.
            EXPECT_TRUE(TelemetryStore::StoreAll(after, true));
            EXPECT_EQ(sorted(TelemetryStore::LoadAll()), sorted(after));
        }
    }
}
