// The JSON and raw batch builders: cutting by the batch size, the body forms, the request headers
// and what a missing device id does.
#include "analytics/JsonBatch.h"
#include "analytics/RawBatch.h"
#include "analytics/SizeRestrictionPipes.h"
#include "base/JsonUtils.h"

#include "service/src/analytics/AnalyticsTestSupport.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using namespace Torvan::TVQEL::Analytics;
using namespace analyticstest;

namespace {

// Turns event records into upload batches with the JSON and raw builders and checks where they are
// cut, what the bodies look like and which headers go with them. Events are made with the support
// helpers, given row ids and passed to Convert, which fills the batch list and returns whether it
// succeeded. The row ids in each batch then show which events ended up together. This helper pads
// an event to an exact size for the cutting test.
EventRecord SizedJson(std::uint32_t size, const std::wstring& rowId) {
    EventRecord e = JsonEvent(kAppA, L"log", {});
    // The extra 1 pays for the one-character key "m". The requested size must be larger than the
    // bare event, or the unsigned subtraction wraps around to a huge length.
    e.SetEventDataValue(L"m", std::wstring(size - EventSize(e) - 1, L'x'));
    e.m_rowId = rowId;
    return e;
}

class AnalyticsBatchTest : public ::testing::Test {
protected:
    AnalyticsEnv env;
};

TEST_F(AnalyticsBatchTest, CuttingKeepsBatchesWithinTheLimit) {
    struct Case {
        const char* name;
        std::int32_t limit;
        std::vector<std::uint32_t> sizes;
        // With a limit of 1000, 600 and 300 make 900 and share a batch, while another 200 would
        // reach 1100 and opens the next. An event larger than the limit is not dropped or split:
        // it gets its own batch, and its neighbours do not join across it, so the order is kept.
        std::vector<std::vector<std::wstring>> batches;
    } cases[] = {
        {"600 300 | 200", 1000, {600, 300, 200}, {{L"1", L"2"}, {L"3"}}},
        {"one oversize event travels alone", 1048576, {2000000}, {{L"1"}}},
        {"oversize in the middle", 1000, {100, 2000, 100}, {{L"1"}, {L"2"}, {L"3"}}},
    };
    for (auto& c : cases) {
        EventCategorySettings s = EnabledSettings();
        s.maxBatchSize = c.limit;
        std::vector<EventRecord> events;
        // Row ids count from 1 in input order, which is what the expected batches list.
        for (std::size_t i = 0; i < c.sizes.size(); ++i) events.push_back(SizedJson(c.sizes[i], std::to_wstring(i + 1)));
        std::vector<UploadBatch> batches;
        ASSERT_TRUE(JsonBatch(s, L"NULL", kAppA, L"log").Convert(events, batches)) << c.name;
        ASSERT_EQ(batches.size(), c.batches.size()) << c.name;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i].rowIds, c.batches[i]) << c.name;
            EXPECT_EQ(batches[i].headers.at(L"event-count"), std::to_wstring(c.batches[i].size()));
        }
    }
}

