// The event-category view of a policy: built-in and custom categories from the raw settings with
// their "re" fall-backs, source-id black-lists, upload services, regex rules and their validity,
// and a view that is built once per object.
#include "policydata/EventCategorySettings.h"

#include "policydata/RegexFilterRule.h"
#include "policydata/TvPolicyDefault.h"
#include "policydata/TvPolicySerializer.h"

#include <gtest/gtest.h>

using namespace Torvan::TVQEL;
using Strings = std::vector<std::wstring>;

namespace {

// The defaults with a document's general settings (the inside of the object) read over them.
CTvPolicySerializer Policy(const std::wstring& settings) {
    // Every test policy is built in two layers, so a key that the settings leave out still has its
    // default: without "log_event_enabled" in the settings, the raw text stays "0".
    CTvPolicySerializer policy;
    // The defaults have to go in first. They overwrite the policy id and the keys they know, so
    // filling after Load would wipe out the settings under test.
    TvPolicyDefault::FillDefaultPolicy(L"", policy);
    // The settings are pasted in as bare JSON members, without outer braces. The id "P7" given
    // here is what later shows up as policyId in the category views. A failed load is reported but
    // does not stop the test.
    EXPECT_TRUE(policy.Load(L"{\"policy_id\":\"P7\",\"policy_version\":\"1\",\"policy_general_settings\":{" + settings +
                            L"}}"));
    return policy;
}

// The policy is taken by non-const reference because the first call builds the view inside that
// very object. The call must return true even for a name that is no category, which the tests with
// "nosuch" and "LOG" rely on.
EventCategorySettings Category(CTvPolicySerializer& policy, const std::wstring& name) {
    EventCategorySettings settings;
    EXPECT_TRUE(policy.GetEventCategorySettings(name, settings));
    return settings;
}

}  // namespace

TEST(EventCategorySettingsTest, BuiltInCategoriesTakeTheirKeysAndTheReFallBacks) {
    // List values are JSON texts inside JSON strings and so are escaped twice: after loading,
    // log_modules_filter holds the text ["m1","",3,"m2"].
    auto policy = Policy(
        L"\"log_event_enabled\":\"1\",\"log_event_upload_interval\":\"60\",\"warning_event_upload_interval\":\"-5\","
        L"\"re_arefilters_blacklist\":\"1\",\"log_arefilters_blacklist\":\"0\",\"re_enable_raw\":\" 2\","
        L"\"log_modules_filter\":\"[\\\"m1\\\",\\\"\\\",3,\\\"m2\\\"]\",\"re_raw_columnnames\":\"[\\\"c\\\"]\","
        L"\"re_max_size_event\":\"100\",\"re_metering_nodes\":\" a, b ,,c\",\"re_max_upload_size_batch\":\"4096\"");
    Strings names;
    policy.GetEventCategories(names);
    // Without custom events the list holds just the built-in names, in this fixed order.
    EXPECT_EQ(names, (Strings{L"log", L"warning", L"exception", L"instru", L"tracking", L"genappevent"}));

    const auto log = Category(policy, L"log");
    EXPECT_EQ(log.policyId, L"P7");
    EXPECT_TRUE(log.enabled);
    EXPECT_EQ(log.uploadInterval, 60);
    EXPECT_FALSE(log.filtersAreBlacklist);  // its own key wins over the fall-back
    EXPECT_TRUE(log.rawOutput);             // "re_enable_raw": leading blanks are skipped
    // A JSON array keeps its non-empty strings only: the "" and the number 3 are dropped without
    // spoiling the rest.
    EXPECT_EQ(log.moduleFilter, (Strings{L"m1", L"m2"}));
    // The document has no "log_raw_columnnames", so the value comes from the "re_" key.
    EXPECT_EQ(log.rawColumnNames, (Strings{L"c"}));
    EXPECT_EQ(log.maxEventSize, 2048);  // at least 2048
    // A comma list follows another rule than a JSON array: each piece is trimmed, but an empty
    // piece stays. " a, b ,,c" therefore gives four entries, the third of them empty.
    EXPECT_EQ(log.meteringNodes, (Strings{L"a", L"b", L"", L"c"}));
    EXPECT_EQ(log.maxUploadBatchSize, 4096);
    EXPECT_EQ(log.uploadServices, (Strings{L"QEL_GenAnalytics", L"QEL_DataAnalytics"}));  // reportevent_flume 3
    // Neither this switch nor the byte count below is in the document; both come from the default
    // policy.
    EXPECT_TRUE(log.sizeRestrictionEnabled);
    EXPECT_EQ(log.logByteCount, 1000);

    const auto warning = Category(policy, L"warning");
    // The -5 is not replaced by the policy default for warnings, which is 1400, but by one day in
    // seconds, the same interval that an unknown name gets.
    EXPECT_EQ(warning.uploadInterval, 86400);  // a negative interval
    EXPECT_TRUE(warning.filtersAreBlacklist);   // from "re_"
    EXPECT_FALSE(warning.enabled);              // the defaults' raw "0"
    EXPECT_TRUE(Category(policy, L"exception").enabled);
}

