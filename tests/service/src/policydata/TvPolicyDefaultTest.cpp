// The built-in default policy value by value, its raw texts and category fall-backs, and the
// internal application ids and KRV fall-back rule.
#include "policydata/TvPolicyDefault.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace Torvan::TVQEL;
using S = PolicyGeneralSettings;

namespace {

// The pieces join into one text, so each line but the last must end with a comma. A missing one
// would fuse two names and bring the count checked below from 62 down to 61.
const wchar_t* const kFtParams =
    L"resolution,chassis_type,screen_size,proc_arch,proc_nums,proc_type,proc_level,proc_phy_num,proc_manufacturer,"
    L"proc_family,proc_name,proc_max_clk_spd,proc_model_1,proc_model_2,proc_model_3,proc_model_4,proc_model_5,"
    L"proc_model_6,bios_serial_num,bios_ver,machine_name,service_pack,svc_pack_ver,avl_physical_mem,physical_mem,"
    L"total_hd_space,free_hd_space,battery_status,battery_level,fips_code,browser_detail,default_browser,ip_address,"
    L"mac_address_v2,pc_system_type,is_cdma,mcc_mnc,os_telco,activated,machineguid,network_id,connection_type,"
    L"protection_status,anti_malware_provider,video_card_ram,video_card_desc,video_card_arch,video_card_mem_type,"
    L"locale,dev_type,is_tablet,os,os_major_ver,os_minor_ver,os_build_num,package_id,hw_id,sw_id,oem_manufacturer,"
    L"oem_model,utcdiff_seconds,timezone";

// The tables hold pointers to members, so one loop can compare any number of fields. The key
// serves for the raw map and for the message when a check fails.
struct IntDefault { const wchar_t* key; int S::*field; int value; };
struct BoolDefault { const wchar_t* key; bool S::*field; bool value; };
struct TextDefault { const wchar_t* key; std::wstring S::*field; const wchar_t* value; };

// Keys are spelled like their fields, capitals included; the lookup in the raw map puts them in
// lower case first. For these entries the typed value and the raw text are both checked.
const IntDefault kInts[] = {
    {L"policy_expiry", &S::policy_expiry, 9000},
    {L"policyrefresh_task_interval", &S::policyrefresh_task_interval, 1800},
    {L"custompolicyrefresh_task_interval", &S::custompolicyrefresh_task_interval, 3600},
    {L"log_event_upload_interval", &S::log_event_upload_interval, 7200},
    {L"tracking_event_upload_interval", &S::tracking_event_upload_interval, 300},
    {L"exception_event_upload_interval", &S::exception_event_upload_interval, 0},
    {L"warning_event_upload_interval", &S::warning_event_upload_interval, 1400},
    {L"instru_event_upload_interval", &S::instru_event_upload_interval, 7200},
    {L"genappevent_event_upload_interval", &S::genappevent_event_upload_interval, 14400},
    {L"message_ack_interval", &S::message_ack_interval, 43200},
    {L"reportevent_flume", &S::reportevent_flume, 3},
    {L"genericcache_task_interval", &S::genericcache_task_interval, 1800},
    {L"server_down_retrycount", &S::server_down_retrycount, 2},
    {L"server_down_ttl", &S::server_down_ttl, 300},
    {L"maxnonce_count", &S::maxnonce_count, 10},
    {L"enrollment_data_upload_interval", &S::enrollment_data_upload_interval, 86400},
    {L"context_upload_interval", &S::context_upload_interval, 259200},
    {L"contextenroll_datachange_delay", &S::contextenroll_datachange_delay, 300},
    {L"cdc_ttl_deep_security", &S::cdc_ttl_deep_security, 30},
    {L"cdc_ttl_device_list", &S::cdc_ttl_device_list, 30},
    {L"cdc_ttl_unprotected_device_list", &S::cdc_ttl_unprotected_device_list, 30},
    {L"cdc_ttl_update_device", &S::cdc_ttl_update_device, 86400},
    {L"cdc_ttl_discover_device", &S::cdc_ttl_discover_device, 30},
    {L"devicediscovery_upload_interval", &S::devicediscovery_upload_interval, 86400},
    {L"cdc_ttl_firstdevice_upload", &S::cdc_ttl_firstdevice_upload, 900},
    {L"cdc_maxdevices_per_upload", &S::cdc_maxdevices_per_upload, 50},
    {L"cdc_age_devicehistory_days", &S::cdc_age_devicehistory_days, 5},
    {L"dd_maxDevicesSeenInLastNdays", &S::dd_maxDevicesSeenInLastNdays, 100},
    {L"dd_maxDeviceAgeFilterInDays", &S::dd_maxDeviceAgeFilterInDays, 30},
    {L"dd_maxDevicesToUploadForCrowdedNetwork", &S::dd_maxDevicesToUploadForCrowdedNetwork, 5},
    {L"dd_maxNetworkCount", &S::dd_maxNetworkCount, 5},
    {L"randomization_pending_interval", &S::randomization_pending_interval, 4},
    {L"re_max_size_event", &S::re_max_size_event, 1048576},
    {L"re_max_upload_size_batch", &S::re_max_upload_size_batch, 1048576},
    {L"re_log_byte_count", &S::re_log_byte_count, 1000},
    {L"tel_uploadInterval", &S::tel_uploadInterval, 86400},
    {L"off_clid_throttle_prct", &S::off_clid_throttle_prct, 20},
};
// Only the typed values of this table are checked in the loop; the raw texts of the switches are
// sampled separately.
const BoolDefault kBools[] = {
    {L"event_data_collection", &S::event_data_collection, true},
    {L"log_event_enabled", &S::log_event_enabled, false},
    {L"tracking_event_enabled", &S::tracking_event_enabled, false},
    {L"exception_event_enabled", &S::exception_event_enabled, true},
    {L"warning_event_enabled", &S::warning_event_enabled, false},
    {L"instru_event_enabled", &S::instru_event_enabled, true},
    {L"genappevent_event_enabled", &S::genappevent_event_enabled, true},
    {L"enrollment_data_immediate_upload_enabled", &S::enrollment_data_immediate_upload_enabled, false},
    {L"enrollment_data_immediate_upload_enabled_For_User_Info",
     &S::enrollment_data_immediate_upload_enabled_For_User_Info, false},
    {L"er_exponential_Retry", &S::er_exponential_Retry, false},
    {L"er_Reporting_Enabled", &S::er_Reporting_Enabled, true},
    {L"randomization_enabled", &S::randomization_enabled, false},
    {L"randomization_reporting_enabled", &S::randomization_reporting_enabled, true},
    {L"re_size_restriction_enabled", &S::re_size_restriction_enabled, true},
    {L"re_report_rejected_event", &S::re_report_rejected_event, true},
    {L"re_log_data_enabled", &S::re_log_data_enabled, false},
    {L"tel_fcaggregation_enabled", &S::tel_fcaggregation_enabled, true},
};
// Values with several parts are kept as one text here, for example "30,5,1"; nothing is split when
// the defaults are filled in.
const TextDefault kTexts[] = {
    {L"qel_ft_params", &S::qel_ft_params, kFtParams},
    {L"qel_ft_extended_params", &S::qel_ft_extended_params, L""},
    {L"dd_networkheuristics", &S::dd_networkheuristics, L"30,5,1"},
    {L"er_exponentialRetryStats", &S::er_exponentialRetryStats, L"300,600,1200,7200"},
    {L"randomization_time_range", &S::randomization_time_range, L"0,4"},
    {L"tel_components_flag", &S::tel_components_flag, L"default|2"},
    {L"tel_events_threshold", &S::tel_events_threshold, L"binary|0,named|0,error|5,default|2"},
};
// The keys the default does not set: they keep what the object held.
struct NotSet { const wchar_t* key; std::wstring S::*text; int S::*number; };
// Exactly one of the two pointers is set in each row, and the loops choose the kind of check by
// it. A row with neither would make them use a null member pointer.
const NotSet kNotSet[] = {
    {L"custom_events", &S::custom_events, nullptr},
    {L"enrollment_sync_interval", nullptr, &S::enrollment_sync_interval},
    {L"keys_for_immediate_enrollment", &S::keys_for_immediate_enrollment, nullptr},
    {L"user_info_keys_for_immediate_enrollment", &S::user_info_keys_for_immediate_enrollment, nullptr},
    {L"re_sourceids_blacklist", &S::re_sourceids_blacklist, nullptr},
    {L"re_metering_nodes", &S::re_metering_nodes, nullptr},
};
// These keys are looked up only in the raw map. They are the fall-backs for a category without a
// key of its own, and an empty text stands for an empty list.
const std::pair<const wchar_t*, const wchar_t*> kCategoryDefaults[] = {
    {L"re_event_enabled", L"0"}, {L"re_event_upload_interval", L"7200"}, {L"re_arefilters_blacklist", L"0"},
    {L"re_modules_filter", L""}, {L"re_regex_filter", L""},              {L"re_upload_url", L""},
    {L"re_enable_raw", L"0"},    {L"re_enable_jsontoraw", L"0"},         {L"re_raw_columnnames", L""},
};

}  // namespace

