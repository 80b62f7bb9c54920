// The command record: what its JSON reader accepts, the member order and forms it writes, and how
// push update fields are decoded and merged into it.
#include "messaging/CommandMessageRecord.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;

namespace {

// Feeds JSON texts and push update fields to the command record and checks its members, its
// parameter list and the text it writes. Reading is lenient: a value in a form the record does not
// accept is passed over and the member keeps what it had. The checked read adds the demand for a
// type and an id. Updates follow a second road, where fields are first unescaped, then merged by
// position, and the parameters are replaced separately.
TEST(CommandMessageRecord, KeyTypeIdAndRealTimeFlagForms) {
    struct Case {
        const wchar_t* json;
        int keyTypeId;
        bool realTime;
    };
    const Case cases[] = {
        {LR"({"key_type_id": "007"})", 7, true},
        {LR"({"key_type_id": "-7"})", 3, true},
        {LR"({"key_type_id": 7.5})", 3, true},
        {LR"({"key_type_id": -7})", -7, true},
        {LR"({"key_type_id": "99999999999"})", 3, true},
        {LR"({"IsRealTimeMsg": "no"})", 3, true},
        {LR"({"IsRealTimeMsg": ""})", 3, true},
        {LR"({"IsRealTimeMsg": "0"})", 3, false},
        {LR"({"IsRealTimeMsg": "false"})", 3, false},
        {LR"({"IsRealTimeMsg": false})", 3, false},
    };
    for (const Case& c : cases) {
        CommandMessageRecord record;
        // A value other than the default 0, so a refused form is seen to leave the member alone. A
        // text may hold digits only, so "-7" is refused while the number -7 is taken; 99999999999
        // does not fit an int.
        record.key_type_id = 3;
        ASSERT_TRUE(record.FromJson(c.json)) << c.json;
        EXPECT_EQ(record.key_type_id, c.keyTypeId) << c.json;
        // The flag is true in a new record, and of these forms only "0", "false" and the JSON
        // false turn it off; an empty text or "no" does not.
        EXPECT_EQ(record.IsRealTimeMsg, c.realTime) << c.json;
    }
}

TEST(CommandMessageRecord, ReadsTrimmedStringsAndWritesTheNamedMembersFirst) {
    CommandMessageRecord record;
    ASSERT_TRUE(record.FromJson(LR"({"command_type": " scan ", "x": 5, "y": "a"})"));
    EXPECT_EQ(record.command_type, L"scan");
    // The number 5 is dropped because only strings become parameters. The command type is kept
    // here as well as in its own member.
    const stringutils::PairList expected = {{L"command_type", L"scan"}, {L"y", L"a"}};
    EXPECT_EQ(record.params, expected);
    // The number and the flag are written as strings, "0" and "1". The command type appears once,
    // although the parameters hold it too.
    EXPECT_EQ(record.ToJsonText(),
              L"{\n    \"key_type_id\": \"0\",\n    \"command_type\": \"scan\",\n    \"error_code\": \"\",\n"
              L"    \"key_value\": \"\",\n    \"command_unique_id\": \"\",\n    \"command_string\": \"\",\n"
              L"    \"IsRealTimeMsg\": \"1\",\n    \"y\": \"a\"\n}");
}

TEST(CommandMessageRecord, ParametersNeverOverrideTheNamedMembers) {
    CommandMessageRecord record;
    record.command_type = L"scan";
    record.command_unique_id = L"id-1";
    // The first entry clashes with a named member and must lose to it. Of the two entries called p
    // the later one wins.
    record.params = {{L"command_type", L"other"}, {L"p", L"1"}, {L"p", L"2"}, {L" ", L"x"}};
    CommandMessageRecord back;
    ASSERT_TRUE(back.FromJsonChecked(record.ToJsonText()));
    EXPECT_EQ(back.command_type, L"scan");
    const std::wstring text = record.ToJsonText();
    EXPECT_EQ(text.find(L"other"), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"\"p\": \"2\""), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"\"p\": \"1\""), std::wstring::npos) << text;
}

