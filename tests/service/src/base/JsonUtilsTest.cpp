// JSON helpers: key paths, the typed member readers' type rules, whole-text parsing and writing,
// a map written as the pair writer writes it, and malformed or hostile input.
#include "base/JsonUtils.h"

#include <gtest/gtest.h>

using namespace jsonutils;

namespace {

// Owns one parsed document for the length of a test. Values added to it take their memory from its
// own allocator, so a value made with one Doc's a() must not be put into another. A text that does
// not parse is reported, but the test carries on, because the fatal assertions cannot be used in a
// constructor.
struct Doc {
    Document doc = NewDocument();
    explicit Doc(const std::wstring& text) { EXPECT_TRUE(Parse(doc, text)) << text.c_str(); }
    Allocator& a() { return doc.GetAllocator(); }
    std::wstring Compact() { return WriteCompact(doc); }
};

}  // namespace

TEST(JsonKeyPath, CreatesNestedObjectsAndReplacesMembers) {
    Doc d(L"{}");
    Value v(7);
    SetValue(d.doc, d.a(), L"a/b/c", v, true);
    EXPECT_EQ(d.Compact(), L"{\"a\":{\"b\":{\"c\":7}}}");

    // A second write below "a/b" must reuse the objects already there: "c" survives when "d" is
    // added, and replacing 7 with 8 leaves "c" in front of "d".
    Value w(L"x", d.a());
    SetValue(d.doc, d.a(), L"a/b/d", w, true);
    Value r(8);
    SetValue(d.doc, d.a(), L"a/b/c", r, true);
    EXPECT_EQ(d.Compact(), L"{\"a\":{\"b\":{\"c\":8,\"d\":\"x\"}}}");

    Doc e(L"{\"x\":1,\"y\":2}");
    Value z(L"new", e.a());
    SetMember(e.doc, e.a(), L"x", z);  // keeps the member's place
    EXPECT_EQ(e.Compact(), L"{\"x\":\"new\",\"y\":2}");

    // Two writes that must do nothing: an empty path names no member, and a path that leads
    // through the number under "y" must not turn that number into an object.
    Value ignored(1);
    SetValue(e.doc, e.a(), L"", ignored, true);
    Value through(1);
    SetValue(e.doc, e.a(), L"y/z", through, true);  // "y" is not an object: unchanged
    EXPECT_EQ(e.Compact(), L"{\"x\":\"new\",\"y\":2}");
}

TEST(JsonKeyPath, ReadingNeedsEverySegment) {
    Doc d(L"{\"a\":{\"b\":{\"k\":\" v \",\"n\":1}},\"s\":\"t\"}");
    stringutils::StringMap map;
    // Only string members reach the map, and they arrive trimmed: " v " becomes "v" and the number
    // under "n" is left out.
    GetObjectAsMap(d.doc, d.a(), L"a/b", map, false);
    EXPECT_EQ(map, (stringutils::StringMap{{L"k", L"v"}}));
    // The next two calls are expected to add nothing, so the pair from the first call has to go
    // before the map can be checked for emptiness. One path has a missing last segment, the other
    // ends at a string instead of an object.
    map.clear();
    GetObjectAsMap(d.doc, d.a(), L"a/missing", map, false);
    GetObjectAsMap(d.doc, d.a(), L"s", map, false);
    EXPECT_TRUE(map.empty());
}

TEST(JsonReaders, StringRecordsSeenKeysWhateverTheType) {
    Doc d(L"{\"s\":\"  hi \",\"n\":5}");
    std::wstring out = L"keep";
    KeyList seen;
    // The key list records presence, not success: "n" holds a number, so the output stays "keep",
    // yet the key is listed. An absent key is not listed and also leaves the output alone.
    JsonReadString(d.doc, d.a(), L"n", out, true, &seen);
    EXPECT_EQ(out, L"keep");
    JsonReadString(d.doc, d.a(), L"s", out, true, &seen);
    EXPECT_EQ(out, L"hi");
    JsonReadString(d.doc, d.a(), L"absent", out, true, &seen);
    EXPECT_EQ(seen, (KeyList{L"n", L"s"}));
}

