// The analytics event record: reading and writing its two JSON layouts, the getters and setters.
#include "base/EventRecord.h"


#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// An empty text is refused like a malformed one and does not count as an empty record. The other
// three are a bare word, an object cut off after its colon and an array that is never closed. Each
// text gets a fresh record, so no result depends on the text before it.
TEST(EventRecord, FromJsonRefusesEmptyAndMalformedText) {
    for (const wchar_t* text : {L"", L"not json", L"{\"event\":", L"[1,2"}) {
        EventRecord record(EventRecord::kFormatJson);
        EXPECT_FALSE(record.FromJson(text)) << text;
    }
}

TEST(EventRecord, FromJsonLowersEventKeysAndTheThreeIdentityValues) {
    EventRecord record(EventRecord::kFormatJson);
    ASSERT_TRUE(record.FromJson(LR"({"event":{"ApplicationId":"ABC","EventType":"Log","SourceId":"Src",
        "Message":"Keep Case","count":3,"event_data":{"MachineName":"PC-1","n":1}}})"));
    EXPECT_EQ(record.GetApplicationId(), L"abc");
    EXPECT_EQ(record.GetEventType(), L"log");
    EXPECT_EQ(record.GetSourceId(), L"src");
    std::wstring value;
    // The member was written as "Message" but is found as "message", so its key was lowered while
    // its value kept its case. Only the application id, event type and source id come back with
    // lowered values here.
    ASSERT_TRUE(record.GetValue(L"message", value));
    EXPECT_EQ(value, L"Keep Case");
    EXPECT_FALSE(record.GetValue(L"count", value)) << "only string members are read";
    EXPECT_EQ(record.m_eventData.count(L"MachineName"), 1u) << "event_data keys keep their case";
    EXPECT_EQ(record.m_eventData.at(L"MachineName"), L"PC-1");
    // The rule for strings holds one level down too: the number under "n" is dropped, while its
    // string neighbour is kept.
    EXPECT_EQ(record.m_eventData.count(L"n"), 0u);
}

// The format given to the constructor decides this. A raw record drops event_data when reading
// even though the text is well formed and the call succeeds.
TEST(EventRecord, RawFormatIgnoresEventDataBothWays) {
    EventRecord raw(EventRecord::kFormatRaw);
    ASSERT_TRUE(raw.FromJson(LR"({"event":{"applicationid":"a","event_data":{"k":"v"}}})"));
    EXPECT_TRUE(raw.m_eventData.empty());
    // Whatever the setter does with the pair, the raw format must keep it out of the written text.
    raw.SetEventDataValue(L"k", L"v");
    std::wstring text;
    ASSERT_TRUE(raw.ToJson(text));
    EXPECT_EQ(text.find(L"event_data"), std::wstring::npos) << text;
}

TEST(EventRecord, ToJsonWritesTheNestedLayoutWithIndentation) {
    EventRecord record(EventRecord::kFormatJson);
    record.SetValue(L"ApplicationId", L"App");
    record.SetValue(L"eventtype", L"log");
    record.SetEventDataValue(L"Message", L"hi");
    std::wstring text;
    ASSERT_TRUE(record.ToJson(text));
    // The exact text pins several rules at once: four spaces for each level, event keys lowered,
    // values written in the case they were given, event_data after the other members, and
    // event_data keys left as they are.
    EXPECT_EQ(text, L"{\n    \"event\": {\n        \"applicationid\": \"App\",\n        \"eventtype\": \"log\",\n"
                    L"        \"event_data\": {\n            \"Message\": \"hi\"\n        }\n    }\n}");

    EventRecord back(EventRecord::kFormatJson);
    ASSERT_TRUE(back.FromJson(text));
    // The round trip is not exact for identity values: "App" was written and "app" comes back. The
    // event_data map does survive unchanged.
    EXPECT_EQ(back.GetApplicationId(), L"app");
    EXPECT_EQ(back.m_eventData, record.m_eventData);
}

TEST(EventRecord, FlatLayoutReadsAndWritesAtTheRoot) {
    EventRecord record(EventRecord::kFormatJson);
    // The layout is a field of the record and has to be set before reading. With 1, members come
    // from the root, so an "event" object there is just another member that is not a string, and
    // its "x" is not picked up.
    record.m_rootLayout = 1;
    ASSERT_TRUE(record.FromJson(LR"({"EventType":"Tracking","event_data":{"k":"v"},"event":{"x":"y"}})"));
    EXPECT_EQ(record.GetEventType(), L"tracking");
    EXPECT_EQ(record.m_eventData.at(L"k"), L"v");
    EXPECT_EQ(record.m_event.count(L"x"), 0u);
    std::wstring text;
    ASSERT_TRUE(record.ToJson(text));
    EventRecord back(EventRecord::kFormatJson);
    // The text has no "event" object for the nested layout to read, so the reader needs the same
    // setting as the writer.
    back.m_rootLayout = 1;
    ASSERT_TRUE(back.FromJson(text));
    EXPECT_EQ(back.m_event, record.m_event);
    EXPECT_EQ(back.m_eventData, record.m_eventData);
    EXPECT_EQ(text.find(L"\"event\""), std::wstring::npos) << text;
}

