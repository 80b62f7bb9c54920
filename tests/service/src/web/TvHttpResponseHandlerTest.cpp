// The response-header readers: one header by exact name, the entity tag, max-age anywhere in
// the cache directives, and the whole block as a map.
#include "web/TvHttpResponseHandler.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {
// The traps are in the block itself: X-ETag stands before ETAG, names vary in case, the tag has
// blanks around it and a colon inside, and max-age is the second directive.
const std::wstring kRaw =
    L"HTTP/1.1 200 OK\r\n"
    L"X-ETag: \"not-this\"\r\n"
    L"Date: Mon, 01 Jan 2024 10:00:00 GMT\r\n"
    L"ETAG:  W/\"AbC:1\"  \r\n"
    L"cache-control: no-cache, MAX-AGE=600\r\n"
    L"Location: https://127.0.0.1:8443/Path?Q=1\r\n"
    L"\r\n";
}

// A name is accepted with or without its colon and in any case, but only whole: "tag:" is the end
// of "ETAG:" and finds nothing. The blanks around the value stay, unlike in GetETag.
TEST(HttpResponseHandler, KeyValueMatchesTheWholeNameAndKeepsTheValue) {
    struct Case {
        const wchar_t* key;
        bool found;
        const wchar_t* value;
    };
    const Case cases[] = {
        {L"etag:", true, L"  W/\"AbC:1\"  "},
        {L"ETag", true, L"  W/\"AbC:1\"  "},
        {L"location", true, L" https://127.0.0.1:8443/Path?Q=1"},
        {L"date:", true, L" Mon, 01 Jan 2024 10:00:00 GMT"},
        {L"tag:", false, L"unchanged"},
        {L"x-etag", true, L" \"not-this\""},
        {L"missing", false, L"unchanged"},
    };
    for (const Case& c : cases) {
        std::wstring value = L"unchanged";
        EXPECT_EQ(CTvHttpResponseHandler::GetKeyValue(kRaw, c.key, value), c.found) << testing::PrintToString(std::wstring(c.key));
        EXPECT_EQ(value, c.value);
    }
}

TEST(HttpResponseHandler, ETagKeepsAWeakPrefixAndQuotes) {
    std::wstring etag = L"prepared";
    ASSERT_TRUE(CTvHttpResponseHandler::GetETag(kRaw, etag));
    EXPECT_EQ(etag, L"W/\"AbC:1\"");
    std::wstring none = L"prepared";
    EXPECT_FALSE(CTvHttpResponseHandler::GetETag(L"HTTP/1.1 200 OK\r\nX-ETag: \"x\"\r\n\r\n", none));
    EXPECT_EQ(none, L"prepared");
}

TEST(HttpResponseHandler, ATagThatCouldNotGoBackOutIsDropped) {
    // The length of 4 keeps the NUL in the string; without it the text would end after the a. The
    // last two are U+0085 and U+2028, line breaks outside ASCII.
    const std::wstring bad[] = {L"\"a\"\rX-Injected: 1", std::wstring(L"\"a\0\"", 4), L"\"a\x7f\"", L"\"a\x85\"",
                                L"\"a\u2028\""};
    for (const std::wstring& tag : bad) {
        std::wstring etag = L"prepared";
        EXPECT_FALSE(CTvHttpResponseHandler::GetETag(L"HTTP/1.1 200 OK\r\nETag: " + tag + L"\r\n\r\n", etag));
        EXPECT_EQ(etag, L"prepared");
    }
}

// The value 86400000000 does not fit in 32 bits, so seconds have to be read as a 64-bit number.
// The -7 is what the caller put there, and it stays when no max-age is found.
TEST(HttpResponseHandler, MaxAgeAnywhereInTheDirectives) {
    struct Case {
        const wchar_t* raw;
        bool found;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {L"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n", true, 600},
        {L"HTTP/1.1 200 OK\r\nCache-Control: private, max-age=600, must-revalidate\r\n\r\n", true, 600},
        {kRaw.c_str(), true, 600},
        {L"HTTP/1.1 200 OK\r\nCache-Control: max-age=86400000000\r\n\r\n", true, 86400000000},
        {L"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n", false, -7},
        {L"HTTP/1.1 200 OK\r\nExpires: 0\r\n\r\n", false, -7},
    };
    for (const Case& c : cases) {
        std::int64_t seconds = -7;
        EXPECT_EQ(CTvHttpResponseHandler::GetMaxAge(c.raw, seconds), c.found) << testing::PrintToString(std::wstring(c.raw));
        EXPECT_EQ(seconds, c.seconds);
    }
}

TEST(HttpResponseHandler, ExtractHeaders) {
    // Headers are added to what the map holds, with names in lower case and values trimmed; the
    // status line gets no entry. The null filter lets every header through.
    std::map<std::wstring, std::wstring> all{{L"stale", L"kept"}};
    CTvHttpResponseHandler::ExtractHeaders(kRaw, nullptr, all);
    EXPECT_EQ(all, (std::map<std::wstring, std::wstring>{
                       {L"stale", L"kept"},
                       {L"x-etag", L"\"not-this\""},
                       {L"date", L"Mon, 01 Jan 2024 10:00:00 GMT"},
                       {L"etag", L"W/\"AbC:1\""},
                       {L"cache-control", L"no-cache, MAX-AGE=600"},
                       {L"location", L"https://127.0.0.1:8443/Path?Q=1"}}));

    std::map<std::wstring, std::wstring> some;
    // The added line comes after the blank line that ends kRaw and is still read, and the later
    // ETag replaces the earlier one. The filter sees names already in lower case.
    CTvHttpResponseHandler::ExtractHeaders(
        kRaw + L"ETag: \"second\"\r\n", [](const std::wstring& key) { return key == L"etag" || key == L"location"; },
        some);
    EXPECT_EQ(some, (std::map<std::wstring, std::wstring>{{L"etag", L"\"second\""},
                                                          {L"location", L"https://127.0.0.1:8443/Path?Q=1"}}));
}

TEST(HttpResponseHandler, ToWString) {
    EXPECT_EQ(ToWString<const char*>("ab\xE9"), std::wstring(L"ab\u00e9"));
    EXPECT_EQ(ToWString<const char*>(nullptr), L"");
    // Treated as a signed 32-bit number, this would come out as -1.
    EXPECT_EQ(ToWString<unsigned int>(4294967295u), L"4294967295");
    // The cast comes before the shift because shifting a 32-bit int by 40 is undefined.
    EXPECT_EQ(ToWString<size_t>(static_cast<size_t>(1) << 40), L"1099511627776");
}
