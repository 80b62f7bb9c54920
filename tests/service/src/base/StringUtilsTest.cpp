// String utilities: UTF-8/UTF-16 borders, formatting, splitting and trimming, comparisons,
// merging pair lists, the text encodings and the clock.
#include "base/StringUtils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cwctype>

using namespace stringutils;

// The tests feed fixed texts to the free functions of stringutils and compare whole results, so a
// change in one character, count or order shows up. The case-folding sweep and the clock test take
// their expected answers from the C runtime instead. No fixture or state is shared, so each test
// can run alone and in any order. Several helpers, such as SplitUnique, TrimAll and
// KeepHeadAndTail, change the object they are given, which is why those calls work on named
// variables that are checked afterwards.
TEST(StringUtilsConvert, Utf8RoundTripsAcrossEveryBorder) {
    // ASCII, 2-byte, 3-byte and a surrogate pair (U+1F600 -> 4 UTF-8 bytes).
    const std::wstring wide = L"a\u00e9\u20ac\xD83D\xDE00";
    // Five UTF-16 units become 1 + 2 + 3 + 4 = 10 bytes. Encoding the two surrogate halves
    // separately would give six bytes for the last character instead of four.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(ToUtf8(wide), utf8);
    EXPECT_EQ(FromUtf8(utf8), wide);
    EXPECT_EQ(FromUtf8Copy(utf8), wide);
    EXPECT_EQ(ToUtf8(L""), "");
    EXPECT_EQ(FromUtf8(""), L"");
}

TEST(StringUtilsConvert, BrokenInputBecomesReplacementCharacters) {
    EXPECT_EQ(ToUtf8(std::wstring(1, L'\xD800')), "\xEF\xBF\xBD");  // lone high surrogate
    EXPECT_EQ(ToUtf8(std::wstring(L"x") + L'\xDC00'), "x\xEF\xBF\xBD");
    // The literal is split because a hex escape takes every hex digit that follows it: written as
    // one piece, the b would become part of the escape.
    const std::wstring bad = FromUtf8("a\xFF" "b");
    // One bad byte costs exactly one replacement character, and its neighbours survive.
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ(bad[1], L'\xFFFD');
    EXPECT_EQ(FromUtf8("\xC3").back(), L'\xFFFD');  // truncated sequence
}

TEST(StringUtilsConvert, BytesWidenOneToOne) {
    const unsigned char bytes[] = {0x41, 0x00, 0xC3, 0xFF};
    // The expected text needs its explicit length of 4, since a plain literal would end at the
    // zero after A. C3 and FF stay two separate characters, so this is no UTF-8 decoding.
    EXPECT_EQ(BytesToWide(bytes, 4), std::wstring(L"A\0\u00c3\u00ff", 4));
}

TEST(StringUtilsFormat, WidePrintfSemantics) {
    EXPECT_EQ(Format(L"%s=%d", L"n", 42), L"n=42");
    // The cast matters: %I64d reads 64 bits from the variable arguments, where a bare -5 would be
    // passed as an int.
    EXPECT_EQ(Format(L"%u %I64d %03d", 7u, static_cast<long long>(-5), 9), L"7 -5 009");
    // A formatter with a fixed buffer would cut this text short; the full 5000 characters must
    // come back.
    EXPECT_EQ(Format(L"%s", std::wstring(5000, L'x').c_str()).size(), 5000u);
    EXPECT_EQ(Format(L"plain"), L"plain");
}

// Lower-casing and trimming answer ASCII themselves: every character of the first plane gets the
// C runtime's answer still.
TEST(StringUtilsCase, EveryCharacterLowersAndTrimsAsTheRuntimeSays) {
    // The counter is wider than 16 bits on purpose. A 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would never end.
    for (unsigned code = 1; code <= 0xFFFF; ++code) {
        const wchar_t c = static_cast<wchar_t>(code);
        const std::wstring one(1, c);
        ASSERT_EQ(ToLower(one), std::wstring(1, static_cast<wchar_t>(std::towlower(c)))) << code;
        const bool space = std::iswspace(c) || std::iswblank(c);
        std::wstring padded = one + L"x" + one;
        ASSERT_EQ(Trim(padded), space ? std::wstring(L"x") : one + L"x" + one) << code;
        // NeedsTrim has to agree with Trim at either end, otherwise a caller that asks first would
        // skip a trim that was needed.
        ASSERT_EQ(NeedsTrim(one + L"x"), space) << code;
        ASSERT_EQ(NeedsTrim(L"x" + one), space) << code;
    }
    EXPECT_FALSE(NeedsTrim(L""));
    // The signs @ and [ border A-Z, and ` and { border a-z, so a range check that is off by one
    // would change one of them.
    EXPECT_EQ(ToLower(L"MiXeD Case 42 @[\\]`{"), L"mixed case 42 @[\\]`{");
}

