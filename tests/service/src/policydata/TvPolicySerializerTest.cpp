// The policy document: reading rules per value type, the raw value map, layering, the written
// form, the record's initial and reset values, and the policy request parameters.
#include "policydata/TvPolicySerializer.h"

#include "base/JsonUtils.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Torvan::TVQEL;
using S = PolicyGeneralSettings;

namespace {

// Wraps a settings fragment in a whole policy document. The fragment goes in verbatim, so callers
// bring their own quotes and commas but no outer braces. The id and version are placed between
// quotes without escaping. Both have defaults because Load refuses a document that lacks the
// version.
std::wstring Doc(const std::wstring& settings, const std::wstring& id = L"p1", const std::wstring& version = L"2") {
    return L"{\"policy_id\":\"" + id + L"\",\"policy_version\":\"" + version +
           L"\",\"policy_general_settings\":{" + settings + L"}}";
}

// Every key in binding order.
const wchar_t* const kKeyOrder[] = {
    L"policy_expiry", L"policyrefresh_task_interval", L"custompolicyrefresh_task_interval",
    L"log_event_upload_interval", L"tracking_event_upload_interval", L"exception_event_upload_interval",
    L"warning_event_upload_interval", L"instru_event_upload_interval", L"genappevent_event_upload_interval",
    L"message_ack_interval", L"event_data_collection", L"log_event_enabled", L"tracking_event_enabled",
    L"exception_event_enabled", L"warning_event_enabled", L"instru_event_enabled", L"genappevent_event_enabled",
    L"custom_events", L"reportevent_flume", L"genericcache_task_interval", L"server_down_retrycount",
    L"server_down_ttl", L"enrollment_sync_interval", L"maxnonce_count", L"enrollment_data_upload_interval",
    L"context_upload_interval", L"contextenroll_datachange_delay", L"keys_for_immediate_enrollment",
    L"user_info_keys_for_immediate_enrollment", L"enrollment_data_immediate_upload_enabled",
    L"enrollment_data_immediate_upload_enabled_For_User_Info", L"qel_ft_params", L"qel_ft_extended_params",
    L"cdc_ttl_deep_security", L"cdc_ttl_device_list", L"cdc_ttl_unprotected_device_list", L"cdc_ttl_update_device",
    L"cdc_ttl_discover_device", L"devicediscovery_upload_interval", L"cdc_ttl_firstdevice_upload",
    L"cdc_maxdevices_per_upload", L"cdc_age_devicehistory_days", L"dd_maxDevicesSeenInLastNdays",
    L"dd_maxDeviceAgeFilterInDays", L"dd_maxDevicesToUploadForCrowdedNetwork", L"dd_maxNetworkCount",
    L"dd_networkheuristics", L"er_exponentialRetryStats", L"er_exponential_Retry", L"er_Reporting_Enabled",
    L"randomization_pending_interval", L"randomization_time_range", L"randomization_enabled",
    L"randomization_reporting_enabled", L"re_sourceids_blacklist", L"re_metering_nodes",
    L"re_size_restriction_enabled", L"re_max_size_event", L"re_max_upload_size_batch", L"re_report_rejected_event",
    L"re_log_data_enabled", L"re_log_byte_count", L"tel_fcaggregation_enabled", L"tel_components_flag",
    L"tel_events_threshold", L"tel_uploadInterval", L"off_clid_throttle_prct"};

// Initial and after-reset values of every key (nullopt: a reset keeps the value).
struct IntRow { const wchar_t* key; int S::*field; int initial; std::optional<int> reset; };
// An engaged false and an empty optional mean different things here: the first says that a reset
// clears the flag, the second that a reset leaves it alone.
struct BoolRow { const wchar_t* key; bool S::*field; bool initial; std::optional<bool> reset; };
// There is no initial column because each text is expected to start empty.
struct TextRow { const wchar_t* key; std::wstring S::*field; std::optional<std::wstring> reset; };
// Shorthand for the tables below. It converts to an empty optional, which the reset checks turn
// back into the value the field had before Reset.
const std::nullopt_t kept = std::nullopt;

// Member pointers let one loop read or write each field on any settings object. Initial and reset
// values are separate columns because Reset does not rebuild a fresh record: cdc_ttl_device_list
// starts at 30 but resets to 0, and enrollment_sync_interval starts at -1 but keeps whatever it
// holds.
const IntRow kInts[] = {
    {L"policy_expiry", &S::policy_expiry, 0, 0},
    {L"policyrefresh_task_interval", &S::policyrefresh_task_interval, 0, kept},
    {L"custompolicyrefresh_task_interval", &S::custompolicyrefresh_task_interval, 0, kept},
    {L"log_event_upload_interval", &S::log_event_upload_interval, 0, 0},
    {L"tracking_event_upload_interval", &S::tracking_event_upload_interval, 0, 0},
    {L"exception_event_upload_interval", &S::exception_event_upload_interval, 0, 0},
    {L"warning_event_upload_interval", &S::warning_event_upload_interval, 0, 0},
    {L"instru_event_upload_interval", &S::instru_event_upload_interval, 0, 0},
    {L"genappevent_event_upload_interval", &S::genappevent_event_upload_interval, 0, 0},
    {L"message_ack_interval", &S::message_ack_interval, 0, 0},
    {L"reportevent_flume", &S::reportevent_flume, 0, 0},
    {L"genericcache_task_interval", &S::genericcache_task_interval, 0, kept},
    {L"server_down_retrycount", &S::server_down_retrycount, 0, 0},
    {L"server_down_ttl", &S::server_down_ttl, 0, 0},
    {L"enrollment_sync_interval", &S::enrollment_sync_interval, -1, kept},
    {L"maxnonce_count", &S::maxnonce_count, 0, 0},
    {L"enrollment_data_upload_interval", &S::enrollment_data_upload_interval, -1, -1},
    {L"context_upload_interval", &S::context_upload_interval, -1, -1},
    {L"contextenroll_datachange_delay", &S::contextenroll_datachange_delay, 0, 0},
    {L"cdc_ttl_deep_security", &S::cdc_ttl_deep_security, 30, 0},
    {L"cdc_ttl_device_list", &S::cdc_ttl_device_list, 30, 0},
    {L"cdc_ttl_unprotected_device_list", &S::cdc_ttl_unprotected_device_list, 30, 0},
    {L"cdc_ttl_update_device", &S::cdc_ttl_update_device, 30, 0},
    {L"cdc_ttl_discover_device", &S::cdc_ttl_discover_device, 30, 0},
    {L"devicediscovery_upload_interval", &S::devicediscovery_upload_interval, -1, -1},
    {L"cdc_ttl_firstdevice_upload", &S::cdc_ttl_firstdevice_upload, 0, 0},
    {L"cdc_maxdevices_per_upload", &S::cdc_maxdevices_per_upload, 0, 0},
    {L"cdc_age_devicehistory_days", &S::cdc_age_devicehistory_days, 0, 0},
    {L"dd_maxDevicesSeenInLastNdays", &S::dd_maxDevicesSeenInLastNdays, 0, kept},
    {L"dd_maxDeviceAgeFilterInDays", &S::dd_maxDeviceAgeFilterInDays, 0, kept},
    {L"dd_maxDevicesToUploadForCrowdedNetwork", &S::dd_maxDevicesToUploadForCrowdedNetwork, 0, kept},
    {L"dd_maxNetworkCount", &S::dd_maxNetworkCount, 0, kept},
    {L"randomization_pending_interval", &S::randomization_pending_interval, 0, kept},
    {L"re_max_size_event", &S::re_max_size_event, 0, kept},
    {L"re_max_upload_size_batch", &S::re_max_upload_size_batch, 0, kept},
    {L"re_log_byte_count", &S::re_log_byte_count, 0, kept},
    {L"tel_uploadInterval", &S::tel_uploadInterval, 0, kept},
    {L"off_clid_throttle_prct", &S::off_clid_throttle_prct, 0, 0},
};
// As with the integers, a reset can differ from the starting value: re_size_restriction_enabled
// and re_report_rejected_event start false and reset to true, while
// randomization_reporting_enabled is true in both cases.
const BoolRow kBools[] = {
    {L"event_data_collection", &S::event_data_collection, false, false},
    {L"log_event_enabled", &S::log_event_enabled, false, false},
    {L"tracking_event_enabled", &S::tracking_event_enabled, false, false},
    {L"exception_event_enabled", &S::exception_event_enabled, false, false},
    {L"warning_event_enabled", &S::warning_event_enabled, false, false},
    {L"instru_event_enabled", &S::instru_event_enabled, false, false},
    {L"genappevent_event_enabled", &S::genappevent_event_enabled, false, false},
    {L"enrollment_data_immediate_upload_enabled", &S::enrollment_data_immediate_upload_enabled, false, kept},
    {L"enrollment_data_immediate_upload_enabled_For_User_Info",
     &S::enrollment_data_immediate_upload_enabled_For_User_Info, false, kept},
    {L"er_exponential_Retry", &S::er_exponential_Retry, false, kept},
    {L"er_Reporting_Enabled", &S::er_Reporting_Enabled, false, kept},
    {L"randomization_enabled", &S::randomization_enabled, false, false},
    {L"randomization_reporting_enabled", &S::randomization_reporting_enabled, true, true},
    {L"re_size_restriction_enabled", &S::re_size_restriction_enabled, false, true},
    {L"re_report_rejected_event", &S::re_report_rejected_event, false, true},
    {L"re_log_data_enabled", &S::re_log_data_enabled, false, false},
    {L"tel_fcaggregation_enabled", &S::tel_fcaggregation_enabled, false, kept},
};
// Only qel_ft_params is emptied by a reset; the other texts survive it. This table also tells the
// WrittenForm test which keys must be absent from a fresh document, so a new text key has to be
// listed here as well as in the key order.
const TextRow kTexts[] = {
    {L"custom_events", &S::custom_events, kept},
    {L"keys_for_immediate_enrollment", &S::keys_for_immediate_enrollment, kept},
    {L"user_info_keys_for_immediate_enrollment", &S::user_info_keys_for_immediate_enrollment, kept},
    {L"qel_ft_params", &S::qel_ft_params, L""},
    {L"qel_ft_extended_params", &S::qel_ft_extended_params, kept},
    {L"dd_networkheuristics", &S::dd_networkheuristics, kept},
    {L"er_exponentialRetryStats", &S::er_exponentialRetryStats, kept},
    {L"randomization_time_range", &S::randomization_time_range, kept},
    {L"re_sourceids_blacklist", &S::re_sourceids_blacklist, kept},
    {L"re_metering_nodes", &S::re_metering_nodes, kept},
    {L"tel_components_flag", &S::tel_components_flag, kept},
    {L"tel_events_threshold", &S::tel_events_threshold, kept},
};

// Returns a reference into the document, so the document must outlive it.
const jsonutils::Value& SettingsOf(jsonutils::Document& doc) { return doc[L"policy_general_settings"]; }

}  // namespace

