// The JSON smart lookup: loading, case-insensitive dotted paths, each getter's type rule, the text
// forms of values and arrays, and the logs of its refusals.
#include "jsonlookup/TvJsonLookup.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace Torvan::TVQEL;
using qeltest::LogCapture;

namespace {

// One document serves the fixture's tests, with a member for each rule: a whole number, the same
// value written as a fraction, an exponent, a number beyond 32 bits, and arrays with and without
// an inner array. The fixture loads it once per test, and the getters then find values by dotted
// path and either convert them or refuse and log. The last test loads its own texts, because it
// needs a lookup that holds no data yet.
constexpr const wchar_t kDocument[] =
    LR"({"Policy": {"Interval": 30, "Ratio": 30.0, "Big": 1e6, "Name": "Daily", "On": true,)"
    LR"( "Nested": {"DeepKey": "x"}, "List": [1, "a\"b", {"K": true}, null], "Bad": [[1], 2], "Wide": 4294967296}})";

// Holds the one reference a factory would add.
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_lookup = new TvJsonLookup();
        // A new lookup starts with no references, so this first one must be added before the
        // Release in TearDown can balance it.
        m_lookup->AddRef();
        ASSERT_TRUE(m_lookup->SetData(kDocument));
    }
    void TearDown() override { m_lookup->Release(); }

    TvJsonLookup* m_lookup = nullptr;
};

TEST_F(LookupTest, PathsIgnoreCaseAndWalkNestedObjects) {
    std::int32_t number = 0;
    EXPECT_TRUE(m_lookup->GetNumeric(L"policy.interval", number));
    EXPECT_EQ(number, 30);
    // Reset so that the second read has to deliver the 30 itself.
    number = 0;
    EXPECT_TRUE(m_lookup->GetNumeric(L"POLICY.Interval", number));
    EXPECT_EQ(number, 30);

    std::wstring text;
    EXPECT_TRUE(m_lookup->GetString(L"Policy.Nested.DEEPKEY", text));
    EXPECT_EQ(text, L"x");
    EXPECT_TRUE(m_lookup->GetValueAsString(L"Policy.Interval", text));
    EXPECT_EQ(text, L"30");

    // No array index syntax, and empty segments match no member.
    for (const wchar_t* path : {L"policy.list.0", L"policy..interval", L"policy.interval.", L"nothing"}) {
        // A refused GetString leaves the caller's text as it was. The trailing dot in one of the
        // paths makes an empty last segment, which matches nothing.
        text = L"kept";
        EXPECT_FALSE(m_lookup->GetString(path, text)) << path;
        EXPECT_EQ(text, L"kept") << path;
    }
}

TEST_F(LookupTest, EachGetterInsistsOnItsType) {
    LogCapture log;
    std::int32_t number = 7;
    double real = 7;
    bool flag = false;
    std::wstring text = L"kept";

    // How the number is written decides its type: 30.0 is a double and is refused here, although
    // its value is whole.
    EXPECT_FALSE(m_lookup->GetNumeric(L"policy.ratio", number));
    EXPECT_TRUE(log.Contains("value of the key policy.ratio is not valid")) << log.Text();
    // 4294967296 is 2 to the power of 32, too large for the 32-bit output.
    EXPECT_FALSE(m_lookup->GetNumeric(L"policy.wide", number));
    EXPECT_FALSE(m_lookup->GetNumeric(L"policy.name", number));
    EXPECT_TRUE(log.Contains("The value of key policy.name is not numeric")) << log.Text();
    EXPECT_EQ(number, 7);

    // The rule holds the other way round too: the whole number 30 is not widened to a double.
    EXPECT_FALSE(m_lookup->GetDouble(L"policy.interval", real));
    EXPECT_TRUE(log.Contains("The value of key policy.interval is not of type double")) << log.Text();
    EXPECT_EQ(real, 7);
    EXPECT_TRUE(m_lookup->GetDouble(L"policy.ratio", real));
    EXPECT_EQ(real, 30.0);
    // The exponent alone makes 1e6 a double, without a decimal point.
    EXPECT_TRUE(m_lookup->GetDouble(L"policy.big", real));
    EXPECT_EQ(real, 1e6);

    EXPECT_FALSE(m_lookup->GetBoolean(L"policy.interval", flag));
    EXPECT_TRUE(m_lookup->GetBoolean(L"policy.on", flag));
    EXPECT_TRUE(flag);

    EXPECT_FALSE(m_lookup->GetString(L"policy.interval", text));
    EXPECT_TRUE(log.Contains("The value of key policy.interval is not a string")) << log.Text();
    EXPECT_EQ(text, L"kept");
    EXPECT_FALSE(m_lookup->GetObjectAsString(L"policy.name", text));
    EXPECT_TRUE(log.Contains("The value of key policy.name is not an object")) << log.Text();
}

