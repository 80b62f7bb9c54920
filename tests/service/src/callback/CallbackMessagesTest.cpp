// The three JSON records of the callback road: their written form, and what a reader takes from
// texts of every shape.
#include "callback/CallbackMessages.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

TEST(CallbackMessageTest, WritesTheTypeAsTextMembersInOrderAndTrimmed) {
    // The initialiser order is library, function, message, type, while the written text puts the
    // type first as "id".
    CallbackMessage call{L"  C:\\apps\\lib.dll ", L"QELDeviceIdChanged", L" id-1\t", 1};
    EXPECT_EQ(call.ToString(),
              L"{\n    \"id\": \"1\",\n    \"dllToLoad\": \"C:\\\\apps\\\\lib.dll\",\n"
              L"    \"functionToCall\": \"QELDeviceIdChanged\",\n    \"msgToSend\": \"id-1\"\n}");
}

// Only text that is no JSON object fails to parse. Inside an object a member of the wrong kind
// falls back to its default: "2a" gives id 0, not 2, and a numeric dllToLoad gives an empty path.
TEST(CallbackMessageTest, ReadsEveryShapeOfText) {
    struct Case {
        const wchar_t* text;
        bool parses;
        std::int32_t id;
        const wchar_t* library;
    };
    const Case cases[] = {
        {L"{\"id\":\"2\",\"dllToLoad\":\" C:\\\\a.dll \"}", true, 2, L"C:\\a.dll"},
        {L"{\"id\":2,\"dllToLoad\":\"x\"}", true, 2, L"x"},
        {L"{\"id\":\"2a\",\"dllToLoad\":\"x\"}", true, 0, L"x"},
        {L"{\"id\":\"\",\"dllToLoad\":7}", true, 0, L""},
        {L"{\"id\":true}", true, 0, L""},
        {L"[1,2]", false, 0, L""},
        {L"\"text\"", false, 0, L""},
        {L"{\"id\":", false, 0, L""},
        {L"", false, 0, L""},
    };
    for (const auto& c : cases) {
        // A fresh record for each row, so the 0 and the empty path expected after a failed parse
        // are not left over from an earlier row.
        CallbackMessage call;
        EXPECT_EQ(call.Parse(c.text), c.parses) << c.text;
        EXPECT_EQ(call.id, c.id) << c.text;
        EXPECT_EQ(call.dllToLoad, c.library) << c.text;
    }
}

TEST(CallbackMessageTest, RoundTripsUnicode) {
    // The message is itself JSON, so its quotes must be escaped on writing and unescaped exactly
    // once on reading.
    CallbackMessage call{L"C:\\Programme\\\u00c4pfel\\lib.dll", L"OnCommand", L"{\"x\":\"\u65e5\u672c\"}", 0};
    CallbackMessage read;
    ASSERT_TRUE(read.Parse(call.ToString()));
    EXPECT_EQ(read.dllToLoad, call.dllToLoad);
    EXPECT_EQ(read.msgToSend, call.msgToSend);
    EXPECT_EQ(read.functionToCall, L"OnCommand");
}

TEST(RegistrationInfoTest, NeedsEventCategoryAndEventId) {
    struct Case {
        const wchar_t* text;
        bool parses;
    };
    // The required members must be strings with something left after trimming: three spaces or the
    // number 5 count as missing. A library path is not required for the failing rows to fail.
    const Case cases[] = {
        {L"{\"eventcategory\":\"core\",\"eventid\":\"deviceidflip\",\"libpath\":\" C:\\\\l.dll \"}", true},
        {L"{\"eventcategory\":\"core\"}", false},
        {L"{\"eventcategory\":\"core\",\"eventid\":\"   \"}", false},
        {L"{\"eventcategory\":\"core\",\"eventid\":5}", false},
        {L"not json", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        RegistrationInfo info;
        EXPECT_EQ(info.Parse(c.text), c.parses) << c.text;
    }
    RegistrationInfo info;
    ASSERT_TRUE(info.Parse(cases[0].text));
    EXPECT_EQ(info.libpath, L"C:\\l.dll");
}

TEST(EventCallbackArgsTest, WritesInOrderAndReadsBackUnderTheSameRule) {
    EventCallbackArgs args{L"core ", L" deviceidflip", L"{\"a\":1}", L"ctx"};
    const std::wstring text = args.ToString();
    // The outer spaces are gone from both names, and the JSON in eventdata stays a string with
    // escaped quotes instead of becoming a nested object.
    EXPECT_EQ(text, L"{\n    \"eventcategory\": \"core\",\n    \"eventid\": \"deviceidflip\",\n"
                    L"    \"eventdata\": \"{\\\"a\\\":1}\",\n    \"contextdata\": \"ctx\"\n}");
    EventCallbackArgs read;
    ASSERT_TRUE(read.Parse(text));
    EXPECT_EQ(read.eventdata, L"{\"a\":1}");
    // Without an eventid the text is refused, just as RegistrationInfo refuses it.
    EXPECT_FALSE(EventCallbackArgs{}.Parse(L"{\"eventcategory\":\"core\"}"));
}
