// What the HTTP clients log of headers and bodies: token values masked, bodies by size and names.
#include "web/HttpLogText.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// Masking goes by the whole name in any case: APPKEY is masked, X-ac is kept. Line structure
// survives, so a line without a colon passes unchanged and a last line without CRLF gains none.
TEST(HttpLogText, TokenValuesAreMasked) {
    struct Case {
        const wchar_t* block;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {L"ak: key\r\ncd: id\r\nac: token\r\nst: 1\r\nsv: V1\r\n", L"ak: ****\r\ncd: ****\r\nac: ****\r\nst: ****\r\nsv: ****\r\n"},
        {L"RequestDate: d\r\nVerificationToken: t\r\nVendorId: v\r\nMachineName: m\r\nAppKey: k\r\nIPAddress: i\r\n",
         L"RequestDate: ****\r\nVerificationToken: ****\r\nVendorId: ****\r\nMachineName: ****\r\nAppKey: ****\r\n"
         L"IPAddress: ****\r\n"},
        {L"APPKEY: k\r\nQEL-Locale: en-US\r\nX-ac: keep\r\n", L"APPKEY: ****\r\nQEL-Locale: en-US\r\nX-ac: keep\r\n"},
        {L"no colon line\r\nac: last-without-end", L"no colon line\r\nac: ****"},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(HttpLogText::MaskTokenHeaders(c.block), c.logged);
}

// A body is described by its length, and by its top-level member names when it is a JSON object.
// The nested x is not listed, and an array gets its length alone, so values stay out of the log.
TEST(HttpLogText, BodiesBySizeAndMemberNames) {
    EXPECT_EQ(HttpLogText::DescribeBody(L""), L"0 characters");
    EXPECT_EQ(HttpLogText::DescribeBody(L"plain secret"), L"12 characters");
    EXPECT_EQ(HttpLogText::DescribeBody(L"{\"nonce\":\"n\",\"clientid\":{\"x\":1}}"),
              L"32 characters, JSON members: nonce,clientid");
    EXPECT_EQ(HttpLogText::DescribeBody(L"[\"a\"]"), L"5 characters");
}
