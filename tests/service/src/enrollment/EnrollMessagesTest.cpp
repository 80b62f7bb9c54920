// The basic-enrollment bodies: the request as written, and which answers count.
#include "enrollment/EnrollMessages.h"

#include "base/IdentityForm.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

// A client id of the form the server issues.
#define FORM_ID L"0123456789ABCDEF0123456789ABCDEF-0123456789AB"

// The braces fill the request as client id, previous nonce, next nonce, while the text comes out
// as client_id, next_nonce, prev_nonce. Spaces and tabs around a value are dropped, so " id-1 " is
// written as "id-1". An empty prev_nonce still gets its member, with an empty string as the value.
TEST(EnrollRequestTest, WritesEveryMemberInWireOrderTrimmed) {
    EnrollRequest request{L" id-1 ", L"", L"\tnext "};
    std::wstring text;
    ASSERT_TRUE(request.ToJsonText(text));
    EXPECT_EQ(text, L"{\n    \"client_id\": \"id-1\",\n    \"next_nonce\": \"next\",\n    \"prev_nonce\": \"\"\n}");
}

TEST(EnrollResponseTest, CountsOnlyAnswersWithIdNonceAndPositiveTtl) {
    struct Case {
        const wchar_t* body;
        bool valid;
        std::int64_t ttl;
    };
    // A ttl may arrive as a number or as quoted digits. Text that is not all digits, a fraction,
    // and a number too large for 64 bits leave the ttl at 0. A bare -5 is kept as -5 while the
    // quoted "-5" gives 0, and neither counts.
    const Case cases[] = {
        {L"{\"client_id\":\"" FORM_ID L"\",\"nonce\":\"N\",\"ttl\":4102444800}", true, 4102444800},
        {L"{\"client_id\":\" " FORM_ID L" \",\"nonce\":\"N\",\"ttl\":\"4102444800\"}", true, 4102444800},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":\"12a4\"}", false, 0},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":\"-5\"}", false, 0},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":-5}", false, -5},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":0}", false, 0},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":1.5}", false, 0},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":99999999999999999999}", false, 0},
        {L"{\"client_id\":\"A\",\"ttl\":4102444800}", false, 4102444800},
        {L"{\"client_id\":\"\",\"nonce\":\"N\",\"ttl\":4102444800}", false, 4102444800},
        {L"{\"client_id\":5,\"nonce\":\"N\",\"ttl\":4102444800}", false, 4102444800},
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",", false, 0},
        {L"[]", false, 0},
        {L"", false, 0},
    };
    for (const auto& c : cases) {
        EnrollResponse answer;
        EXPECT_EQ(answer.FromBody(c.body), c.valid) << c.body;
        // The ttl is checked apart from the verdict: an answer without a nonce is refused, yet its
        // ttl still reads 4102444800.
        EXPECT_EQ(answer.ttl, c.ttl) << c.body;
    }
}

TEST(EnrollResponseTest, AnIdentityOfAnotherFormDoesNotCount) {
    struct Case {
        std::wstring clientId;  // JSON string content
        std::wstring nonce;
        bool valid;
    };
    // An id is 32 letters or digits, a hyphen and 12 more, 45 characters in all; the letters may
    // go beyond hex and be lower case. Several refused rows keep the length right so that another
    // rule decides: 30 characters plus the decoded CR and LF make 32 before the hyphen, and 31
    // before it with 13 after still total 45. A nonce may be exactly kMaxNonceLength long, and a
    // comma, a space, a line break or an accented letter refuses it.
    const Case cases[] = {
        {FORM_ID, L"5c0e2f4a-8d1b-4e7a-9f36-0b2c4d6e8f10", true},
        {L"abcdefghijklmnopqrstuvwxyz012345-ABCDEFGHIJKL", L"N", true},
        {std::wstring(10 * 1024 * 1024, L'A'), L"N", false},
        {L"0123456789ABCDEF0123456789ABCD\\r\\n-0123456789AB", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDE\\u0000-0123456789AB", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDE\\u2028-0123456789AB", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDEF-0123456789A", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDEF-0123456789ABC", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDE-F0123456789AB", L"N", false},
        {L"0123456789ABCDEF0123456789ABCDEF_0123456789AB", L"N", false},
        {FORM_ID, std::wstring(kMaxNonceLength, L'n'), true},
        {FORM_ID, std::wstring(kMaxNonceLength + 1, L'n'), false},
        {FORM_ID, L"N1,N2", false},
        {FORM_ID, L"N 1", false},
        {FORM_ID, L"N\\r\\nX-Evil: 1", false},
        {FORM_ID, L"N\\u00e9", false},
    };
    for (const auto& c : cases) {
        // The texts go in unescaped, so the JSON parser turns sequences such as \r\n into real
        // characters before the form is checked. The ttl is a good one throughout, which leaves
        // the verdict to the id and nonce.
        const std::wstring body =
            L"{\"client_id\":\"" + c.clientId + L"\",\"nonce\":\"" + c.nonce + L"\",\"ttl\":4102444800}";
        EnrollResponse answer;
        // One body holds over ten million characters, so a failure prints just its first 80.
        EXPECT_EQ(answer.FromBody(body), c.valid) << testing::PrintToString(body.substr(0, 80));
        EXPECT_EQ(answer.IdentityRefusal().empty(), c.valid);
        // The reason names the value by its length, never by its text.
        EXPECT_LT(answer.IdentityRefusal().size(), 80u);
    }
}

TEST(EnrollResponseTest, AnAnswerNeverBorrowsFromAnEarlierOne) {
    EnrollResponse answer;
    // The first answer fails on its ttl alone, after a well-formed id and nonce have been read. If
    // FromBody did not clear the object, those two would join the good ttl of the second body and
    // make it count.
    ASSERT_FALSE(answer.FromBody(L"{\"client_id\":\"" FORM_ID L"\",\"nonce\":\"N\",\"ttl\":0}"));
    EXPECT_FALSE(answer.FromBody(L"{\"ttl\":4102444800}"));
    EXPECT_TRUE(answer.client_id.empty());
}

TEST(EnrollResponseTest, WritesTheTtlAsText) {
    EnrollResponse answer{L"A", L"N", 4102444800};
    // The ttl is a number in memory but quoted in the saved text, a form FromBody also reads.
    EXPECT_NE(jsonutils::SaveRecord(answer).find(L"\"ttl\": \"4102444800\""), std::wstring::npos);
}