// Compares counts, not names: 38 integers, 17 flags and 12 texts against 67 ordered keys. A key
// added to the order without a row in one of the typed tables makes the sums differ.
TEST(PolicyGeneralSettings, EveryKeyIsTyped) {
    EXPECT_EQ(std::size(kInts) + std::size(kBools) + std::size(kTexts), std::size(kKeyOrder));
}

// Checks a fresh record first, then fills a second one with values unlike the initial ones and
// resets it, so that kept fields can be told from those Reset writes.
TEST(PolicyGeneralSettings, InitialAndResetValues) {
    S fresh;
    for (const IntRow& r : kInts) EXPECT_EQ(fresh.*r.field, r.initial) << r.key;
    for (const BoolRow& r : kBools) EXPECT_EQ(fresh.*r.field, r.initial) << r.key;
    for (const TextRow& r : kTexts) EXPECT_EQ(fresh.*r.field, L"") << r.key;

    S s;
    // 4242 appears in neither column of the integer table, so finding it after Reset means the
    // field was left alone.
    for (const IntRow& r : kInts) s.*r.field = 4242;
    // Flags have no spare value to act as a marker, so each starts from the opposite of its
    // initial value.
    for (const BoolRow& r : kBools) s.*r.field = !r.initial;
    for (const TextRow& r : kTexts) s.*r.field = L"changed";
    s.rawValues[L"x"] = L"y";
    s.Reset();
    // An empty optional falls back to the marker. For example, maxnonce_count must be 0 after the
    // reset, while genericcache_task_interval must still be 4242.
    for (const IntRow& r : kInts) EXPECT_EQ(s.*r.field, r.reset.value_or(4242)) << r.key;
    for (const BoolRow& r : kBools) EXPECT_EQ(s.*r.field, r.reset.value_or(!r.initial)) << r.key;
    for (const TextRow& r : kTexts) EXPECT_EQ(s.*r.field, r.reset.value_or(L"changed")) << r.key;
    // The raw map is emptied even though many typed fields keep their values, so after a reset the
    // two no longer mirror each other.
    EXPECT_TRUE(s.rawValues.empty());
}