TEST(CommandMessageRecord, CheckedReadNeedsTypeAndId) {
    CommandMessageRecord record;
    EXPECT_FALSE(record.FromJson(L"{not json"));
    // Valid JSON that is not an object passes the plain read; only text that cannot be parsed
    // fails it.
    EXPECT_TRUE(record.FromJson(L"[1]"));
    // The blanks are trimmed away, which leaves the id empty and so missing.
    EXPECT_FALSE(record.FromJsonChecked(LR"({"command_type": "scan", "command_unique_id": "  "})"));
    // A number is not read as the command type. A fresh record is used so that no type from an
    // earlier read can stand in for it.
    EXPECT_FALSE(CommandMessageRecord().FromJsonChecked(LR"({"command_unique_id": "1", "command_type": 4})"));
    EXPECT_TRUE(CommandMessageRecord().FromJsonChecked(LR"({"command_unique_id": "1", "command_type": "t"})"));
}

TEST(CommandMessageRecord, UpdateFieldsAreDecodedOneByOne) {
    struct Case {
        const wchar_t* field;
        const wchar_t* decoded;
    };
    // A lone mark means an empty field, and a doubled one stands for the mark itself. In "a$" the
    // mark is ordinary text. An escape needs four hex digits, in either case; a short or broken
    // one stays as written.
    const Case cases[] = {
        {L"$", L""},          {L"#", L""},         {L"$$", L"$"},           {L"##", L"#"},
        {L"a$", L"a$"},       {L"\\u0041\\u0042c", L"ABc"}, {L"\\u00e9\\u00C9", L"\u00e9\u00c9"},
        {L"\\u004", L"\\u004"}, {L"\\u00G1x", L"\\u00G1x"}, {L"plain", L"plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(UnescapeToken(c.field), c.decoded) << c.field;
}

TEST(CommandMessageRecord, UpdatesMergeIntoTheRecord) {
    CommandMessageRecord record;
    // Fields count by position: here the key type is at index 1, the unique id at 3, the command
    // type at 4 and the error code at 5.
    record.MergeUpdateFields({L"1", L"12", L"kv", L"id-1", L"scan", L"", L""});
    EXPECT_EQ(record.key_type_id, 12);
    EXPECT_EQ(record.command_type, L"scan");
    // Empty fields mean no change, so the type and the 12 survive while the id is replaced.
    record.MergeUpdateFields({L"1", L"", L"", L"id-2", L"", L"e1", L""});
    EXPECT_EQ(record.command_type, L"scan");
    EXPECT_EQ(record.command_unique_id, L"id-2");
    EXPECT_EQ(record.key_type_id, 12);
    EXPECT_EQ(record.error_code, L"e1");
    EXPECT_TRUE(record.command_string.empty());
    EXPECT_TRUE(record.IsRealTimeMsg);

    EXPECT_TRUE(record.ApplyUpdateParams(LR"({"a": " 1 ", "n": 2})"));
    const stringutils::PairList one = {{L"a", L"1"}};
    EXPECT_EQ(record.params, one);
    // Empty text leaves the parameters as they are and still succeeds.
    EXPECT_TRUE(record.ApplyUpdateParams(L""));
    EXPECT_EQ(record.params, one);
    // An object without any string member is refused like broken JSON, and the old list stays.
    EXPECT_FALSE(record.ApplyUpdateParams(LR"({"n": 2})"));
    EXPECT_FALSE(record.ApplyUpdateParams(L"not json"));
    EXPECT_EQ(record.params, one);
    // The doubled mark decodes to a single "#", which clears the list. A lone "#" would decode to
    // empty text and so keep it.
    EXPECT_TRUE(record.ApplyUpdateParams(UnescapeToken(L"##")));
    EXPECT_TRUE(record.params.empty());
}

}  // namespace