TEST(PolicyDefault, EveryKeyHasItsBuiltInValue) {
    // The sum is 37 + 17 + 7 + 6 = 67. It catches a row lost from a table, which the loops would
    // not notice.
    EXPECT_EQ(std::size(kInts) + std::size(kBools) + std::size(kTexts) + std::size(kNotSet), 67u);
    CTvPolicySerializer p;
    // An application id is passed here and an empty one in the next test; the policy id comes out
    // as DEFAULT_PROD both times.
    TvPolicyDefault::FillDefaultPolicy(L"any-app", p);
    EXPECT_EQ(p.policyId, L"DEFAULT_PROD");
    EXPECT_EQ(p.policyVersion, L"1.0");
    EXPECT_TRUE(TvPolicyDefault::IsDefaultPolicy(p));
    const auto& raw = p.generalSettings.rawValues;
    for (const IntDefault& d : kInts) {
        EXPECT_EQ(p.generalSettings.*d.field, d.value) << d.key;
        // Numbers stand in the raw map as plain decimal text, under a key in lower case:
        // dd_maxNetworkCount is found as "dd_maxnetworkcount" with "5".
        EXPECT_EQ(raw.at(ToLower(d.key)), std::to_wstring(d.value)) << d.key;
    }
    for (const BoolDefault& d : kBools) {
        EXPECT_EQ(p.generalSettings.*d.field, d.value) << d.key;
    }
    for (const TextDefault& d : kTexts) EXPECT_EQ(p.generalSettings.*d.field, d.value) << d.key;
    const std::wstring ft = kFtParams;
    // There is one comma fewer than there are names, hence the added 1.
    EXPECT_EQ(std::count(ft.begin(), ft.end(), L',') + 1, 62);
    for (const auto& [key, value] : kCategoryDefaults) EXPECT_EQ(raw.at(key), value) << key;
    // The texts of the bools written as "1" or "0" are in the raw map too.
    EXPECT_EQ(raw.at(L"log_event_enabled"), L"0");
    // One switch that is on and one that is off are enough to show both raw forms, "1" and "0".
    EXPECT_EQ(raw.at(L"exception_event_enabled"), L"1");
    EXPECT_EQ(raw.at(L"warning_event_upload_interval"), L"1400");
    EXPECT_EQ(raw.at(L"tel_components_flag"), L"default|2");
}

