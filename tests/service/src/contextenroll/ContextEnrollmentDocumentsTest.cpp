// The enrollment-data document in both directions and the layout of the context request document.
#include "contextenroll/EnrollRequest.h"
#include "contextenroll/EnrollmentData.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using Torvan::TVQEL::ContextEnrollment::EnrollAppEntry;
using Torvan::TVQEL::ContextEnrollment::EnrollRequest;

namespace {

// These tests pin how the enrollment data and the enroll request turn into JSON text and back.
// Reading trims names and values, keeps only string members and puts those under user_info in a
// list of their own. Writing puts the root items first and the user_info object last. The expected
// texts are compared whole, so a change of member order or indentation fails here.
TEST(EnrollmentData, ReadsStringMembersOfTheRootAndOfUserInfo) {
    EnrollmentData data;
    ASSERT_TRUE(EnrollmentData::FromJson(
        LR"({" b ": " 2 ", "a": "1", "n": 3, "user_info": {"mail": "x", "age": 4}, "o": {"k": "v"}})", data));
    EXPECT_EQ(data.rootItems, (stringutils::PairList{{L"b", L"2"}, {L"a", L"1"}}));
    EXPECT_EQ(data.userInfoItems, (stringutils::PairList{{L"mail", L"x"}}));

    EnrollmentData empty;
    empty.rootItems = {{L"old", L"1"}};
    // A root that is no object still counts as a success with nothing in it, and the items held
    // before the call are dropped. Only text that cannot be parsed returns false.
    EXPECT_TRUE(EnrollmentData::FromJson(L"[1, 2]", empty));
    EXPECT_TRUE(empty.rootItems.empty());
    EXPECT_FALSE(EnrollmentData::FromJson(L"{not json", empty));
    // A user_info that is a string instead of an object is neither an error nor a root item, so
    // both lists stay empty.
    EXPECT_TRUE(EnrollmentData::FromJson(LR"({"user_info": "flat"})", empty));
    EXPECT_TRUE(empty.rootItems.empty());
    EXPECT_TRUE(empty.userInfoItems.empty());
}

TEST(EnrollmentData, WritesRootItemsThenUserInfo) {
    EnrollmentData data;
    // The name b comes twice: the later value 3 wins, but it stays in the place of the first b,
    // ahead of a.
    data.rootItems = {{L"b", L" 2 "}, {L"a", L"1"}, {L"b", L"3"}};
    EXPECT_EQ(EnrollmentData::ToJson(data),
              L"{\n    \"b\": \"3\",\n    \"a\": \"1\",\n    \"user_info\": {}\n}");
    data.userInfoItems = {{L"mail", L"x"}};
    EnrollmentData back;
    // The round trip is compared with the merged list rather than with data.rootItems, because the
    // repeated b is already gone from the text.
    ASSERT_TRUE(EnrollmentData::FromJson(EnrollmentData::ToJson(data), back));
    EXPECT_EQ(back.rootItems, (stringutils::PairList{{L"b", L"3"}, {L"a", L"1"}}));
    EXPECT_EQ(back.userInfoItems, data.userInfoItems);
}

TEST(EnrollRequest, DocumentLayout) {
    EnrollRequest request;
    request.clientId = L"cid";
    request.applicationId = L"core";
    request.sdkVersion = L"3.3.122.0";
    // An item named like a fixed member replaces its value in place, so client_id becomes override
    // instead of cid, while the new name hw_id goes after the fixed members.
    request.items = {{L"hw_id", L"h"}, {L"client_id", L"override"}};
    request.keyTypes = {{L"mail", L"x"}};
    EnrollAppEntry entry;
    entry.ppItems = {{L"k", L"v"}};
    entry.keyTypes = {{L"mail", L"x"}};
    entry.sdk = {L"1", L"f|on"};
    // app-b is put in first, yet the expected text lists app-a first, so the order of insertion
    // does not decide the order of the output. The default entry for app-a shows that empty fields
    // are still written.
    request.apps[L"app-b"] = entry;
    request.apps[L"app-a"] = EnrollAppEntry{};
    std::wstring text;
    ASSERT_TRUE(EnrollRequest::ToJson(request, text));
    EXPECT_EQ(text,
              L"{\n"
              L"    \"enroll_request\": {\n"
              L"        \"client_id\": \"override\",\n"
              L"        \"sdk_version\": \"3.3.122.0\",\n"
              L"        \"application_id\": \"core\",\n"
              L"        \"additional_info\": \"\",\n"
              L"        \"QEL_Feature_Status\": \"\",\n"
              L"        \"hw_id\": \"h\"\n"
              L"    },\n"
              L"    \"key_types\": {\n        \"mail\": \"x\"\n    },\n"
              L"    \"apps\": {\n"
              L"        \"app-a\": [\n            {\n"
              L"                \"PP\": {\n                    \"key_types\": {}\n                },\n"
              L"                \"sdk\": {\n                    \"app_status\": \"\",\n"
              L"                    \"feature_status\": \"\"\n                }\n"
              L"            }\n        ],\n"
              L"        \"app-b\": [\n            {\n"
              L"                \"PP\": {\n                    \"k\": \"v\",\n"
              L"                    \"key_types\": {\n                        \"mail\": \"x\"\n                    }\n"
              L"                },\n"
              L"                \"sdk\": {\n                    \"app_status\": \"1\",\n"
              L"                    \"feature_status\": \"f|on\"\n                }\n"
              L"            }\n        ]\n"
              L"    }\n"
              L"}");
}

}  // namespace