TEST(JsonReaders, IntTypeRules) {
    Doc d(L"{\"n\":12,\"t\":\"12\",\"neg\":\"-5\",\"negn\":-5,\"frac\":\"1.5\",\"big\":3000000000,"
          L"\"bigt\":\"99999999999\",\"d\":2.0,\"b\":true}");
    struct Case { const wchar_t* key; int expected; };
    // The output starts at -1, so -1 as the expected result means the reader left it untouched.
    // Numbers must be integers that fit an int: 3000000000 is above 2147483647 and 2.0 is not an
    // integer. Texts must consist of digits only, so the number -5 is read while the text "-5" is
    // refused, and "99999999999" is refused for its size.
    for (const Case& c : {Case{L"n", 12}, Case{L"t", 12}, Case{L"neg", -1}, Case{L"negn", -5}, Case{L"frac", -1},
                          Case{L"big", -1}, Case{L"bigt", -1}, Case{L"d", -1}, Case{L"b", -1}, Case{L"x", -1}}) {
        int out = -1;
        JsonReadInt(d.doc, d.a(), c.key, out);
        EXPECT_EQ(out, c.expected) << c.key;
    }
}

TEST(JsonReaders, BoolTypeRules) {
    Doc d(L"{\"t\":true,\"f\":false,\"F\":\"False\",\"f0\":\"0\",\"fs\":\"false\",\"e\":\"\",\"n\":0}");
    struct Case { const wchar_t* key; bool start; bool expected; };
    // Where a read should take effect, the output starts at the opposite value, so a reader that
    // did nothing would fail. Among texts, "0" and "false" in exactly that case give false.
    // "False" and even the empty text give true. The number 0 is ignored and leaves true standing,
    // as an absent key leaves false.
    for (const Case& c : {Case{L"t", false, true}, Case{L"f", true, false}, Case{L"F", false, true},
                          Case{L"f0", true, false}, Case{L"fs", true, false}, Case{L"e", false, true},
                          Case{L"n", true, true}, Case{L"absent", false, false}}) {
        bool out = c.start;
        JsonReadBool(d.doc, d.a(), c.key, out);
        EXPECT_EQ(out, c.expected) << c.key;
    }
}

TEST(JsonWriters, SkipEmptyFilterAndTextForms) {
    Doc d(L"{}");
    // The fifth argument means different things: for strings it skips empty values, for numbers
    // and booleans it asks for the text form, so 42 becomes "42" and false becomes "0". The check
    // for emptiness comes before trimming, so three spaces are not skipped and end up as "". With
    // a filter, only listed keys are written: "i" is, "f" is not.
    JsonWriteString(d.doc, d.a(), L"e", L"", true);
    JsonWriteString(d.doc, d.a(), L"s", L"   ", true);
    const KeyList filter = {L"i"};
    JsonWriteString(d.doc, d.a(), L"f", L"x", false, true, &filter);
    JsonWriteInt(d.doc, d.a(), L"i", -3, false, true, &filter);
    JsonWriteInt(d.doc, d.a(), L"it", 42, true);
    JsonWriteBool(d.doc, d.a(), L"b", true);
    JsonWriteBool(d.doc, d.a(), L"bt", false, true);
    EXPECT_EQ(d.Compact(), L"{\"s\":\"\",\"i\":-3,\"it\":\"42\",\"b\":true,\"bt\":\"0\"}");
    EXPECT_TRUE(IsNumeric(L"0123"));
    EXPECT_FALSE(IsNumeric(L""));
    EXPECT_FALSE(IsNumeric(L"1a"));
    // Text that is not a number gives 0, the same as a real zero, so a caller that must tell them
    // apart has to ask IsNumeric first.
    EXPECT_EQ(WStringToInt(L"x"), 0);
    EXPECT_EQ(ToWStringToken(-17), L"-17");
}