TEST(PolicyDefault, KeysItDoesNotSetKeepTheirValues) {
    CTvPolicySerializer fresh;
    TvPolicyDefault::FillDefaultPolicy(L"", fresh);
    // In a new object the keys that are not set show the values of the constructor: empty texts,
    // and -1 for the number.
    for (const NotSet& n : kNotSet) {
        if (n.text) {
            EXPECT_EQ(fresh.generalSettings.*n.text, L"") << n.key;
        } else {
            EXPECT_EQ(fresh.generalSettings.*n.number, -1) << n.key;
        }
    }

    CTvPolicySerializer held;
    // Values that are neither a default nor a constructor value make it visible if the fill
    // touches one of these fields.
    for (const NotSet& n : kNotSet) {
        if (n.text) held.generalSettings.*n.text = L"held";
        if (n.number) held.generalSettings.*n.number = 77;
    }
    // The counter-check: this count and the policy id belong to what the default does set, so both
    // must be overwritten.
    held.generalSettings.maxnonce_count = 99;
    held.policyId = L"other";
    TvPolicyDefault::FillDefaultPolicy(L"", held);
    for (const NotSet& n : kNotSet) {
        if (n.text) {
            EXPECT_EQ(held.generalSettings.*n.text, L"held") << n.key;
        } else {
            EXPECT_EQ(held.generalSettings.*n.number, 77) << n.key;
        }
    }
    EXPECT_EQ(held.generalSettings.maxnonce_count, 10);
    EXPECT_EQ(held.policyId, L"DEFAULT_PROD");
}

