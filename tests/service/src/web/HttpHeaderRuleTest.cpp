// The header rule on its own: which names and values may go out, and which names only the
// service may write.
#include "web/HttpHeaderRule.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using HttpHeaderRule::Origin;

// CheckHeader returns an empty string for a header that may go out and the reason otherwise.
// Refused are the control characters, tab included, U+007F to U+009F, and the two Unicode line
// separators; U+00A0, just past that range, is accepted.
TEST(HttpHeaderRule, ValuesWithoutTheRefusedCharacters) {
    struct Case {
        // A std::wstring and not a pointer, so that the case with a NUL inside keeps its full
        // length of three.
        std::wstring value;
        bool sendable;
    };
    const Case cases[] = {
        {L"", true},
        {L"en-US", true},
        {L"W/\"v2\" ; x=1, y", true},
        {L"caf\u00e9 \u00a0 \u20ac \u4e2d", true},  // printable text beyond ASCII is the server's business
        {std::wstring(L"a\0b", 3), false},
        {L"a\rb", false},
        {L"a\nb", false},
        {L"a\r\nX-Injected: 1", false},
        {L"a\tb", false},
        {L"a\x1f", false},
        {L"a\x7f", false},
        {L"a\x80", false},
        {L"a\x85", false},
        {L"a\x9f", false},
        {L"a\u2028b", false},
        {L"a\u2029b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HttpHeaderRule::Printable(c.value));
        const std::wstring refusal = HttpHeaderRule::CheckHeader(L"X-Value", c.value);
        EXPECT_EQ(refusal.empty(), c.sendable) << HttpHeaderRule::Printable(refusal);
        // The refusal never repeats the value it refused.
        if (!c.sendable) {
            // Holds the reason free of the value, since reasons are logged and a value may be
            // confidential.
            EXPECT_EQ(refusal.find(c.value), std::wstring::npos);
        }
    }
}

// A name must be one or more ASCII letters, digits or the marks in the second case. Spaces,
// separators, quotes and accented letters are refused, and a leading space is not trimmed away.
TEST(HttpHeaderRule, NamesAreTokens) {
    struct Case {
        std::wstring name;
        bool sendable;
    };
    const Case cases[] = {
        {L"X-Partner", true},   {L"a!#$%&'*+-.^_`|~9", true}, {L"", false},       {L"X Name", false},
        {L"X:Name", false},     {L"X\rName", false},          {L"X\nName", false}, {std::wstring(L"X\0N", 3), false},
        {L"X\x7fName", false},  {L"X(Name)", false},          {L"X\"N\"", false},  {L"Caf\u00e9", false},
        {L" X-Name", false},    {L"X/Name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HttpHeaderRule::Printable(c.name));
        const std::wstring refusal = HttpHeaderRule::CheckHeader(c.name, L"v");
        EXPECT_EQ(refusal.empty(), c.sendable);
        // What a log line quotes of a refused name is printable ASCII only.
        for (wchar_t ch : refusal) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
    }
}

// The same name is tried from both origins: refused when added by a caller, accepted from the
// service. Mixed spellings such as qel-trackappid and CD show that case does not matter.
TEST(HttpHeaderRule, ReservedNamesAreTheServicesOwn) {
    const wchar_t* reserved[] = {L"QEL-Version", L"qel-trackappid", L"QEL-Locale", L"QEL-DeviceTime", L"Host",
                                 L"content-length", L"Content-Type", L"Connection", L"Transfer-Encoding",
                                 L"User-Agent", L"ak", L"CD", L"ac", L"st", L"sv", L"RequestDate",
                                 L"VerificationToken", L"VendorId", L"MachineName", L"AppKey", L"IPAddress"};
    for (const wchar_t* name : reserved) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        EXPECT_FALSE(HttpHeaderRule::CheckHeader(name, L"v", Origin::Added).empty());
        EXPECT_TRUE(HttpHeaderRule::CheckHeader(name, L"v", Origin::Service).empty());
    }
    // The owner's entity tag and its own headers are no one else's.
    for (const wchar_t* name : {L"If-None-Match", L"X-ac", L"acx", L"QEL-EventType", L"sourceid", L"Hosts"})
        EXPECT_TRUE(HttpHeaderRule::CheckHeader(name, L"v").empty()) << name;
    // The characters bind the service's own headers too.
    EXPECT_FALSE(HttpHeaderRule::CheckHeader(L"QEL-TrackAppId", L"a\r\nb", Origin::Service).empty());
}

TEST(HttpHeaderRule, AListIsRefusedByItsFirstBadHeader) {
    using H = HttpHeaderRule::OutgoingHeader;
    EXPECT_TRUE(HttpHeaderRule::CheckOutgoing({}).empty());
    // Host passes here because its entry carries the service origin. The next check leaves the
    // origin out, and the same name is refused.
    EXPECT_TRUE(HttpHeaderRule::CheckOutgoing({H{L"X-A", L"1"}, H{L"Host", L"h", Origin::Service}}).empty());
    // Two of the three headers are bad, and the reason is about Host, the earlier one, so checking
    // stops at the first.
    EXPECT_EQ(HttpHeaderRule::CheckOutgoing({H{L"X-A", L"1"}, H{L"Host", L"h"}, H{L"X B", L"2"}}),
              L"header 'Host' may only be written by the service");
    // The length of 7 carries the string past its embedded NUL. Each unprintable character becomes
    // a backslash, a u and four capital hex digits.
    EXPECT_EQ(HttpHeaderRule::Printable(std::wstring(L"a\r\n\0\x7f\u2028z", 7)), L"a\\u000D\\u000A\\u0000\\u007F\\u2028z");
}