TEST(EventCategorySettingsTest, DataCollectionOffDisablesEveryCategory) {
    // "log" is switched on by its own key, "exception" and "instru" by the defaults, and "mine" by
    // being listed as a custom event. The collection switch has to win over all three ways.
    auto policy = Policy(L"\"event_data_collection\":\"0\",\"log_event_enabled\":\"1\",\"custom_events\":\"mine\"");
    for (const wchar_t* name : {L"log", L"exception", L"instru", L"mine"}) EXPECT_FALSE(Category(policy, name).enabled);
}

TEST(EventCategorySettingsTest, TypedJsonBooleansDoNotReachTheRawView) {
    // The value is a bare true and not the text "1". The typed field takes it, but the raw map
    // keeps the default "0", and the category view reads the raw map.
    auto policy = Policy(L"\"log_event_enabled\":true");
    EXPECT_TRUE(policy.generalSettings.log_event_enabled);
    EXPECT_FALSE(Category(policy, L"log").enabled);
}

TEST(EventCategorySettingsTest, CustomEvents) {
    // Entries are separated by commas and have the form name:interval. "Third:" has an empty
    // interval and "Fourth:1:2" one colon too many, so neither yields an interval of its own. The
    // comma at the end adds no empty name.
    auto policy = Policy(
        L"\"custom_events\":\"MyEvent:600, Other ,Third:,Fourth:1:2,\",\"myevent_event_enabled\":\"0\","
        L"\"other_event_upload_interval\":\"77\",\"genappevent_event_upload_interval\":\"1234\"");
    Strings names;
    policy.GetEventCategories(names);
    // Custom names are trimmed, put in lower case and appended after the built-in ones in the
    // order of the text.
    EXPECT_EQ(names, (Strings{L"log", L"warning", L"exception", L"instru", L"tracking", L"genappevent", L"myevent",
                              L"other", L"third", L"fourth"}));
    // The stored text is put in lower case as a whole, but its blanks stay; only the names taken
    // from it are trimmed.
    EXPECT_EQ(policy.generalSettings.custom_events, L"myevent:600, other ,third:,fourth:1:2,");
    const auto& raw = policy.generalSettings.rawValues;
    EXPECT_EQ(raw.at(L"myevent_event_enabled"), L"1");  // listed means on
    EXPECT_EQ(raw.at(L"myevent_event_upload_interval"), L"600");
    EXPECT_EQ(raw.at(L"other_event_upload_interval"), L"77");  // the policy's own value stays
    // With no usable interval of its own a custom category takes the one of genappevent. That is
    // 1234 from this document, not the default 14400.
    EXPECT_EQ(raw.at(L"third_event_upload_interval"), L"1234");
    EXPECT_EQ(raw.at(L"fourth_event_upload_interval"), L"1234");

    // A new object is used so that the settings are asked for with no GetEventCategories call
    // before. The custom category must be found all the same, with its "0" turned into on.
    auto fresh = Policy(L"\"custom_events\":\"MyEvent:600\",\"myevent_event_enabled\":\"0\"");
    const auto mine = Category(fresh, L"myevent");
    EXPECT_TRUE(mine.enabled);
    EXPECT_EQ(mine.uploadInterval, 600);
}

TEST(EventCategorySettingsTest, SourceIdBlacklists) {
    // An entry is source:category|category. "Src2" and "src5:" name no category and so count for
    // every one. "src3:a:b" has a second colon, "src4" names an unknown category and "src6:|" only
    // empty ones, so these three end up in none of the lists checked here.
    auto policy = Policy(L"\"re_sourceids_blacklist\":\"SRC1:Log| warning ,Src2, src3:a:b,src4:nocat,src5:,src6:|\"");
    std::map<std::wstring, Strings> lists;
    Strings names;
    policy.GetEventCategories(names);
    // The names are an input here, so GetEventCategories has to run first to supply them.
    policy.GetSourceIdBlacklists(names, lists);
    EXPECT_EQ(lists.at(L"log"), (Strings{L"src1", L"src2", L"src5"}));
    EXPECT_EQ(lists.at(L"warning"), (Strings{L"src1", L"src2", L"src5"}));
    // src1 names only log and warning, so instru is left with the two sources that apply
    // everywhere.
    EXPECT_EQ(lists.at(L"instru"), (Strings{L"src2", L"src5"}));
    // The category view must carry the same list as the direct call.
    EXPECT_EQ(Category(policy, L"log").sourceIdBlacklist, (Strings{L"src1", L"src2", L"src5"}));
}