// An integer field takes a JSON integer that fits in an int, or a string made of digits. Anything
// else leaves the field as it was.
TEST(PolicyGeneralSettings, IntegerReadingRules) {
    struct Case {
        const wchar_t* json;
        int expected;
    };
    // An expected 77 means the value was not read. The sign rule depends on the JSON type: the
    // number -1 is accepted but the text "-1" is not. 10.5 is not truncated, 3000000000 is not
    // wrapped because it exceeds 2147483647, and the text " 12" is refused because integer texts
    // are not trimmed first.
    const Case cases[] = {
        {L"5", 5},          {L"\"12\"", 12},        {L"-1", -1},          {L"\"-1\"", 77},  {L"10.5", 77},
        {L"3000000000", 77}, {L"\" 12\"", 77},      {L"\"\"", 77},        {L"true", 77},    {L"\"+5\"", 77},
        {L"\"99999999999\"", 77}, {L"null", 77},    {L"2147483647", 2147483647},
    };
    for (const Case& c : cases) {
        // Each input goes through two different keys, so the rule is seen to hold for more than
        // one field.
        for (const wchar_t* key : {L"policy_expiry", L"maxnonce_count"}) {
            CTvPolicySerializer p;
            p.generalSettings.policy_expiry = p.generalSettings.maxnonce_count = 77;
            // Load succeeds for each row, including the unreadable ones: a bad setting is skipped
            // and does not fail the document.
            ASSERT_TRUE(p.Load(Doc(L"\"" + std::wstring(key) + L"\":" + c.json)));
            const int value = std::wstring(key) == L"policy_expiry" ? p.generalSettings.policy_expiry
                                                                     : p.generalSettings.maxnonce_count;
            EXPECT_EQ(value, c.expected) << key << " from " << testing::PrintToString(std::wstring(c.json));
        }
    }
}