TEST_F(AnalyticsBatchTest, JsonBodyHeaderAndEventList) {
    EventCategorySettings s = EnabledSettings();
    // "SourceId" finds the event's "sourceid" regardless of case, and the header goes out in lower
    // case. The event has no "other", so no header appears for it.
    s.meteringNodes = {L"other", L"SourceId"};
    EventRecord e = JsonEvent(kAppA, L"log", {{L"message", L"hi"}});
    e.SetValue(L"sourceid", L"src");
    e.m_rowId = L"7";
    std::vector<UploadBatch> batches;
    ASSERT_TRUE(JsonBatch(s, L"src", kAppA, L"log").Convert({e}, batches));
    ASSERT_EQ(batches.size(), 1u);
    const UploadBatch& b = batches[0];
    EXPECT_EQ(b.contentType, L"application/json");
    EXPECT_EQ(b.headers, (std::map<std::wstring, std::wstring>{{L"QEL-EventType", L"log"},
                                                                {L"event-count", L"1"},
                                                                {L"qel-eventformat", L"json"},
                                                                {L"sourceid", L"src"}}));
    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, b.body));
    const auto& header = doc[L"header"];
    std::vector<std::wstring> keys;
    for (auto m = header.MemberBegin(); m != header.MemberEnd(); ++m) keys.emplace_back(m->name.GetString());
    // The list is exact and in order, so adding, removing or moving a header member in the builder
    // breaks this comparison.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"affid", L"app_id", L"clientid", L"collection_log_size", L"culture",
                                               L"device_os", L"device_type", L"event_log_size", L"hw_id", L"policy_id",
                                               L"qel_evtupl_time", L"sw_id", L"timestamp"}));
    EXPECT_STREQ(header[L"clientid"].GetString(), L"device-0001");
    EXPECT_STREQ(header[L"policy_id"].GetString(), L"P-TEST");
    const auto& item = doc[L"event_list"][0];
    EXPECT_STREQ(item[L"applicationid"].GetString(), kAppA.c_str());
    EXPECT_STREQ(item[L"event_data"][L"message"].GetString(), L"hi");
    EXPECT_NE(b.body.find(L"\n    \"header\""), std::wstring::npos) << "four-blank indentation";
}

TEST_F(AnalyticsBatchTest, RawBodyLinesAndDescriptionHeaders) {
    EventCategorySettings s = EnabledSettings();
    // The literals are split because a hex escape takes in all hex digits that follow; unsplit,
    // the b would become part of the character code.
    EventRecord first = RawEventRecord(kAppA, L"log", L"a\x0001" L"b\x0001");
    // Without this field the first event cannot supply the header, so the builder has to look
    // further, to the second event.
    first.m_event.erase(L"fieldnames");
    first.m_rowId = L"1";
    EventRecord second = RawEventRecord(kAppA, L"log", L"c\x0001" L"d\x0001");
    second.SetValue(L"fieldnames", L"x,y,");
    second.m_rowId = L"2";
    EventRecord third = RawEventRecord(kAppA, L"log", L"e\x0001");
    third.SetValue(L"fieldnames", L"other,");
    third.m_rowId = L"3";
    std::vector<UploadBatch> batches;
    ASSERT_TRUE(RawBatch(s, L"NULL", kAppA, L"log").Convert({first, second, third}, batches));
    ASSERT_EQ(batches.size(), 1u);
    // Each event becomes one line, and the last one ends with a line feed too. The 0x01 separators
    // inside the events are kept.
    EXPECT_EQ(batches[0].body, L"a\x0001" L"b\x0001\nc\x0001" L"d\x0001\ne\x0001\n");
    EXPECT_EQ(batches[0].headers.at(L"fieldnames"), L"x,y,") << "the first event that carries one decides";
    EXPECT_EQ(batches[0].headers.at(L"policy_id"), L"P-TEST");
    EXPECT_EQ(batches[0].headers.at(L"qel-eventformat"), L"raw");
    EXPECT_EQ(batches[0].headers.at(L"event-count"), L"3");
    EXPECT_EQ(batches[0].contentType, L"application/text");
}

TEST_F(AnalyticsBatchTest, NoDeviceIdNoBatch) {
    // Both builders need the device id. Without it Convert returns false and adds no batch, even
    // though the events themselves are usable.
    env.locator.SetDeviceId(L"");
    std::vector<UploadBatch> batches;
    EXPECT_FALSE(JsonBatch(EnabledSettings(), L"NULL", kAppA, L"log").Convert({JsonEvent(kAppA, L"log")}, batches));
    EXPECT_FALSE(RawBatch(EnabledSettings(), L"NULL", kAppA, L"log")
                     .Convert({RawEventRecord(kAppA, L"log", L"a\x0001")}, batches));
    EXPECT_TRUE(batches.empty());
}

}  // namespace