// A false result does not mean an untouched record. If the JSON part is malformed, m_data keeps
// its old text, but if only the raw part is empty, the JSON members have already been taken over.
// An empty "event" object is enough for the JSON part to succeed.
TEST(EventRecord, FromJsonAndRawNeedsBothParts) {
    EventRecord bad(EventRecord::kFormatRaw);
    bad.m_data = L"before";
    EXPECT_FALSE(bad.FromJsonAndRaw(L"{", L"raw"));
    EXPECT_EQ(bad.m_data, L"before");

    EventRecord noRaw(EventRecord::kFormatRaw);
    EXPECT_FALSE(noRaw.FromJsonAndRaw(LR"({"event":{"applicationid":"A"}})", L""));
    EXPECT_EQ(noRaw.GetApplicationId(), L"a") << "the JSON part was still read";

    EventRecord good(EventRecord::kFormatRaw);
    EXPECT_TRUE(good.FromJsonAndRaw(LR"({"event":{}})", L"a|b|c"));
    EXPECT_EQ(good.m_data, L"a|b|c");
}

// The event's own member wins over the one in event_data: "coreapi" is returned until "component"
// is set on the event, then "scheduler". The result is lowered in both cases. A raw record gives
// an empty string instead of falling back to event_data.
TEST(EventRecord, GetComponentLooksInEventDataOnlyForJsonEvents) {
    EventRecord json(EventRecord::kFormatJson);
    json.SetEventDataValue(L"component", L"CoreAPI");
    EXPECT_EQ(json.GetComponent(), L"coreapi");
    json.SetValue(L"component", L"Scheduler");
    EXPECT_EQ(json.GetComponent(), L"scheduler");

    EventRecord raw(EventRecord::kFormatRaw);
    raw.SetEventDataValue(L"component", L"CoreAPI");
    EXPECT_EQ(raw.GetComponent(), L"");
}

// The optional third argument keeps a value that is already there, so "second" is ignored, while
// the plain call at the end replaces "first" with "third". Only the key must not be empty: an
// empty value is stored like any other.
TEST(EventRecord, SettersHonourOnlyIfAbsentAndIgnoreEmptyKeys) {
    EventRecord record;
    record.SetValue(L"k", L"first");
    record.SetValue(L"k", L"second", true);
    record.SetValue(L"", L"x");
    record.SetValue(L"empty", L"");
    record.SetEventDataValue(L"d", L"1");
    record.SetEventDataValue(L"d", L"2", true);
    record.SetEventDataValue(L"", L"x");
    EXPECT_EQ(record.m_event, (stringutils::StringMap{{L"empty", L""}, {L"k", L"first"}}));
    EXPECT_EQ(record.m_eventData, (stringutils::StringMap{{L"d", L"1"}}));
    record.SetValue(L"k", L"third");
    EXPECT_EQ(record.m_event.at(L"k"), L"third");
}

// Every field checked below is set first, so a copy that skips one shows up as a difference. A
// field added to the record needs a line in both halves of this test.
TEST(EventRecord, CopiesEveryField) {
    EventRecord record(EventRecord::kFormatJson, 7);
    record.SetValue(L"a", L"1");
    record.SetEventDataValue(L"b", L"2");
    record.m_data = L"d";
    record.m_rowId = L"12";
    record.m_appliedPipes = {3, 5};
    record.m_rootLayout = 1;
    record.m_texts = {L"t"};
    const EventRecord copy(record);
    EXPECT_EQ(copy.m_format, 1);
    EXPECT_EQ(copy.m_marker, 7);
    EXPECT_EQ(copy.m_event, record.m_event);
    EXPECT_EQ(copy.m_eventData, record.m_eventData);
    EXPECT_EQ(copy.m_data, L"d");
    EXPECT_EQ(copy.m_rowId, L"12");
    EXPECT_EQ(copy.m_appliedPipes, record.m_appliedPipes);
    EXPECT_EQ(copy.m_rootLayout, 1);
    EXPECT_EQ(copy.m_texts, record.m_texts);
}