// Flags accept JSON booleans and strings. Numbers and arrays leave the flag unchanged, so even a
// JSON 1 does not switch it on.
TEST(PolicyGeneralSettings, BoolAndTextReadingRules) {
    struct Case {
        const wchar_t* json;
        bool fromFalse;
        bool fromTrue;
    };
    // Equal results in both columns mean the value was read; false then true means it was ignored.
    // Among strings, exactly "false" and "0" give false. The comparison is case sensitive, so
    // "FALSE" counts as true, and so does an empty string.
    const Case cases[] = {
        {L"true", true, true},    {L"false", false, false}, {L"\"false\"", false, false}, {L"\"0\"", false, false},
        {L"\"FALSE\"", true, true}, {L"\"\"", true, true},   {L"\"yes\"", true, true},     {L"0", false, true},
        {L"1", false, true},      {L"[]", false, true},
    };
    for (const Case& c : cases) {
        // Both starting values are needed. From true, a JSON 1 seems to have been read as true;
        // starting from false shows that it was ignored.
        for (bool start : {false, true}) {
            CTvPolicySerializer p;
            p.generalSettings.log_event_enabled = start;
            ASSERT_TRUE(p.Load(Doc(L"\"log_event_enabled\":" + std::wstring(c.json))));
            EXPECT_EQ(p.generalSettings.log_event_enabled, start ? c.fromTrue : c.fromFalse)
                << testing::PrintToString(std::wstring(c.json));
        }
    }
    // Text fields take strings only, so the number 7 leaves "keep" in place. Strings are trimmed
    // at both ends but not inside: "  30,5 " becomes "30,5".
    CTvPolicySerializer p;
    p.generalSettings.custom_events = L"keep";
    ASSERT_TRUE(p.Load(Doc(L"\"custom_events\":7,\"dd_networkheuristics\":\"  30,5 \"")));
    EXPECT_EQ(p.generalSettings.custom_events, L"keep");
    EXPECT_EQ(p.generalSettings.dd_networkheuristics, L"30,5");
}

