// The bounded text family: null tolerance, bounds, cut copies and comparisons.
#include <gtest/gtest.h>

#include <string>

#include "validation/core/BoundedText.h"

namespace validation {
namespace {

// Pins the rules shared by the bounded text functions. A capacity counts the terminator while a
// returned length does not, and a null text reads as an empty one in lengths, copies and
// comparisons. The tests run short tables of inputs or small buffers through each function and
// check both the returned value and the units left in memory.
TEST(BoundedText, NullCountsAsEmpty)
{
    EXPECT_STREQ(SafeText(static_cast<const wchar_t*>(nullptr)), L"");
    EXPECT_EQ(TextLength(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(BoundedLength(L"abcdef", 4), 4u);
    // A null source gives null and not an empty allocation, unlike the calls around it that treat
    // null as empty text.
    EXPECT_EQ(DuplicateText(nullptr), nullptr);
    EXPECT_TRUE(EqualText(nullptr, L""));
    EXPECT_EQ(CompareNoCase(static_cast<const char*>(nullptr), ""), 0);
}

TEST(BoundedText, CopiesAreCutAtTheCapacity)
{
    // copied leaves out the terminator, so a capacity of 4 yields 3 units and a capacity of 1
    // leaves room for the terminator alone. max limits the units taken from the source, whatever
    // room is left.
    struct Case {
        const wchar_t* source;
        size_t capacity;
        size_t max;
        const wchar_t* expected;
        size_t copied;
    } cases[] = {
        {L"0123456789", 4, kNoBound, L"012", 3},
        {L"0123456789", 11, kNoBound, L"0123456789", 10},
        {L"0123456789", 11, 2, L"01", 2},
        {nullptr, 4, kNoBound, L"", 0},
        {L"abc", 1, kNoBound, L"", 0},
    };
    for (const Case& c : cases) {
        wchar_t buffer[16];
        // The filler exposes a write past the end: the unit at index capacity must still be '#'.
        // The largest capacity is 11, so that index stays inside the 16 units.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        EXPECT_EQ(CopyBounded(buffer, c.capacity, c.source, c.max), c.copied);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.capacity], L'#') << "wrote past the capacity";
    }
    EXPECT_EQ(CopyBounded(static_cast<wchar_t*>(nullptr), 4, L"abc"), 0u);
    char narrow[4];
    EXPECT_EQ(CopyBounded(narrow, sizeof narrow, "0123456789"), 3u);
    EXPECT_STREQ(narrow, "012");
}

TEST(BoundedText, AppendFillsWhatCapacityRemains)
{
    wchar_t buffer[8] = L"ab";
    // The result is the total length, not the number of units added: 2 were there and 5 more fit
    // before the terminator. Appending to the full buffer therefore returns 7 again.
    EXPECT_EQ(AppendBounded(buffer, 8, L"cdefghij"), 7u);
    EXPECT_STREQ(buffer, L"abcdefg");
    EXPECT_EQ(AppendBounded(buffer, 8, L"x"), 7u);
    wchar_t other[8] = L"ab";
    // The last argument bounds the units appended, not the final length: 2 + 1 = 3.
    EXPECT_EQ(AppendBounded(other, 8, L"cdef", 1), 3u);
    EXPECT_STREQ(other, L"abc");
}

TEST(BoundedText, MoveHandlesOverlapAndNullSource)
{
    wchar_t text[] = L"abcdef";
    // The target overlaps the end of the source. Copying upwards one unit at a time would read the
    // 'a' just written at index 2 and give "ababaf".
    MoveUnits(text + 2, text, 3);
    EXPECT_STREQ(text, L"ababcf");
    MoveUnits(text, text + 1, 3);
    EXPECT_STREQ(text, L"babbcf");
    // A null source clears the given number of units and leaves the rest, so index 2 keeps its
    // 'b'.
    MoveUnits(text, nullptr, 2);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(text[1], 0);
    EXPECT_EQ(text[2], L'b');
}

TEST(BoundedText, Comparisons)
{
    // Expected results are exactly -1, 0 or 1. A bound of 3 hides the differing fourth unit of
    // "abcX" and "abcY". The accented pair stays unequal without case as well, because only ASCII
    // letters are folded: 0xE9 is above 0xC9, so both results are 1.
    struct Case {
        const wchar_t* a;
        size_t aBound;
        const wchar_t* b;
        size_t bBound;
        int noCase;
        int exact;
    } cases[] = {
        {L"abc", kNoBound, L"ABC", kNoBound, 0, 1},
        {L"abc", kNoBound, L"abd", kNoBound, -1, -1},
        {L"abcX", 3, L"abcY", 3, 0, 0},
        {L"ab", kNoBound, L"abc", kNoBound, -1, -1},
        {L"\x00e9", kNoBound, L"\x00c9", kNoBound, 1, 1},
        {nullptr, kNoBound, L"", kNoBound, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareNoCase(c.a, c.aBound, c.b, c.bBound), c.noCase) << (c.a ? c.a : L"(null)");
        EXPECT_EQ(CompareExact(c.a, c.aBound, c.b, c.bBound), c.exact) << (c.a ? c.a : L"(null)");
    }
    EXPECT_EQ(CompareNoCase("Value", "VALUE"), 0);
    // As an unsigned byte 0x80 is 128 and above 'a', which is 97. As a signed one it would be
    // negative and sort first.
    EXPECT_EQ(CompareExact("\x80", kNoBound, "a", kNoBound), 1) << "bytes compare unsigned";
}

TEST(BoundedText, SmallHelpers)
{
    const wchar_t* path = L"C:\\a\\b.txt";
    // The backslashes are at indexes 2 and 4. A bound of 4 covers indexes 0 to 3, so the next call
    // finds the earlier one.
    EXPECT_EQ(FindLastUnit(path, kNoBound, L'\\'), path + 4);
    EXPECT_EQ(FindLastUnit(path, 4, L'\\'), path + 2);
    EXPECT_EQ(FindLastUnit(path, kNoBound, L'/'), nullptr);
    EXPECT_EQ(UpperAscii(L'q'), L'Q');
    EXPECT_EQ(UpperAscii(L'\x00e9'), L'\x00e9');
    EXPECT_EQ(UpperAscii('z'), 'Z');
    EXPECT_TRUE(IsDigit(L'7'));
    EXPECT_FALSE(IsDigit('a'));

    // Starts as a non-null value, so the test sees that a request for no units writes null through
    // the pointer as well as returning it.
    wchar_t* out = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(AllocText(&out, 0), nullptr);
    EXPECT_EQ(out, nullptr);
    wchar_t* text = AllocText(&out, 5);
    ASSERT_NE(text, nullptr);
    // Both pointers name one allocation, which is why a single FreeMemory follows.
    EXPECT_EQ(text, out);
    EXPECT_EQ(text[0], 0);
    FreeMemory(text);
    wchar_t* copy = DuplicateBounded(L"abcdef", 3);
    EXPECT_STREQ(copy, L"abc");
    FreeMemory(copy);
    FreeMemory(nullptr);
}

}  // namespace
}  // namespace validation