// The map writer copies a text already in its final form straight into the document; what it
// writes stays what the pair writer writes for the same pairs: keys lowered when asked, keys and
// values trimmed, a key equal to an earlier one after that taking its place, an empty key
// skipped, an existing member at the path replaced.
TEST(JsonWriters, MapFlattensAsItsPairs) {
    // Each map aims at one rule: no pairs at all, keys that collide only once lowered, keys that
    // collide only once trimmed, keys that trim to nothing, spaces and letters outside ASCII, and
    // a key named like a member already in the document. The last one has a long key and a long
    // value.
    const std::vector<stringutils::StringMap> maps = {
        {},
        {{L"a", L"1"}, {L"b", L"two"}},
        {{L"Key", L"v"}, {L"key", L"w"}, {L"KEY", L"x"}},
        {{L" a", L"1"}, {L"a ", L"2"}, {L"\tb\r\n", L" spaced value "}},
        {{L"", L"gone"}, {L"  ", L"gone too"}, {L"c", L"\u00a0kept\u3000"}},
        {{L"\u00c9t\u00c9", L"1"}, {L"\u00e9t\u00e9", L"2"}, {L"Stra\u00dfe", L"3"}},
        {{L"event_data", L"text"}, {L"x", L"y"}},
        {{L"long key of more than seven characters", std::wstring(300, L'v')}},
    };
    // The paths are the root, an existing object and a member that holds the text "old" instead of
    // an object. With both flags and the eight maps this makes 3 x 2 x 2 x 8 = 96 comparisons.
    for (const std::wstring& path : {std::wstring(), std::wstring(L"event"), std::wstring(L"event/event_data")}) {
        for (bool lowerKeys : {false, true}) {
            for (bool requireNonEmpty : {false, true}) {
                for (const auto& map : maps) {
                    Doc flat(L"{\"event\":{\"event_data\":\"old\",\"k\":\"v\"},\"z\":1}");
                    FlattenToStrings(flat.doc, flat.a(), path, map, requireNonEmpty, lowerKeys);
                    stringutils::PairList pairs;
                    // The pair writer has no option for lowering keys, so that is done here.
                    // Trimming is left to it, since that is part of what is compared.
                    for (const auto& [k, v] : map) pairs.emplace_back(lowerKeys ? ToLower(k) : k, v);
                    Doc paired(L"{\"event\":{\"event_data\":\"old\",\"k\":\"v\"},\"z\":1}");
                    AddStringMembersAt(paired.doc, paired.a(), path, pairs, requireNonEmpty);
                    // Comparing the written text also compares the order of members, which a
                    // comparison of contents alone would miss.
                    EXPECT_EQ(flat.Compact(), paired.Compact()) << path.c_str() << " lower:" << lowerKeys;
                }
            }
        }
    }
}