TEST(EventCategorySettingsTest, UploadServices) {
    // The second list shows what is left when a name has no keys of its own. An own key counts as
    // soon as it is present, even as "[]" or as text that is no JSON. The "re_" list is then
    // skipped and reportevent_flume decides: 1 gives QEL_DataAnalytics, 2 gives QEL_GenAnalytics,
    // 3 both and 0 none.
    const struct {
        const char* name;
        std::wstring settings;
        Strings log;
        Strings other;  // a name that is no category
    } cases[] = {
        {"flume 2", L"\"reportevent_flume\":\"2\"", {L"QEL_GenAnalytics"}, {L"QEL_GenAnalytics"}},
        {"re_upload_url", L"\"re_upload_url\":\"[\\\"S1\\\",\\\"\\\"]\"", {L"S1"}, {L"S1"}},
        {"own empty array hides re_upload_url",
         L"\"re_upload_url\":\"[\\\"S1\\\"]\",\"log_upload_url\":\"[]\",\"reportevent_flume\":\"1\"",
         {L"QEL_DataAnalytics"},
         {L"S1"}},
        {"an unparsable own value hides re_upload_url too", L"\"re_upload_url\":\"[\\\"S1\\\"]\",\"log_upload_url\":\"S2\"",
         {L"QEL_GenAnalytics", L"QEL_DataAnalytics"}, {L"S1"}},
        {"nothing at all", L"\"reportevent_flume\":\"0\"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a policy of its own, because the view is built once per object and a
        // second set of settings would not reach it.
        auto policy = Policy(c.settings);
        EXPECT_EQ(Category(policy, L"log").uploadServices, c.log);
        EXPECT_EQ(Category(policy, L"nosuch").uploadServices, c.other);
    }
}

TEST(EventCategorySettingsTest, UnknownNamesGetTheDefaultRecordAndTheViewIsBuiltOnce) {
    auto policy = Policy(L"\"log_event_enabled\":\"1\"");
    // Names are compared exactly, so "LOG" does not find "log". This loop also makes the first
    // calls on the policy and thereby builds the view that the later checks look at.
    for (const wchar_t* name : {L"LOG", L"nosuch", L""}) {
        const auto other = Category(policy, name);
        EXPECT_FALSE(other.enabled);
        EXPECT_EQ(other.uploadInterval, 86400);
        // The default record is not entirely blank: it still carries the id of the policy.
        EXPECT_EQ(other.policyId, L"P7");
    }
    EXPECT_TRUE(Category(policy, L"log").enabled);
    // A later document leaves the built view alone; a copy carries the view along.
    ASSERT_TRUE(policy.Load(L"{\"policy_id\":\"P8\",\"policy_version\":\"2\",\"policy_general_settings\":"
                            L"{\"log_event_enabled\":\"0\"}}"));
    EXPECT_TRUE(Category(policy, L"log").enabled);
    CTvPolicySerializer copy = policy;
    // By now the policy itself has loaded "P8". Getting P7 from the copy shows that the built view
    // was copied and not built anew from the later document.
    EXPECT_EQ(Category(copy, L"log").policyId, L"P7");
}

TEST(EventCategorySettingsTest, ClearKeepsThePolicyIdAndTheExtraFilter) {
    EventCategorySettings s;
    s.policyId = L"P";
    s.extraFilter = {L"x"};
    s.enabled = true;
    s.uploadInterval = 5;
    s.uploadServices = {L"s"};
    // Clear resets what was read for a category but keeps the two fields that the first two checks
    // name.
    s.Clear();
    EXPECT_EQ(s.policyId, L"P");
    EXPECT_EQ(s.extraFilter, (Strings{L"x"}));
    EXPECT_FALSE(s.enabled);
    // A cleared object is not the default record: its interval is 0, while an unknown category
    // gets 86400.
    EXPECT_EQ(s.uploadInterval, 0);
    EXPECT_TRUE(s.uploadServices.empty());
}

TEST(RegexFilterRuleTest, OnlyValidRulesAreKept) {
    // A rule needs a text id and at least one entry in header or data. One blank value in either
    // map rejects the whole rule, while a member that is no string is merely skipped. Of the eight
    // elements only the first and the last pass.
    const std::wstring text =
        L"[{\"id\":\" r1 \",\"header\":{\" Name \":\" v \"},\"isand\":\"0\"},"
        L"{\"header\":{\"a\":\"b\"}},"                          // no id
        L"{\"id\":\"r3\"},"                                      // no entries
        L"{\"id\":\"r4\",\"data\":{\"a\":\"  \"}},"             // a blank value
        L"{\"id\":\"r5\",\"data\":{\"k\":\"x\"},\"header\":{\"h\":\"\"}},"  // a blank header value
        L"{\"id\":5,\"data\":{\"k\":\"x\"}},"                    // id of another type
        L"\"not a rule\","
        L"{\"id\":\"r8\",\"data\":{\"k\":\"x\",\"n\":1},\"isand\":true}]";
    // The list starts with an old rule to show that a successful load replaces the content instead
    // of adding to it.
    std::vector<RegexFilterRule> rules{RegexFilterRule{L"old", {}, {}, false}};
    ASSERT_TRUE(RegexFilterRule::LoadValidList(text, rules));
    // This has to be an ASSERT, since the lines below index both elements.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, L"r1");
    EXPECT_EQ(rules[0].header, (std::map<std::wstring, std::wstring>{{L"Name", L"v"}}));  // case kept
    // "isand" is accepted as the text "0" here and as a JSON true in the last rule.
    EXPECT_FALSE(rules[0].isand);
    EXPECT_EQ(rules[1].id, L"r8");
    EXPECT_EQ(rules[1].data.size(), 1u);  // the number is no string member
    EXPECT_TRUE(rules[1].isand);

    // Nothing usable: false and no rules; not JSON: false and the list as it was.
    EXPECT_FALSE(RegexFilterRule::LoadValidList(L"[{\"id\":\"x\"}]", rules));
    EXPECT_TRUE(rules.empty());
    rules = {RegexFilterRule{L"kept", {}, {}, false}};
    EXPECT_FALSE(RegexFilterRule::LoadValidList(L"[{", rules));
    EXPECT_EQ(rules.size(), 1u);
    std::vector<RegexFilterRule> none;
    EXPECT_TRUE(RegexFilterRule::ParseList(L"{\"id\":\"x\"}", none));  // no array: no rules
    EXPECT_TRUE(none.empty());
}

TEST(RegexFilterRuleTest, WrittenForm) {
    // The first id has blanks around it and the second is empty, which are the two cases the
    // writer treats specially: it trims the one and leaves the "id" member out for the other.
    std::vector<RegexFilterRule> rules{{L" id ", {{L"h", L"v"}}, {}, true}, {L"", {}, {{L"d", L"x"}}, false}};
    jsonutils::Document doc = jsonutils::NewDocument();
    RegexFilterRule::SerializeList(rules, doc, doc.GetAllocator(), jsonutils::Direction::Save);
    // Empty maps are still written as {}, and "isand" is written as the text "1" or "0", never as
    // a JSON boolean.
    EXPECT_EQ(jsonutils::WriteCompact(doc),
              L"[{\"id\":\"id\",\"header\":{\"h\":\"v\"},\"data\":{},\"isand\":\"1\"},"
              L"{\"header\":{},\"data\":{\"d\":\"x\"},\"isand\":\"0\"}]");
    std::vector<RegexFilterRule> back;
    // ParseList does not check the rules. The second one has no id and would be dropped by
    // LoadValidList, yet it comes back here.
    ASSERT_TRUE(RegexFilterRule::ParseList(jsonutils::WriteCompact(doc), back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].id, L"id");
    EXPECT_TRUE(back[0].isand);
    EXPECT_EQ(back[1].data.at(L"d"), L"x");
}

TEST(EventCategorySettingsTest, RegexRulesOfACategory) {
    // Three ways to the result: log has a valid rule of its own, warning has no key and falls back
    // to the "re_" rule, which has no entries, and instru has a text that does not parse.
    auto policy = Policy(L"\"log_regex_filter\":\"[{\\\"id\\\":\\\"r\\\",\\\"data\\\":{\\\"k\\\":\\\" x \\\"}}]\","
                         L"\"re_regex_filter\":\"[{\\\"id\\\":\\\"bad\\\"}]\",\"instru_regex_filter\":\"{broken\"");
    const auto log = Category(policy, L"log");
    ASSERT_EQ(log.regexFilterRules.size(), 1u);
    EXPECT_EQ(log.regexFilterRules[0].data.at(L"k"), L"x");  // kept rules carry trimmed values
    EXPECT_TRUE(Category(policy, L"warning").regexFilterRules.empty());
    // The broken text leaves the category without rules but does not make the call fail.
    EXPECT_TRUE(Category(policy, L"instru").regexFilterRules.empty());
}
