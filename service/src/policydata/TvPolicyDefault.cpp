/*
 * Builds the policy that applies when nothing else is known and answers questions about
 * application ids. FillDefaultPolicy empties the policy, gives it the default id and version, and
 * leaves the settings to FillDefaultGeneralSettings, which sets the typed fields, runs them
 * through JSON once to get their raw texts, and then adds the category fall-backs. The id tests
 * are independent of this; the internal ids sit in one process-wide table that is filled on first
 * use and guarded by its own mutex.
 */
#include "policydata/TvPolicyDefault.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <map>
#include <mutex>

namespace Torvan::TVQEL {

namespace {

// The adjacent literals join into one comma-separated text, so each piece but the last must end in
// a comma, or two names would run together.
constexpr const wchar_t* kDefaultFtParams =
    L"resolution,chassis_type,screen_size,proc_arch,proc_nums,proc_type,proc_level,proc_phy_num,proc_manufacturer,"
    L"proc_family,proc_name,proc_max_clk_spd,proc_model_1,proc_model_2,proc_model_3,proc_model_4,proc_model_5,"
    L"proc_model_6,bios_serial_num,bios_ver,machine_name,service_pack,svc_pack_ver,avl_physical_mem,physical_mem,"
    L"total_hd_space,free_hd_space,battery_status,battery_level,fips_code,browser_detail,default_browser,ip_address,"
    L"mac_address_v2,pc_system_type,is_cdma,mcc_mnc,os_telco,activated,machineguid,network_id,connection_type,"
    L"protection_status,anti_malware_provider,video_card_ram,video_card_desc,video_card_arch,video_card_mem_type,"
    L"locale,dev_type,is_tablet,os,os_major_ver,os_minor_ver,os_build_num,package_id,hw_id,sw_id,oem_manufacturer,"
    L"oem_model,utcdiff_seconds,timezone";

// The fall-backs of every event category, kept as raw texts.
const std::pair<const wchar_t*, const wchar_t*> kCategoryDefaults[] = {
    {L"re_event_enabled", L"0"},     {L"re_event_upload_interval", L"7200"}, {L"re_arefilters_blacklist", L"0"},
    {L"re_modules_filter", L""},     {L"re_regex_filter", L""},              {L"re_upload_url", L""},
    {L"re_enable_raw", L"0"},        {L"re_enable_jsontoraw", L"0"},         {L"re_raw_columnnames", L""},
};

// The key and the value of an entry are the same lower-case id; only the key is looked up.
struct InternalIds {
    std::mutex mutex;
    std::map<std::wstring, std::wstring> ids;
};

// A function-local static is constructed on the first call, and the language makes that
// construction thread-safe, so the table does not depend on the start-up order of other globals.
InternalIds& Internal() {
    static InternalIds table;
    return table;
}

}  // namespace

void TvPolicyDefault::FillDefaultPolicy(const std::wstring&, CTvPolicySerializer& policy) {
    // Reset must come first, as it would clear the id and version again, and the id must be set
    // before the settings, which are skipped without one. Fields that Reset keeps and the defaults
    // do not set, custom_events for instance, carry over from whatever the object held.
    policy.Reset();
    policy.policyVersion = kDefaultPolicyVersion;
    policy.policyId = kDefaultPolicyId;
    FillDefaultGeneralSettings(policy);
}

void FillDefaultGeneralSettings(CTvPolicySerializer& policy) {
    if (policy.policyId.empty()) return;
    PolicyGeneralSettings& s = policy.generalSettings;
    s.policy_expiry = 9000;
    s.policyrefresh_task_interval = 1800;
    s.custompolicyrefresh_task_interval = 3600;
    s.log_event_upload_interval = 7200;
    s.tracking_event_upload_interval = 300;
    s.exception_event_upload_interval = 0;
    s.warning_event_upload_interval = 1400;
    s.instru_event_upload_interval = 7200;
    s.genappevent_event_upload_interval = 14400;
    s.message_ack_interval = 43200;
    s.event_data_collection = true;
    s.log_event_enabled = false;
    s.tracking_event_enabled = false;
    s.exception_event_enabled = true;
    s.warning_event_enabled = false;
    s.instru_event_enabled = true;
    s.genappevent_event_enabled = true;
    // Bits 1 and 2 are both set, so BuildEventCategories gives the categories both built-in upload
    // services.
    s.reportevent_flume = 3;
    s.genericcache_task_interval = 1800;
    s.server_down_retrycount = 2;
    s.server_down_ttl = 300;
    s.maxnonce_count = 10;
    s.enrollment_data_upload_interval = 86400;
    s.context_upload_interval = 259200;
    s.contextenroll_datachange_delay = 300;
    s.enrollment_data_immediate_upload_enabled = false;
    s.enrollment_data_immediate_upload_enabled_For_User_Info = false;
    s.qel_ft_params = kDefaultFtParams;
    s.qel_ft_extended_params.clear();
    s.cdc_ttl_deep_security = 30;
    s.cdc_ttl_device_list = 30;
    s.cdc_ttl_unprotected_device_list = 30;
    s.cdc_ttl_update_device = 86400;
    s.cdc_ttl_discover_device = 30;
    s.devicediscovery_upload_interval = 86400;
    s.cdc_ttl_firstdevice_upload = 900;
    s.cdc_maxdevices_per_upload = 50;
    s.cdc_age_devicehistory_days = 5;
    s.dd_maxDevicesSeenInLastNdays = 100;
    s.dd_maxDeviceAgeFilterInDays = 30;
    s.dd_maxDevicesToUploadForCrowdedNetwork = 5;
    s.dd_maxNetworkCount = 5;
    s.dd_networkheuristics = L"30,5,1";
    s.er_exponentialRetryStats = Constants::kDefaultRetryIntervals;
    s.er_exponential_Retry = false;
    s.er_Reporting_Enabled = true;
    s.randomization_pending_interval = 4;
    s.randomization_time_range = Constants::kDefaultRandomizationHours;
    s.randomization_enabled = false;
    s.randomization_reporting_enabled = true;
    s.re_size_restriction_enabled = true;
    s.re_max_size_event = 1048576;
    s.re_max_upload_size_batch = 1048576;
    s.re_report_rejected_event = true;
    s.re_log_data_enabled = false;
    s.re_log_byte_count = 1000;
    s.tel_fcaggregation_enabled = true;
    s.tel_components_flag = L"default|2";
    s.tel_events_threshold = L"binary|0,named|0,error|5,default|2";
    s.tel_uploadInterval = 86400;
    s.off_clid_throttle_prct = 20;

    // Written and read back, so that the raw texts of the keys match the typed values.
    policy.Load(policy.ToJsonText());
    // These keys have no typed field, so they go straight into the raw map. GetCategoryValue turns
    // to them when a category lacks its own key: without a warning_enable_raw, for example, the
    // "0" of re_enable_raw applies.
    for (const auto& [key, value] : kCategoryDefaults) s.rawValues[key] = value;
}

bool TvPolicyDefault::IsDefaultPolicy(const CTvPolicySerializer& policy) {
    // Only the id decides, compared exactly; a policy with changed settings still counts as the
    // default while it keeps this id.
    return policy.policyId == kDefaultPolicyId;
}

bool TvPolicyDefault::IsInternalAppId(const std::wstring& appId) {
    InternalIds& table = Internal();
    bool empty;
    {
        // The inner scope releases the mutex before the fill below takes it again; std::mutex is
        // not recursive, so holding it across both would hang the thread.
        std::lock_guard<std::mutex> lock(table.mutex);
        empty = table.ids.empty();
    }
    if (empty) {
        // Two first callers may both fill it; the insertions are the same.
        for (const wchar_t* id : {Constants::CoreAppId, kKrvPseudoAppId, Constants::KRVAppId,
                                  Constants::SecondInternalAppId}) {
            const std::wstring lower = ToLower(id);
            std::lock_guard<std::mutex> lock(table.mutex);
            table.ids[lower] = lower;
        }
    }
    std::lock_guard<std::mutex> lock(table.mutex);
    // The ids were stored in lower case, so folding the question the same way makes the lookup
    // ignore case.
    return table.ids.count(ToLower(appId)) != 0;
}

bool TvPolicyDefault::IsAppidDerivedFromKRV(const std::wstring& appId) {
    // The answer is yes unless the id is on the exclusion list; no relation to KRV is looked up.
    for (const wchar_t* excluded : Constants::kKrvFallbackExclusions) {
        if (stringutils::EqualsNoCase(appId, excluded)) {
            // The caller's id as it asked, so that support finds the application's own spelling.
            QELLOG_INFO(L"Torvan::TVQEL::TvPolicyDefault::IsAppidDerivedFromKRV", L"don't fallback to krv for appid %s",
                        appId.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace Torvan::TVQEL
