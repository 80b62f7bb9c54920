// The basic-enrollment bodies: the request as written, and which answers count.
#include "enrollment/EnrollMessages.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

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
    const Case cases[] = {
        {L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":4102444800}", true, 4102444800},
        {L"{\"client_id\":\" A \",\"nonce\":\"N\",\"ttl\":\"4102444800\"}", true, 4102444800},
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
        EXPECT_EQ(answer.ttl, c.ttl) << c.body;
    }
}

TEST(EnrollResponseTest, AnAnswerNeverBorrowsFromAnEarlierOne) {
    EnrollResponse answer;
    ASSERT_FALSE(answer.FromBody(L"{\"client_id\":\"A\",\"nonce\":\"N\",\"ttl\":0}"));
    EXPECT_FALSE(answer.FromBody(L"{\"ttl\":4102444800}"));
    EXPECT_TRUE(answer.client_id.empty());
}

TEST(EnrollResponseTest, WritesTheTtlAsText) {
    EnrollResponse answer{L"A", L"N", 4102444800};
    EXPECT_NE(jsonutils::SaveRecord(answer).find(L"\"ttl\": \"4102444800\""), std::wstring::npos);
}