// The raw map collects string settings, including keys without a typed field. Names are trimmed
// and lowered and values trimmed, whereas typed fields need the exact name.
TEST(PolicyGeneralSettings, RawValueMap) {
    CTvPolicySerializer p;
    // An entry set before loading shows that Load adds to the map and does not replace it.
    p.generalSettings.rawValues[L"old"] = L"stays";
    ASSERT_TRUE(p.Load(Doc(L"\" LOG_Event_Enabled \":\" 0 \",\"re_x_upload_url\":\"u\",\"maxnonce_count\":5,"
                           L"\"dd_maxNetworkCount\":\"7\",\"obj\":{\"a\":\"b\"}")));
    // A reference, not a copy, so the check after the second Load sees the updated map.
    const auto& raw = p.generalSettings.rawValues;
    EXPECT_EQ(raw.at(L"log_event_enabled"), L"0");
    EXPECT_FALSE(p.generalSettings.log_event_enabled);  // unchanged: names are exact for typed keys
    EXPECT_EQ(raw.at(L"re_x_upload_url"), L"u");
    // One setting feeds both places: the map stores it under the lowered name as text, and the
    // typed field, matched by its exact spelling, receives the number 7.
    EXPECT_EQ(raw.at(L"dd_maxnetworkcount"), L"7");
    EXPECT_EQ(p.generalSettings.dd_maxNetworkCount, 7);
    EXPECT_EQ(raw.count(L"maxnonce_count"), 0u);  // a JSON number has no raw text
    EXPECT_EQ(raw.count(L"obj"), 0u);
    EXPECT_EQ(raw.at(L"old"), L"stays");

    p.generalSettings.log_event_enabled = true;
    ASSERT_TRUE(p.Load(Doc(L"\"log_event_enabled\":\"1\"")));
    EXPECT_EQ(raw.at(L"log_event_enabled"), L"1");  // replaced
}

// Covers which document shapes are accepted and how successive loads build on each other.
TEST(PolicySerializer, DocumentShapeAndLayering) {
    CTvPolicySerializer p;
    // Load needs both the id and the version, and this document has no version. The settings
    // object is optional, as the later document without one shows.
    EXPECT_FALSE(p.Load(L"{\"policy_id\":\"a\"}"));
    EXPECT_FALSE(p.Load(L"not json"));
    EXPECT_FALSE(p.FromJsonText(L""));
    // FromJsonText is more lenient than Load: any JSON that parses is accepted, whatever its
    // shape, while empty text is an error.
    EXPECT_TRUE(p.FromJsonText(L"[1,2]"));  // not an object: nothing bound
    EXPECT_TRUE(p.Load(L"{\"policy_id\":\" a \",\"policy_version\":\" 1.1 \"}"));
    EXPECT_EQ(p.policyId, L"a");
    EXPECT_EQ(p.policyVersion, L"1.1");

    // A settings member that is not an object is skipped. Load still succeeds and the earlier
    // values stay.
    for (const wchar_t* settings : {L"\"x\"", L"[1]", L"5"}) {
        CTvPolicySerializer q;
        q.generalSettings.maxnonce_count = 3;
        EXPECT_TRUE(q.Load(L"{\"policy_id\":\"a\",\"policy_version\":\"1\",\"policy_general_settings\":" +
                           std::wstring(settings) + L"}"));
        EXPECT_EQ(q.generalSettings.maxnonce_count, 3);
        EXPECT_TRUE(q.generalSettings.rawValues.empty());
    }

    // Load overlays and does not reset first. The second document changes server_down_ttl from 1
    // to 2 and the id from p1 to p2, while maxnonce_count stays 12 because that document does not
    // mention it. Callers wanting a clean start must call Reset, which itself keeps some fields.
    CTvPolicySerializer layered;
    ASSERT_TRUE(layered.Load(Doc(L"\"maxnonce_count\":12,\"server_down_ttl\":1")));
    ASSERT_TRUE(layered.Load(Doc(L"\"server_down_ttl\":2", L"p2", L"3")));
    EXPECT_EQ(layered.generalSettings.maxnonce_count, 12);
    EXPECT_EQ(layered.generalSettings.server_down_ttl, 2);
    EXPECT_EQ(layered.policyId, L"p2");

    // A failed read leaves everything as it was.
    EXPECT_FALSE(layered.Load(L"{\"policy_id\":\"broken\""));
    EXPECT_EQ(layered.policyId, L"p2");
}