TEST_F(LookupTest, TextFormsOfValues) {
    struct Case {
        const wchar_t* path;
        const wchar_t* text;
    };
    // Doubles are shortened to six significant digits, so 30.0 loses its fraction and 1e6 becomes
    // 1e+06. The whole number 4294967296 keeps all its digits, although GetNumeric refuses it. An
    // array that holds another array becomes an empty one, and the call still succeeds.
    const Case cases[] = {
        {L"policy.interval", L"30"},
        {L"policy.ratio", L"30"},
        {L"policy.big", L"1e+06"},
        {L"policy.name", L"Daily"},
        {L"policy.on", L"true"},
        {L"policy.nested", LR"({"deepkey":"x"})"},
        // Objects inside arrays keep their names' case; strings are JSON string literals.
        {L"policy.list", LR"([1,"a\"b",{"K":true},null])"},
        {L"policy.bad", L"[]"},
        {L"policy.wide", L"4294967296"},
    };
    for (const Case& c : cases) {
        std::wstring text = L"old";
        EXPECT_TRUE(m_lookup->GetValueAsString(c.path, text)) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
    std::wstring text = L"old";
    EXPECT_FALSE(m_lookup->GetValueAsString(L"policy.missing", text));
    // On a missing key GetValueAsString empties the text, whereas GetString keeps the old one.
    EXPECT_EQ(text, L"");
}

TEST_F(LookupTest, ObjectsAndArraysAsText) {
    std::wstring text;
    // The empty path stands for the whole document. Its member names come out in lower case, which
    // is how paths can ignore case.
    EXPECT_TRUE(m_lookup->GetObjectAsString(L"", text));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind(LR"({"policy":{"interval":30,)", 0), 0u) << text;
    EXPECT_TRUE(m_lookup->GetObjectAsString(L"policy.list", text));
    EXPECT_EQ(text, LR"([1,"a\"b",{"K":true},null])");
    LogCapture log;
    EXPECT_TRUE(m_lookup->GetObjectAsString(L"policy.bad", text));
    // The inner array costs the whole list, including the plain 2 beside it; the log is the only
    // sign, as the call returns true.
    EXPECT_EQ(text, L"[]");
    EXPECT_TRUE(log.Contains("Array of arrays is not supported.")) << log.Text();
}

TEST(JsonLookup, LoadingRefusesWhatIsNotAnObjectAndKeepsTheRawText) {
    struct Case {
        const wchar_t* text;
        const char* log;
    };
    const Case refused[] = {
        {L"", "SetDataForLookup failed as data is empty"},
        {L"{\"a\":", "The input json is invalid"},
        {L"[1,2]", "Input json may be valid but may not be in the expected format."},
        {L"\"text\"", "Input json may be valid but may not be in the expected format."},
    };
    // One lookup goes through all the refused texts, so the checks after the loop also show that
    // none of them left data behind.
    auto* lookup = new TvJsonLookup();
    lookup->AddRef();
    for (const Case& c : refused) {
        // A fresh capture per case, because the last two expect the same message and an earlier
        // one must not satisfy a later check.
        LogCapture log;
        EXPECT_FALSE(lookup->SetData(c.text)) << c.log;
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    std::wstring text;
    {
        LogCapture log;
        EXPECT_FALSE(lookup->GetString(L"a", text));
        EXPECT_TRUE(log.Contains("Data is not loaded. Check if the data is valid")) << log.Text();
    }
    EXPECT_FALSE(lookup->GetRaw(text));
    // The type is a fixed answer and needs no loaded data.
    lookup->GetType(text);
    EXPECT_EQ(text, L"json");

    const std::wstring raw = L"{ \"A\" : 1 }";
    ASSERT_TRUE(lookup->SetData(raw));
    EXPECT_TRUE(lookup->GetRaw(text));
    // The raw text keeps its blanks and the capital A, untouched by the lower-casing done for
    // lookups.
    EXPECT_EQ(text, raw);
    // Gives back the single reference added above, so the count must reach 0.
    EXPECT_EQ(lookup->Release(), 0);
}

}  // namespace
