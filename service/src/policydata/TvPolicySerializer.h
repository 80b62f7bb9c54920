// The in-memory form of one application's policy document (id, version and the general settings
// that tune the service) with its JSON format in both directions, and the record of the
// parameters an application sends with its policy requests.
#pragma once

#include "base/JsonUtils.h"
#include "policydata/EventCategorySettings.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

// Typed settings in record order, then the raw texts of every string member that was read.
struct PolicyGeneralSettings {
    int policy_expiry = 0;
    int log_event_upload_interval = 0;
    int tracking_event_upload_interval = 0;
    int exception_event_upload_interval = 0;
    int warning_event_upload_interval = 0;
    int instru_event_upload_interval = 0;
    int genappevent_event_upload_interval = 0;
    int enrollment_sync_interval = -1;
    int policyrefresh_task_interval = 0;
    int custompolicyrefresh_task_interval = 0;
    int genericcache_task_interval = 0;
    int message_ack_interval = 0;
    bool event_data_collection = false;
    bool log_event_enabled = false;
    bool tracking_event_enabled = false;
    bool exception_event_enabled = false;
    bool instru_event_enabled = false;
    bool genappevent_event_enabled = false;
    bool warning_event_enabled = false;
    int server_down_retrycount = 0;
    int server_down_ttl = 0;
    int maxnonce_count = 0;
    int enrollment_data_upload_interval = -1;
    int context_upload_interval = -1;
    int contextenroll_datachange_delay = 0;
    std::wstring keys_for_immediate_enrollment;
    std::wstring user_info_keys_for_immediate_enrollment;
    bool enrollment_data_immediate_upload_enabled = false;
    bool enrollment_data_immediate_upload_enabled_For_User_Info = false;
    int reportevent_flume = 0;
    std::wstring qel_ft_params;
    std::wstring qel_ft_extended_params;
    int cdc_ttl_deep_security = 30;
    int cdc_ttl_device_list = 30;
    int cdc_ttl_unprotected_device_list = 30;
    int cdc_ttl_update_device = 30;
    int cdc_ttl_discover_device = 30;
    int devicediscovery_upload_interval = -1;
    int cdc_ttl_firstdevice_upload = 0;
    int cdc_maxdevices_per_upload = 0;
    int cdc_age_devicehistory_days = 0;
    int dd_maxDevicesSeenInLastNdays = 0;
    int dd_maxDeviceAgeFilterInDays = 0;
    int dd_maxDevicesToUploadForCrowdedNetwork = 0;
    int dd_maxNetworkCount = 0;
    std::wstring dd_networkheuristics;
    std::wstring er_exponentialRetryStats;
    bool er_exponential_Retry = false;
    bool er_Reporting_Enabled = false;
    int randomization_pending_interval = 0;
    std::wstring randomization_time_range;
    bool randomization_enabled = false;
    bool randomization_reporting_enabled = true;
    std::wstring custom_events;
    std::wstring re_sourceids_blacklist;
    std::wstring re_metering_nodes;
    bool re_size_restriction_enabled = false;
    int re_max_size_event = 0;
    int re_max_upload_size_batch = 0;
    bool re_report_rejected_event = false;
    bool re_log_data_enabled = false;
    int re_log_byte_count = 0;
    bool tel_fcaggregation_enabled = false;
    std::wstring tel_components_flag;
    std::wstring tel_events_threshold;
    int tel_uploadInterval = 0;
    int off_clid_throttle_prct = 0;

    // Lower-cased member name to trimmed text; also carries members the fields above lack.
    std::map<std::wstring, std::wstring> rawValues;

    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Reset();
};

class CTvPolicySerializer {
public:
    CTvPolicySerializer() = default;
    CTvPolicySerializer(const CTvPolicySerializer& other);
    CTvPolicySerializer& operator=(const CTvPolicySerializer& other);

    // Reads the text over the current contents; true only when it carries an id and a version.
    bool Load(const std::wstring& text);
    bool FromJsonText(const std::wstring& text);
    bool ToJsonText(std::wstring& text);
    std::wstring ToJsonText();
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    void Reset();

    // The analytics settings of one event category (exact name), or the default category record
    // for a name that is no category. The view is derived at the first call and then kept: a
    // document loaded later does not change it. Always true.
    bool GetEventCategorySettings(std::wstring category, EventCategorySettings& settings);
    // The six built-in categories, then those of "custom_events" (which is lower-cased, and
    // whose categories get their raw "_event_enabled" and "_event_upload_interval" entries).
    void GetEventCategories(std::vector<std::wstring>& categories);
    void GetSourceIdBlacklists(const std::vector<std::wstring>& categories,
                               std::map<std::wstring, std::vector<std::wstring>>& blacklists);
    void FillCategorySettings(const std::wstring& category, EventCategorySettings& settings);
    // The raw value of the category's key, else of the "re" key with the same suffix.
    bool GetCategoryValue(const std::wstring& category, const std::wstring& suffix, std::wstring& value) const;

    std::wstring policyId;
    std::wstring policyVersion;
    PolicyGeneralSettings generalSettings;

private:
    // Called with the category mutex held.
    void BuildEventCategories();

    std::map<std::wstring, EventCategorySettings> m_eventCategories;
    EventCategorySettings m_defaultCategory;
    mutable std::mutex m_categoryMutex;
};

struct PolicyParams {
    std::wstring deviceType;
    std::wstring appId;
    std::wstring deviceOs;
    std::wstring location;
    std::wstring affiliateId;
    std::wstring policyVersion;
    std::wstring policyId;
    std::map<std::wstring, std::wstring> additionalInfo;
    bool keepOldPolicy = false;

    // False for an empty text or one that does not parse; additional-info names are lower-cased.
    bool Load(const std::wstring& text);
    bool FromJsonText(const std::wstring& text);
    std::wstring ToJsonText();
    void Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator, jsonutils::Direction direction);
    bool Equals(const PolicyParams& other) const;
    // Fills what this record lacks from a stored one; its own values win.
    void Merge(const PolicyParams& stored);
};

}  // namespace Torvan::TVQEL