TEST(PolicySerializer, WrittenForm) {
    CTvPolicySerializer fresh;
    const std::wstring text = fresh.ToJsonText();
    ASSERT_FALSE(text.empty());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check. The prefix fixes the four-space indent, shows that an empty id and version are
    // still written, and shows that integers are written as quoted text.
    EXPECT_EQ(text.rfind(L"{\n    \"policy_id\": \"\",\n    \"policy_version\": \"\",\n    \"policy_general_settings\": {\n"
                         L"        \"policy_expiry\": \"0\",",
                         0),
              0u)
        << testing::PrintToString(text);

    jsonutils::Document doc = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(doc, text));
    const jsonutils::Value& settings = SettingsOf(doc);
    // Names are gathered in document order, so the comparison below catches a moved key as well as
    // a missing or extra one.
    std::vector<std::wstring> written;
    for (const auto& m : settings.GetObject()) written.emplace_back(m.name.GetString());
    std::vector<std::wstring> expected;
    // A fresh record has no text values, so the 12 text keys drop out and 55 of the 67 keys
    // remain.
    for (const wchar_t* key : kKeyOrder) {
        bool isEmptyText = false;
        for (const TextRow& r : kTexts) isEmptyText = isEmptyText || std::wstring(r.key) == key;
        if (!isEmptyText) expected.emplace_back(key);  // empty texts are left out
    }
    EXPECT_EQ(written, expected);
    EXPECT_STREQ(settings[L"enrollment_sync_interval"].GetString(), L"-1");
    EXPECT_STREQ(settings[L"cdc_ttl_device_list"].GetString(), L"30");
    EXPECT_STREQ(settings[L"randomization_reporting_enabled"].GetString(), L"1");
    EXPECT_STREQ(settings[L"log_event_enabled"].GetString(), L"0");
    // These two flags are written as JSON booleans, unlike log_event_enabled and
    // randomization_reporting_enabled above, which are written as "0" or "1".
    EXPECT_TRUE(settings[L"er_exponential_Retry"].IsFalse());
    EXPECT_TRUE(settings[L"er_Reporting_Enabled"].IsFalse());

    // Raw texts first, in lower case; a capitalised key then appears a second time in its own case.
    CTvPolicySerializer read;
    ASSERT_TRUE(read.Load(Doc(L"\"dd_maxNetworkCount\":\"7\",\"zz_extra\":\" v \",\"custom_events\":\" a:1 \"")));
    jsonutils::Document again = jsonutils::NewDocument();
    ASSERT_TRUE(jsonutils::Parse(again, read.ToJsonText()));
    const jsonutils::Value& s2 = SettingsOf(again);
    // custom_events leads although policy_expiry comes first in binding order, because it has a
    // raw text and is first by name among the three raw entries.
    auto first = s2.MemberBegin();
    EXPECT_STREQ(first->name.GetString(), L"custom_events");
    EXPECT_STREQ(s2[L"dd_maxnetworkcount"].GetString(), L"7");
    EXPECT_STREQ(s2[L"dd_maxNetworkCount"].GetString(), L"7");
    // This key has no typed field; the raw map alone carries it from reading to writing.
    EXPECT_STREQ(s2[L"zz_extra"].GetString(), L"v");
    EXPECT_STREQ(s2[L"custom_events"].GetString(), L"a:1");
}