TEST(JsonText, ParseToMapAndPairs) {
    stringutils::StringMap map;
    // A repeated key takes the later string, so "a" ends as "x". The value " 2" is trimmed and the
    // number is skipped.
    EXPECT_TRUE(ParseToMap(L"{\"b\":\" 2\",\"a\":\"1\",\"n\":3,\"a\":\"x\"}", map));
    EXPECT_EQ(map, (stringutils::StringMap{{L"a", L"x"}, {L"b", L"2"}}));
    stringutils::StringMap untouched{{L"k", L"v"}};
    // True means that the text is valid JSON, not that something was read: an array succeeds and
    // leaves the map as it was.
    EXPECT_TRUE(ParseToMap(L"[1,2]", untouched));
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_FALSE(ParseToMap(L"{\"a\":", untouched));
    EXPECT_FALSE(ParseToMap(L"{\"a\":1,}", untouched));  // no trailing commas
    EXPECT_FALSE(ParseToMap(L"{} // c", untouched));
    stringutils::PairList pairs;
    // The pairs come back ordered by key, not in the order of the text.
    EXPECT_TRUE(ParseObjectToPairs(L"{\"z\":\"1\",\"y\":\"2\"}", pairs));
    EXPECT_EQ(pairs, (stringutils::PairList{{L"y", L"2"}, {L"z", L"1"}}));
    std::vector<std::wstring> strings;
    // Empty strings are dropped from an array along with anything that is not a string.
    EXPECT_TRUE(ParseStringArray(L"[\"a\",\"\",3,\"b\"]", strings));
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(JsonText, WritingFromMapsAndLists) {
    std::wstring out;
    // Writing from pairs also sorts by key and lets the later duplicate win, so "b" becomes "3",
    // and " 1 " is trimmed to "1".
    ASSERT_TRUE(PairsToJson({{L"b", L"2"}, {L"a", L" 1 "}, {L"b", L"3"}}, out));
    EXPECT_EQ(out, L"{\n    \"a\": \"1\",\n    \"b\": \"3\"\n}");
    ASSERT_TRUE(StringsToJsonArray({L"x", L"y\"z"}, out));
    EXPECT_EQ(out, L"[\n    \"x\",\n    \"y\\\"z\"\n]");
    ASSERT_TRUE(MapToJson({}, out));
    EXPECT_EQ(out, L"{}");
}

TEST(JsonText, FillValuesMatchesKeysWithoutCase) {
    stringutils::StringMap map{{L"name", L"old"}, {L"other", L"keep"}};
    // Here the first usable member wins, unlike in ParseToMap. "NAME" matches but holds a number
    // and is passed over, "Name" supplies "new", and "later" comes too late. Text that does not
    // parse leaves the map alone.
    FillValues(L"{\"NAME\":1,\"Name\":\"new\",\"name\":\"later\"}", map);
    EXPECT_EQ(map[L"name"], L"new");
    EXPECT_EQ(map[L"other"], L"keep");
    FillValues(L"not json", map);
    EXPECT_EQ(map[L"name"], L"new");
}

TEST(JsonText, LowercaseListedKeysAndRemoveMembers) {
    // The descent goes only through members that matched. "Inner" below "Policy" is lowered, but
    // the one below "Other" is never reached because "Other" is not listed. "Deep" and "Skip" keep
    // their case for the same reason.
    std::wstring text = L"{\"Policy\":{\"Inner\":{\"Deep\":1},\"Skip\":2},\"Other\":{\"Inner\":3}}";
    ASSERT_TRUE(LowercaseKeysInText({L"policy", L"inner"}, text));
    EXPECT_EQ(text, L"{\"policy\":{\"inner\":{\"Deep\":1},\"Skip\":2},\"Other\":{\"Inner\":3}}");
    std::wstring bad = L"{";
    EXPECT_FALSE(LowercaseKeysInText({L"a"}, bad));
    EXPECT_EQ(bad, L"{");

    // Names match without case, but one listed name removes one member: "A" is first and goes,
    // while the later "a" stays. A text whose root is an array is left unchanged.
    std::wstring members = L"{\"A\":1,\"b\":2,\"a\":3}";
    RemoveMembers(members, {L"a"});
    EXPECT_EQ(members, L"{\"b\":2,\"a\":3}");
    std::wstring array = L"[1]";
    RemoveMembers(array, {L"a"});
    EXPECT_EQ(array, L"[1]");

    Doc d(L"{\"A\":{\"B\":1},\"c\":2}");
    LowercaseKeys(d.doc, d.a());
    EXPECT_EQ(d.Compact(), L"{\"a\":{\"b\":1},\"c\":2}");
}

TEST(JsonText, HostileNestingIsAnOrdinaryParseFailure) {
    // Parsing by recursion without a depth limit could exhaust the stack here and end the whole
    // process instead of returning false.
    std::wstring deep(500000, L'[');
    stringutils::StringMap map;
    EXPECT_FALSE(ParseToMap(deep, map));
    // This text is balanced and would be valid JSON, so only a limit on depth can refuse it. The
    // limit must lie somewhere between the 100 levels accepted below and these 100000.
    std::wstring balanced = std::wstring(100000, L'[') + std::wstring(100000, L']');
    std::vector<std::wstring> out;
    EXPECT_FALSE(ParseStringArray(balanced, out));
    // Nesting the service really meets still parses.
    std::wstring fine = std::wstring(100, L'[') + std::wstring(100, L']');
    EXPECT_TRUE(ParseStringArray(fine, out));
}

TEST(JsonText, StringsStopAtTheirFirstNul) {
    stringutils::StringMap map;
    // The escape puts a NUL inside the parsed string, and what follows it is lost: "ab" is kept,
    // "cd" is not.
    ASSERT_TRUE(ParseToMap(L"{\"k\":\"ab\\u0000cd\"}", map));
    EXPECT_EQ(map[L"k"], L"ab");
}

namespace {
// One Bind serves both directions, so a field needs a line with the same key in each branch. The
// readers leave a field alone when its member is absent, which makes the initialisers the
// defaults, and the order of the write calls is the order of the saved members.
struct Sample {
    std::wstring name = L"default";
    int count = 1;
    bool on = false;
    void Bind(Value& o, Allocator& a, Direction dir) {
        if (dir == Direction::Load) {
            JsonReadString(o, a, L"name", name);
            JsonReadInt(o, a, L"count", count);
            JsonReadBool(o, a, L"on", on);
        } else {
            JsonWriteString(o, a, L"name", name);
            JsonWriteInt(o, a, L"count", count);
            JsonWriteBool(o, a, L"on", on);
        }
    }
};
}  // namespace

TEST(JsonRecord, LoadKeepsDefaultsAndSaveFollowsBindingOrder) {
    Sample s;
    // The count arrives as the text "5" and is saved below as the number 5. An unknown member is
    // no error.
    EXPECT_TRUE(LoadRecord(s, L"{\"count\":\"5\",\"extra\":1}"));
    EXPECT_EQ(s.name, L"default");
    EXPECT_EQ(s.count, 5);
    // The text breaks off before any value, and the record keeps the 5 from the load before.
    EXPECT_FALSE(LoadRecord(s, L"{\"count\":"));
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(SaveRecord(s), L"{\n    \"name\": \"default\",\n    \"count\": 5,\n    \"on\": false\n}");
}