TEST(PolicyDefault, GeneralSettingsNeedAPolicyId) {
    CTvPolicySerializer p;
    // The policy id is still empty, so the call must leave both the typed fields and the raw map
    // as they were.
    FillDefaultGeneralSettings(p);
    EXPECT_EQ(p.generalSettings.maxnonce_count, 0);
    EXPECT_TRUE(p.generalSettings.rawValues.empty());
    // Any id will do; it need not be that of the default policy.
    p.policyId = L"x";
    FillDefaultGeneralSettings(p);
    EXPECT_EQ(p.generalSettings.maxnonce_count, 10);
}

TEST(PolicyDefault, IsDefaultPolicyIsExact) {
    struct Case { const wchar_t* id; bool expected; };
    // Near misses on each side: another case, one character more, one character less and nothing
    // at all. Unlike application ids, the policy id is compared with its case.
    const Case cases[] = {{L"DEFAULT_PROD", true}, {L"default_prod", false}, {L"DEFAULT_PROD2", false},
                          {L"DEFAULT_PRO", false}, {L"", false}};
    for (const Case& c : cases) {
        CTvPolicySerializer p;
        // Nothing but the id is set, so the answer cannot depend on the version or the settings.
        p.policyId = c.id;
        EXPECT_EQ(TvPolicyDefault::IsDefaultPolicy(p), c.expected) << testing::PrintToString(std::wstring(c.id));
    }
}

TEST(PolicyDefault, InternalApplicationIds) {
    struct Case { const wchar_t* id; bool internal; };
    // Both spellings of an id count. The id ending in 851d has a rule of its own for the KRV
    // fall-back but is not internal, and the last one lacks its final character, so a comparison
    // by prefix would show.
    const Case cases[] = {
        {L"E4924AD0-C513-11E3-BE43-EF8523D0C858", true}, {L"e4924ad0-c513-11e3-be43-ef8523d0c858", true},
        {L"KRV", true},                                   {L"krv", true},
        {L"d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43", true},  {L"19d9d9d8-49be-4624-9925-78b60551327c", true},
        {L"eb8e0511-f15f-4b76-93c5-d7363ef0851d", false}, {L"", false},
        {L"e4924ad0-c513-11e3-be43-ef8523d0c85", false},
    };
    // Several first callers at once fill the same table.
    std::vector<std::thread> threads;
    // The results are not needed here; the point is that overlapping first calls neither crash nor
    // leave the table incomplete, which the checks after the join would reveal.
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { TvPolicyDefault::IsInternalAppId(L"KRV"); });
    // All threads must be joined before the vector goes away, since destroying a running
    // std::thread ends the program.
    for (auto& t : threads) t.join();
    for (const Case& c : cases)
        EXPECT_EQ(TvPolicyDefault::IsInternalAppId(c.id), c.internal) << testing::PrintToString(std::wstring(c.id));
}

TEST(PolicyDefault, KrvFallBack) {
    qeltest::LogCapture log;
    // The id is passed in capitals and must still match, because the comparison ignores case.
    EXPECT_FALSE(TvPolicyDefault::IsAppidDerivedFromKRV(L"EB8E0511-F15F-4B76-93C5-D7363EF0851D"));
    // The line names the caller's id in the caller's spelling, not the list's entry.
    EXPECT_TRUE(log.Contains("don't fallback to krv for appid EB8E0511-F15F-4B76-93C5-D7363EF0851D")) << log.Text();
    // This has to stand before the next call, which passes the id in lower case and would put just
    // this line into the log.
    EXPECT_FALSE(log.Contains("don't fallback to krv for appid eb8e0511-f15f-4b76-93c5-d7363ef0851d"));
    EXPECT_FALSE(TvPolicyDefault::IsAppidDerivedFromKRV(L"eb8e0511-f15f-4b76-93c5-d7363ef0851d"));
    // Every other id may fall back, including an empty one, the service's own and KRV itself.
    for (const wchar_t* id : {L"", L"e4924ad0-c513-11e3-be43-ef8523d0c858", L"KRV", L"anything"})
        EXPECT_TRUE(TvPolicyDefault::IsAppidDerivedFromKRV(id));
}