// Writing and reading back is not symmetric: numbers are written as text, and signed texts are not
// read as integers.
TEST(PolicySerializer, RoundTrip) {
    CTvPolicySerializer p;
    ASSERT_TRUE(p.Load(Doc(L"\"maxnonce_count\":12,\"policy_expiry\":-5,\"er_exponential_Retry\":true,"
                           L"\"tel_components_flag\":\"a|1\"")));
    // A copy taken before the second Load, so the last check of this part can show that
    // maxnonce_count had no raw text while it came from a JSON number.
    const PolicyGeneralSettings before = p.generalSettings;
    const std::wstring text = p.ToJsonText();
    ASSERT_TRUE(p.Load(text));
    // The written "-5" is not read back; the field is right because this object already held -5.
    EXPECT_EQ(p.generalSettings.policy_expiry, -5);
    EXPECT_EQ(p.generalSettings.maxnonce_count, 12);
    EXPECT_TRUE(p.generalSettings.er_exponential_Retry);
    EXPECT_EQ(p.generalSettings.tel_components_flag, L"a|1");
    // The written form quotes the number, so reading it back gives the key a raw text it did not
    // have before.
    EXPECT_EQ(p.generalSettings.rawValues.at(L"maxnonce_count"), L"12");
    EXPECT_EQ(p.generalSettings.rawValues.at(L"policy_expiry"), L"-5");
    EXPECT_EQ(before.rawValues.count(L"maxnonce_count"), 0u);

    // Into another object the signed texts are not read: that object keeps its own values.
    CTvPolicySerializer other;
    other.generalSettings.policy_expiry = 9;
    ASSERT_TRUE(other.Load(text));
    EXPECT_EQ(other.generalSettings.policy_expiry, 9);
    EXPECT_EQ(other.generalSettings.enrollment_sync_interval, -1);
    // "12" has no sign and is read, unlike "-5", so the other object ends up with a mix of loaded
    // values and its own.
    EXPECT_EQ(other.generalSettings.maxnonce_count, 12);
}

// Reset clears the id, the version and the raw map, yet custom_events keeps "x". An object reused
// for another policy therefore still carries such texts unless the new document replaces them.
TEST(PolicySerializer, Reset) {
    CTvPolicySerializer p;
    ASSERT_TRUE(p.Load(Doc(L"\"custom_events\":\"x\",\"maxnonce_count\":4")));
    p.Reset();
    EXPECT_TRUE(p.policyId.empty());
    EXPECT_TRUE(p.policyVersion.empty());
    EXPECT_EQ(p.generalSettings.maxnonce_count, 0);
    EXPECT_EQ(p.generalSettings.custom_events, L"x");
    EXPECT_TRUE(p.generalSettings.rawValues.empty());
}