TEST(StringUtilsClock, NowInSecondsIsTheRuntimesTime) {
    // The clock may tick between the calls, so the value is bracketed by two readings rather than
    // compared for equality.
    const std::time_t before = std::time(nullptr);
    const std::time_t now = UtcNowSeconds();
    const std::time_t after = std::time(nullptr);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(StringUtilsNumbers, ReadLeadingDecimal) {
    struct Case { const wchar_t* text; int expected; };
    // Reading skips leading blanks and stops at the first character that is no digit. Text without
    // a number gives -1, which a caller can't tell from a real "-1".
    for (const Case& c : {Case{L"", -1}, Case{L"42", 42}, Case{L"42abc", 42}, Case{L"  7", 7}, Case{L"-3", -3},
                          Case{L"abc", -1}}) {
        EXPECT_EQ(ToInt(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(WStringToInt64(L"9000000000"), 9000000000LL);
    EXPECT_EQ(WStringToInt64(L""), -1);
    EXPECT_EQ(ToWStringByRef(static_cast<std::int64_t>(-12)), L"-12");
    EXPECT_EQ(ToWStringByRef("ab"), L"ab");
    EXPECT_EQ(ToWString(L"t"), L"t");
}

TEST(StringUtilsSplit, PiecesAndEmptyPieces) {
    using V = std::vector<std::wstring>;
    struct Case { std::wstring text; V expected; };
    // Each separator adds a piece, so "a,b," with two commas gives three, the last one empty. Only
    // empty text breaks the pattern and gives none.
    for (const Case& c : {Case{L"", V{}}, Case{L"abc", V{L"abc"}}, Case{L",", V{L"", L""}},
                          Case{L"a,,b", V{L"a", L"", L"b"}}, Case{L"a,b,", V{L"a", L"b", L""}},
                          Case{L",a", V{L"", L"a"}}}) {
        EXPECT_EQ(Split(c.text, L','), c.expected) << c.text.c_str();
    }
}

TEST(StringUtilsSplit, UniqueDropsTheTrailingEmptyPieceAndDuplicates) {
    StringSet set;
    SplitUnique(L"a,b,a,", L',', set);
    EXPECT_EQ(set, (StringSet{L"a", L"b"}));
    // The set is added to, not cleared: empty text contributes nothing and the two earlier entries
    // stay.
    SplitUnique(L"", L',', set);
    EXPECT_EQ(set.size(), 2u);
}

TEST(StringUtilsTrim, BothSidesAndEachSide) {
    std::wstring t = L" \t a b \r\n";
    EXPECT_EQ(Trim(t), L"a b");
    std::wstring l = L"  x ", r = L"  x ";
    EXPECT_EQ(TrimLeft(l), L"x ");
    EXPECT_EQ(TrimRight(r), L"  x");
    std::wstring blank = L"   ";
    EXPECT_EQ(Trim(blank), L"");
    std::vector<std::wstring> all = {L" a", L"b "};
    TrimAll(all);
    EXPECT_EQ(all, (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(StringUtilsText, ReplaceAllDoesNotRescanReplacements) {
    EXPECT_EQ(ReplaceAll(L"aaa", L"a", L"aa"), L"aaaaaa");
    EXPECT_EQ(ReplaceAll(L"a.b.c", L".", L""), L"abc");
    // An empty search text matches everywhere without moving forward, so it has to leave the input
    // as it is.
    EXPECT_EQ(ReplaceAll(L"abc", L"", L"x"), L"abc");
    // An empty path stays empty, because a lone backslash would name the root of the current
    // drive.
    EXPECT_EQ(EnsureTrailingBackslash(L""), L"");
    EXPECT_EQ(EnsureTrailingBackslash(L"C:\\a"), L"C:\\a\\");
    EXPECT_EQ(EnsureTrailingBackslash(L"C:\\a\\"), L"C:\\a\\");
}

TEST(StringUtilsLists, BatchesAndHeadAndTail) {
    std::vector<std::wstring> many(1001, L"x");
    auto batches = SplitIntoBatches(many, 500);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 500u);
    EXPECT_EQ(batches[2].size(), 1u);
    EXPECT_TRUE(SplitIntoBatches({}, 10).empty());
    // A batch size of zero means one batch, not a division by zero or an endless loop.
    EXPECT_EQ(SplitIntoBatches(many, 0).size(), 1u);

    std::vector<std::wstring> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(std::to_wstring(i));
    // The limit is halved with rounding down: 5 / 2 = 2 items stay at each end, so four remain,
    // not five.
    KeepHeadAndTail(ten, 5);
    EXPECT_EQ(ten, (std::vector<std::wstring>{L"1", L"2", L"9", L"10"}));
    KeepHeadAndTail(ten, 10);
    EXPECT_EQ(ten.size(), 4u);
    // Keys and values both count: 2 + 1 + 1 + 0 = 4.
    EXPECT_EQ(TotalMapTextLength({{L"ab", L"c"}, {L"d", L""}}), 4u);
}

TEST(StringUtilsCompare, CaseFolding) {
    EXPECT_TRUE(EqualsNoCase(L"", L""));
    EXPECT_TRUE(EqualsNoCase(L"AbC", L"aBc"));
    EXPECT_FALSE(EqualsNoCase(L"abc", L"abd"));
    EXPECT_FALSE(EqualsNoCase(L"abc", L"abcd"));
    EXPECT_FALSE(EqualsNoCase(L"\u00c9", L"\u00e9"));  // only A-Z fold
    // Unlike EqualsNoCase, this comparison also folds accented letters, so swapping one for the
    // other changes which texts match.
    EXPECT_TRUE(EqualsNoCaseUpper(L"\u00c9t\u00e9", L"\u00e9T\u00c9"));
    EXPECT_FALSE(EqualsNoCaseUpper(L"ab", L"abc"));
    EXPECT_EQ(ToLower(L"AbC"), L"abc");
}

TEST(StringUtilsCompare, MapsAndPairLists) {
    StringMap a{{L"k", L"V"}}, b{{L"k", L"v"}};
    EXPECT_FALSE(AreMapsEqual(a, b));
    EXPECT_TRUE(AreMapsEqualNoCase(a, b));
    EXPECT_TRUE(ArePairListsEqual({}, {}));
    EXPECT_TRUE(ArePairListsEqual({{L"a", L"1"}, {L"b", L"2"}}, {{L"b", L"2"}, {L"a", L"1"}}));
    EXPECT_FALSE(ArePairListsEqual({{L"a", L"1"}}, {{L"a", L"2"}}));
    std::wstring v;
    EXPECT_TRUE(MapFindString(a, L"k", v));
    EXPECT_EQ(v, L"V");
    EXPECT_FALSE(MapFindString(a, L"K", v));
}

TEST(StringUtilsMerge, ChangesAndRemovals) {
    PairList changed;
    std::vector<std::wstring> keys;
    // The key c is absent from the second list, yet it stays in the merged result and is reported
    // as changed with its old value. Reports follow the second list's order (b, d), and the
    // missing key comes last.
    const PairList merged =
        MergePairLists({{L"a", L"Old"}, {L"b", L"1"}, {L"c", L"x"}}, {{L"a", L"old"}, {L"b", L"2"}, {L"d", L"n"}},
                       changed, keys, true);
    // "a" differs only in case: no change, old letter case kept.
    EXPECT_EQ(merged, (PairList{{L"a", L"Old"}, {L"b", L"2"}, {L"c", L"x"}, {L"d", L"n"}}));
    EXPECT_EQ(changed, (PairList{{L"b", L"2"}, {L"d", L"n"}, {L"c", L"x"}}));
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"b", L"d", L"c"}));
}

TEST(StringUtilsEncode, UrlEncode) {
    EXPECT_EQ(UrlEncode(L"a b"), L"a+b");
    EXPECT_EQ(UrlEncode(L"\u00e9"), L"%c3%a9");
    EXPECT_EQ(UrlEncode(L"*/"), L"%2a%2f");
    EXPECT_EQ(UrlEncode(L"Az09-._~"), L"Az09-._~");
    // A space is already written as a plus sign, so a real plus must be escaped or the two could
    // not be told apart.
    EXPECT_EQ(UrlEncode(L"+="), L"%2b%3d");
}

TEST(StringUtilsEncode, Base64AndSha256) {
    // The top six bits of FA are 62, which gives the + of the standard alphabet. Eight bytes leave
    // a remainder of two, hence one = at the end.
    EXPECT_EQ(ToBase64({0x00, 0x01, 0x02, 0xFA, 0xFB, 0xFC, 'h', 'i'}), L"AAEC+vv8aGk=");
    EXPECT_EQ(ToBase64({}), L"");
    EXPECT_EQ(Sha256Hex(L"abc"), L"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Empty text gives an empty result, not the digest of zero bytes.
    EXPECT_EQ(Sha256Hex(L""), L"");
}

TEST(StringUtilsEncode, PairsToJsonObjectEscapesItsTexts) {
    EXPECT_EQ(PairsToJsonObject({}), L"");
    EXPECT_EQ(PairsToJsonObject({{L"a", L"1"}, {L"b", L"2"}}), L"{\"a\":\"1\",\"b\":\"2\"}");
    // A quote or backslash must not end the string or inject members.
    EXPECT_EQ(PairsToJsonObject({{L"k\"", L"v\",\"x\":\"\\\n"}}), L"{\"k\\\"\":\"v\\\",\\\"x\\\":\\\"\\\\\\n\"}");
}

TEST(StringUtilsMisc, GuidsAndLocalTime) {
    const std::wstring g = NewGuidString();
    ASSERT_EQ(g.size(), 36u);
    EXPECT_EQ(g, ToLower(g));
    EXPECT_EQ(g[8], L'-');
    EXPECT_NE(g, NewGuidString());
    const std::time_t now = 1700000000;
    // Local time read as UTC differs from UTC by the zone's offset, a whole number of quarter hours.
    const long long diff = LocalTimeAsEpoch(now) - now;
    EXPECT_EQ(diff % 900, 0);
    // Zones reach at most 14 hours from UTC, on the eastern side.
    EXPECT_LE(std::llabs(diff), 14 * 3600);
}
