// The bounded formatters: every flag, width, precision, length letter and conversion, cut output
// reporting the full length, UTF-16 and UTF-8 output, and the heap variant.
#include <gtest/gtest.h>

#include <string>

#include "validation/core/BoundedText.h"
#include "validation/core/TextFormatter.h"

namespace validation {
namespace {

// Compares formatter output with literal expectations, wide and narrow, then tests the limits:
// short buffers, the count conversion and heap results. Wide and Narrow format into a 256-unit
// buffer and also check that the returned length equals the text's length without the terminator.
// That check holds only for results that fit and contain no zero character. Their arguments are
// taken by value, so string literals arrive as pointers, as the variadic formatters need.
template <typename... Args>
std::wstring Wide(const wchar_t* format, Args... args)
{
    wchar_t buffer[256];
    size_t length = FormatWide(buffer, 256, format, args...);
    EXPECT_EQ(length, std::wstring(buffer).size()) << format;
    return buffer;
}

template <typename... Args>
std::string Narrow(const char* format, Args... args)
{
    char buffer[256];
    size_t length = FormatNarrow(buffer, 256, format, args...);
    EXPECT_EQ(length, std::string(buffer).size()) << format;
    return buffer;
}

TEST(TextFormatter, WideConversions)
{
    const wchar_t* nullText = nullptr;
    // Length letters cut the value before printing: 70000 under %hd is 70000 - 65536 = 4464, and
    // 255 under %I8d is -1. A negative * width means left alignment, a null text prints as empty
    // but is still padded, and an unknown or unfinished conversion prints nothing.
    struct Case {
        std::wstring got;
        std::wstring expected;
    } cases[] = {
        {Wide(L"100%% %d", -42), L"100% -42"},
        {Wide(L"%+d %+d % d", 7, -7, 7), L"+7 -7  7"},
        {Wide(L"%5d|%-5d|%05d", 42, 42, -42), L"   42|42   |-0042"},
        {Wide(L"%.4d %.0d|", 42, 0), L"0042 |"},
        {Wide(L"%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 3), L"   1|2  |003"},
        {Wide(L"%*d|", -4, 1), L"1   |"},
        {Wide(L"%#x %#X %#o %x", 255, 255, 8, 0), L"0xff 0XFF 010 0"},
        {Wide(L"%#06x", 255), L"0x00ff"},
        {Wide(L"%u %o %X", 4294967295u, 8u, 0xBEEFu), L"4294967295 10 BEEF"},
        {Wide(L"%hd %hu %hx", 70000, 70000, 0x12345), L"4464 4464 2345"},
        {Wide(L"%ld %lu %Lx", -1, 4294967295u, 0xABCu), L"-1 4294967295 abc"},
        {Wide(L"%lld %llx", -5000000000LL, 0x1122334455667788ULL), L"-5000000000 1122334455667788"},
        {Wide(L"%I64d %I64u", -5000000000LL, 18446744073709551615ULL), L"-5000000000 18446744073709551615"},
        {Wide(L"%I32d %I16d %I8d %I8u", -1, 65535, 255, 255), L"-1 -1 -1 255"},
        {Wide(L"%p|%P", reinterpret_cast<void*>(0xab12), reinterpret_cast<void*>(0xab12)),
         L"000000000000ab12|000000000000AB12"},
        {Wide(L"%c%C%w%hc%lc", L'a', 'b', L'c', 'd', L'e'), L"abcde"},
        {Wide(L"%3c|%-3c|", L'x', L'y'), L"  x|y  |"},
        {Wide(L"%s|%S|%hs|%ls|%I8s|%I16s", L"w", "n", "h", L"l", "8", L"16"), L"w|n|h|l|8|16"},
        {Wide(L"%-5s|%5s|%.2s|%5.1s", L"ab", L"ab", L"abc", L"abc"), L"ab   |   ab|ab|    a"},
        {Wide(L"[%4s][%-3S]", nullText, static_cast<const char*>(nullptr)), L"[    ][   ]"},
        {Wide(L"a%qb", 1), L"ab"},
        {Wide(L"end%", 1), L"end"},
        {Wide(L"end%-5l", 1), L"end"},
        // Above 0xFFFF a surrogate pair; past the last code point, and narrow bytes above 0x7F, 0xFFFF.
        {Wide(L"%c", 0x1F600), L"\xD83D\xDE00"},
        {Wide(L"%c", 0x110000), L"\xFFFF"},
        {Wide(L"%S", "a\xE9z"), L"a\xFFFFz"},
        {Wide(L"%C", '\xE9'), L"\xFFFF"},
        {Wide(L"%s", L"\xD83D\xDE00"), L"\xD83D\xDE00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// %S and %C mean the other width than the output, so here they take wide text. Code points past
// the four-byte range use the older five- and six-byte UTF-8 forms, and 0x7FFFFFFF falls back to a
// single 0xFF.
TEST(TextFormatter, NarrowConversionsWriteUtf8)
{
    struct Case {
        std::string got;
        std::string expected;
    } cases[] = {
        {Narrow("%s=%d", "key", 12), "key=12"},
        {Narrow("%S|%ls|%hs", L"wide", L"l", "h"), "wide|l|h"},
        {Narrow("%c%C%w", 'n', L'w', L'x'), "nwx"},
        {Narrow("%C", 0xE9), "\xC3\xA9"},
        {Narrow("%C", 0x20AC), "\xE2\x82\xAC"},
        {Narrow("%C", 0x1F600), "\xF0\x9F\x98\x80"},
        {Narrow("%C", 0x200000), "\xF8\x88\x80\x80\x80"},
        {Narrow("%C", 0x4000000), "\xFC\x84\x80\x80\x80\x80"},
        {Narrow("%C", 0x7FFFFFFF), "\xFF"},
        {Narrow("%s", "a\xE9z"), "a\xFFz"},
        // A wide text goes out unit by unit: each half of a surrogate pair is a sequence of its own.
        {Narrow("%S", L"\xD83D"), "\xED\xA0\xBD"},
        {Narrow("%#x|%-4u|", 255, 3), "0xff|3   |"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// The return value is the length the whole text needs, so a result not below the buffer size means
// it was cut. With two units, "05" leaves "0" and the terminator but still returns 2.
TEST(TextFormatter, CutOutputReportsTheFullLength)
{
    wchar_t three[3] = {L'#', L'#', L'#'};
    EXPECT_EQ(FormatWide(three, 3, L"%02x", 5), 2u);
    EXPECT_STREQ(three, L"05");
    wchar_t two[2] = {L'#', L'#'};
    EXPECT_EQ(FormatWide(two, 2, L"%02x", 5), 2u);
    EXPECT_STREQ(two, L"0");
    // A surrogate pair cut after its first half still counts both.
    EXPECT_EQ(FormatWide(two, 2, L"%c", 0x1F600), 2u);
    // A null buffer of size 0 only measures.
    EXPECT_EQ(FormatWide(nullptr, 0, L"%s", L"abcdef"), 6u);
    char narrow[4];
    EXPECT_EQ(FormatNarrow(narrow, sizeof narrow, "%C", 0x1F600), 4u);
    // One byte goes to the terminator, so three of the four UTF-8 bytes remain: a cut can fall
    // inside a sequence.
    EXPECT_EQ(std::string(narrow), "\xF0\x9F\x98");
}

TEST(TextFormatter, CountConversionStoresUnitsSoFar)
{
    // The targets have different widths, and -1 sets all their bits, so a store that is too narrow
    // would leave a wrong value. Plain %n writes 64 bits and %ln 32.
    long long wide64 = -1;
    int narrow32 = -1;
    short half = -1;
    signed char tiny = -1;
    wchar_t buffer[4];
    // Only three units fit in the buffer, yet the counts are 5 and 7: %n counts units produced,
    // not units stored.
    EXPECT_EQ(FormatWide(buffer, 4, L"abcde%nfg%ln%hn%I8n", &wide64, &narrow32, &half, &tiny), 7u);
    EXPECT_EQ(wide64, 5);
    EXPECT_EQ(narrow32, 7);
    EXPECT_EQ(half, 7);
    EXPECT_EQ(tiny, 7);
}

// Uses results of 201 and 402 units besides a short one. The characters after the long text show
// that the tail survives, and the caller releases each result with FreeMemory.
TEST(TextFormatter, FormatAllocGoesPastItsLocalBuffer)
{
    std::wstring long_text(200, L'x');
    wchar_t* text = FormatAlloc(L"%s%d", long_text.c_str(), 7);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), long_text + L"7");
    FreeMemory(text);
    wchar_t* shortText = FormatAlloc(L"%s", L"abc");
    ASSERT_NE(shortText, nullptr);
    EXPECT_STREQ(shortText, L"abc");
    FreeMemory(shortText);
    std::string long_narrow(400, 'y');
    char* narrow = FormatAlloc("<%s>", long_narrow.c_str());
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow), "<" + long_narrow + ">");
    FreeMemory(narrow);
}

}  // namespace
}  // namespace validation