// Follows the request parameters through reading, writing and comparison. Empty or malformed text
// fails to load, while an empty object succeeds and leaves the fields empty.
TEST(PolicyParams, ReadWriteAndCompare) {
    PolicyParams empty;
    EXPECT_FALSE(empty.Load(L""));
    EXPECT_FALSE(empty.Load(L"{broken"));
    EXPECT_TRUE(empty.Load(L"{}"));
    EXPECT_TRUE(empty.appId.empty());

    PolicyParams p;
    // Values are trimmed, and "yes" turns the flag on. The numeric entry "n" is dropped because
    // additional values must be strings.
    ASSERT_TRUE(p.Load(L"{\"device_type\":\" pc \",\"app_id\":\"A1\",\"device_os\":\"win\",\"location\":\"US\","
                       L"\"affid\":\"7\",\"policy_version\":\"2\",\"policy_id\":\"pid\",\"keepoldpolicy\":\"yes\","
                       L"\"additional_info\":{\"Zeta\":\" z \",\"alpha\":\"a\",\"ALPHA\":\"A\",\"n\":1}}"));
    EXPECT_EQ(p.deviceType, L"pc");
    EXPECT_TRUE(p.keepOldPolicy);
    // Names folded; of two that fold together the later in name order ("alpha" after "ALPHA") wins.
    EXPECT_EQ(p.additionalInfo, (std::map<std::wstring, std::wstring>{{L"alpha", L"a"}, {L"zeta", L"z"}}));

    // The output order is fixed and differs from the input, where location came before the version
    // and id. Additional entries follow in name order.
    const std::wstring text = p.ToJsonText();
    EXPECT_EQ(text,
              L"{\n    \"device_type\": \"pc\",\n    \"app_id\": \"A1\",\n    \"device_os\": \"win\",\n"
              L"    \"location\": \"US\",\n    \"affid\": \"7\",\n    \"policy_version\": \"2\",\n"
              L"    \"policy_id\": \"pid\",\n    \"additional_info\": {\n        \"alpha\": \"a\",\n"
              L"        \"zeta\": \"z\"\n    }\n}");
    PolicyParams back;
    ASSERT_TRUE(back.FromJsonText(text));
    EXPECT_FALSE(back.keepOldPolicy);  // never written
    // Equality holds although keepOldPolicy is true on one side and false on the other, so the
    // flag takes no part in the comparison.
    EXPECT_TRUE(back.Equals(p));
    EXPECT_EQ(back.additionalInfo, p.additionalInfo);

    // Unlike empty text settings in a policy document, empty parameters are still written, and an
    // empty map becomes {}.
    EXPECT_EQ(PolicyParams().ToJsonText(),
              L"{\n    \"device_type\": \"\",\n    \"app_id\": \"\",\n    \"device_os\": \"\",\n    \"location\": \"\",\n"
              L"    \"affid\": \"\",\n    \"policy_version\": \"\",\n    \"policy_id\": \"\",\n"
              L"    \"additional_info\": {}\n}");

    // Equals ignores case in the values, both in plain fields ("A1" and "a1") and in additional
    // entries ("z" and "Z").
    PolicyParams upper = p;
    upper.appId = L"a1";
    upper.additionalInfo[L"zeta"] = L"Z";
    upper.keepOldPolicy = false;
    EXPECT_TRUE(upper.Equals(p));
    // Names of additional entries are compared exactly, so "Alpha" does not match "alpha". Loading
    // lowers names, but code that fills the map directly must do so itself.
    PolicyParams renamed = p;
    renamed.additionalInfo = {{L"Alpha", L"a"}, {L"zeta", L"z"}};
    EXPECT_FALSE(renamed.Equals(p));
    // An entry present on one side only makes the two unequal.
    PolicyParams shorter = p;
    shorter.additionalInfo.erase(L"zeta");
    EXPECT_FALSE(shorter.Equals(p));
    PolicyParams otherText = p;
    otherText.location = L"DE";
    EXPECT_FALSE(otherText.Equals(p));
}

// Merge gives priority to the object it is called on: the argument supplies texts that are empty
// and map entries that are absent.
TEST(PolicyParams, MergeFillsOnlyWhatIsMissing) {
    PolicyParams stored;
    stored.appId = L"stored-app";
    stored.location = L"US";
    stored.keepOldPolicy = true;
    stored.additionalInfo = {{L"a", L"old"}, {L"b", L"kept"}};
    PolicyParams mine;
    mine.appId = L"mine";
    mine.additionalInfo = {{L"a", L"new"}};
    mine.Merge(stored);
    EXPECT_EQ(mine.appId, L"mine");
    EXPECT_EQ(mine.location, L"US");
    // The flag is not carried over: stored has it true, yet it stays false here.
    EXPECT_FALSE(mine.keepOldPolicy);
    // The map is merged entry by entry: "a" keeps its new value and "b" is added from stored.
    EXPECT_EQ(mine.additionalInfo, (std::map<std::wstring, std::wstring>{{L"a", L"new"}, {L"b", L"kept"}}));
}
