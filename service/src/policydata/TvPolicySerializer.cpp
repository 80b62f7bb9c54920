/*
 * Converts policies and policy request parameters to and from JSON and works out the settings of
 * each event category. One binding table drives loading, saving and resetting of the general
 * settings, while a raw text map beside the typed fields holds the per-category keys. Loading
 * works on a copy that replaces the object only on success. The category table is built from both
 * on the first GetEventCategorySettings call and reused afterwards, so the settings must be in
 * place before that call. A mutex guards this table, also while it is copied.
 */
#include "policydata/TvPolicySerializer.h"

#include "base/StringUtils.h"

#include <cstdint>
#include <iterator>

#include <optional>
#include <variant>

namespace Torvan::TVQEL {

namespace {

using S = PolicyGeneralSettings;
using Field = std::variant<int S::*, bool S::*, std::wstring S::*>;
using ResetValue = std::optional<std::variant<int, bool, std::wstring>>;  // none: kept

// Ties one JSON key to one member. The type of the member selects the reader and writer, and a
// reset value must hold exactly that type: std::get in Reset throws when an int field is given
// false, or a bool field 0.
struct Binding {
    const wchar_t* key;
    Field field;
    ResetValue reset;
};

// Not the same as a reset to zero: the field keeps whatever value it has.
const ResetValue kKept = std::nullopt;

// Every key in binding order (the order of the JSON mapping both ways), with what a reset leaves.
const Binding kBindings[] = {
    {L"policy_expiry", &S::policy_expiry, 0},
    {L"policyrefresh_task_interval", &S::policyrefresh_task_interval, kKept},
    {L"custompolicyrefresh_task_interval", &S::custompolicyrefresh_task_interval, kKept},
    {L"log_event_upload_interval", &S::log_event_upload_interval, 0},
    {L"tracking_event_upload_interval", &S::tracking_event_upload_interval, 0},
    {L"exception_event_upload_interval", &S::exception_event_upload_interval, 0},
    {L"warning_event_upload_interval", &S::warning_event_upload_interval, 0},
    {L"instru_event_upload_interval", &S::instru_event_upload_interval, 0},
    {L"genappevent_event_upload_interval", &S::genappevent_event_upload_interval, 0},
    {L"message_ack_interval", &S::message_ack_interval, 0},
    {L"event_data_collection", &S::event_data_collection, false},
    {L"log_event_enabled", &S::log_event_enabled, false},
    {L"tracking_event_enabled", &S::tracking_event_enabled, false},
    {L"exception_event_enabled", &S::exception_event_enabled, false},
    {L"warning_event_enabled", &S::warning_event_enabled, false},
    {L"instru_event_enabled", &S::instru_event_enabled, false},
    {L"genappevent_event_enabled", &S::genappevent_event_enabled, false},
    {L"custom_events", &S::custom_events, kKept},
    {L"reportevent_flume", &S::reportevent_flume, 0},
    {L"genericcache_task_interval", &S::genericcache_task_interval, kKept},
    {L"server_down_retrycount", &S::server_down_retrycount, 0},
    {L"server_down_ttl", &S::server_down_ttl, 0},
    {L"enrollment_sync_interval", &S::enrollment_sync_interval, kKept},
    {L"maxnonce_count", &S::maxnonce_count, 0},
    {L"enrollment_data_upload_interval", &S::enrollment_data_upload_interval, -1},
    {L"context_upload_interval", &S::context_upload_interval, -1},
    {L"contextenroll_datachange_delay", &S::contextenroll_datachange_delay, 0},
    {L"keys_for_immediate_enrollment", &S::keys_for_immediate_enrollment, kKept},
    {L"user_info_keys_for_immediate_enrollment", &S::user_info_keys_for_immediate_enrollment, kKept},
    {L"enrollment_data_immediate_upload_enabled", &S::enrollment_data_immediate_upload_enabled, kKept},
    {L"enrollment_data_immediate_upload_enabled_For_User_Info",
     &S::enrollment_data_immediate_upload_enabled_For_User_Info, kKept},
    {L"qel_ft_params", &S::qel_ft_params, std::wstring()},
    {L"qel_ft_extended_params", &S::qel_ft_extended_params, kKept},
    {L"cdc_ttl_deep_security", &S::cdc_ttl_deep_security, 0},
    {L"cdc_ttl_device_list", &S::cdc_ttl_device_list, 0},
    {L"cdc_ttl_unprotected_device_list", &S::cdc_ttl_unprotected_device_list, 0},
    {L"cdc_ttl_update_device", &S::cdc_ttl_update_device, 0},
    {L"cdc_ttl_discover_device", &S::cdc_ttl_discover_device, 0},
    {L"devicediscovery_upload_interval", &S::devicediscovery_upload_interval, -1},
    {L"cdc_ttl_firstdevice_upload", &S::cdc_ttl_firstdevice_upload, 0},
    {L"cdc_maxdevices_per_upload", &S::cdc_maxdevices_per_upload, 0},
    {L"cdc_age_devicehistory_days", &S::cdc_age_devicehistory_days, 0},
    {L"dd_maxDevicesSeenInLastNdays", &S::dd_maxDevicesSeenInLastNdays, kKept},
    {L"dd_maxDeviceAgeFilterInDays", &S::dd_maxDeviceAgeFilterInDays, kKept},
    {L"dd_maxDevicesToUploadForCrowdedNetwork", &S::dd_maxDevicesToUploadForCrowdedNetwork, kKept},
    {L"dd_maxNetworkCount", &S::dd_maxNetworkCount, kKept},
    {L"dd_networkheuristics", &S::dd_networkheuristics, kKept},
    {L"er_exponentialRetryStats", &S::er_exponentialRetryStats, kKept},
    {L"er_exponential_Retry", &S::er_exponential_Retry, kKept},
    {L"er_Reporting_Enabled", &S::er_Reporting_Enabled, kKept},
    {L"randomization_pending_interval", &S::randomization_pending_interval, kKept},
    {L"randomization_time_range", &S::randomization_time_range, kKept},
    {L"randomization_enabled", &S::randomization_enabled, false},
    {L"randomization_reporting_enabled", &S::randomization_reporting_enabled, true},
    {L"re_sourceids_blacklist", &S::re_sourceids_blacklist, kKept},
    {L"re_metering_nodes", &S::re_metering_nodes, kKept},
    {L"re_size_restriction_enabled", &S::re_size_restriction_enabled, true},
    {L"re_max_size_event", &S::re_max_size_event, kKept},
    {L"re_max_upload_size_batch", &S::re_max_upload_size_batch, kKept},
    {L"re_report_rejected_event", &S::re_report_rejected_event, true},
    {L"re_log_data_enabled", &S::re_log_data_enabled, false},
    {L"re_log_byte_count", &S::re_log_byte_count, kKept},
    {L"tel_fcaggregation_enabled", &S::tel_fcaggregation_enabled, kKept},
    {L"tel_components_flag", &S::tel_components_flag, kKept},
    {L"tel_events_threshold", &S::tel_events_threshold, kKept},
    {L"tel_uploadInterval", &S::tel_uploadInterval, kKept},
    {L"off_clid_throttle_prct", &S::off_clid_throttle_prct, 0},
};
// A row added or dropped stops the build until this number is changed too, so the table cannot
// grow or shrink unnoticed.
static_assert(std::size(kBindings) == 67);

// These two go out as JSON booleans; every other bool as the text "1" or "0".
bool WrittenAsJsonBool(const wchar_t* key) {
    // Building a wstring compares the characters; comparing the two pointers would not.
    return std::wstring(key) == L"er_exponential_Retry" || std::wstring(key) == L"er_Reporting_Enabled";
}

// Runs fill on a new, empty JSON object and turns the outcome into text. The assignment to text
// comes last, so a standard exception thrown by fill leaves the caller's text as it was and shows
// up as false.
template <typename Fill>
bool WriteDocument(Fill fill, std::wstring& text) {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        fill(doc, doc.GetAllocator());
        text = jsonutils::WritePretty(doc);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// ---- PolicyGeneralSettings ---------------------------------------------------------------------

void PolicyGeneralSettings::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                      jsonutils::Direction direction) {
    if (!object.IsObject()) return;
    if (direction == jsonutils::Direction::Load) {
        // The raw texts are read beside the typed fields because keys such as log_modules_filter
        // have no binding; the category code can find them only in this map.
        jsonutils::GetObjectAsMap(object, allocator, L"", rawValues, true);
        for (const Binding& b : kBindings) {
            std::visit(
                [&](auto member) {
                    using T = std::remove_reference_t<decltype(this->*member)>;
                    // Settled at compile time for each member type, so a field of a fourth type
                    // needs its own branch here, in the save loop below and in the Field variant.
                    if constexpr (std::is_same_v<T, int>)
                        JsonReadInt(object, allocator, b.key, this->*member);
                    else if constexpr (std::is_same_v<T, bool>)
                        JsonReadBool(object, allocator, b.key, this->*member);
                    else
                        JsonReadString(object, allocator, b.key, this->*member);
                },
                b.field);
        }
        return;
    }
    jsonutils::FlattenToStrings(object, allocator, L"", rawValues, false, true);
    // The save uses the same rows in the same order as the load, so a new binding takes effect in
    // both directions at once.
    for (const Binding& b : kBindings) {
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                if constexpr (std::is_same_v<T, int>)
                    JsonWriteInt(object, allocator, b.key, this->*member, true);
                else if constexpr (std::is_same_v<T, bool>)
                    JsonWriteBool(object, allocator, b.key, this->*member, !WrittenAsJsonBool(b.key));
                else
                    JsonWriteString(object, allocator, b.key, this->*member, true);
            },
            b.field);
    }
}

// Applies the reset column of the table: enrollment_data_upload_interval becomes -1,
// randomization_reporting_enabled true, and policyrefresh_task_interval stays as it is. The raw
// map is emptied completely, so a kept field has a typed value but no raw text until the settings
// are loaded again.
void PolicyGeneralSettings::Reset() {
    for (const Binding& b : kBindings) {
        if (!b.reset) continue;
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                this->*member = std::get<T>(*b.reset);
            },
            b.field);
    }
    rawValues.clear();
}

// ---- CTvPolicySerializer -----------------------------------------------------------------------

bool CTvPolicySerializer::Load(const std::wstring& text) {
    // The id and version are tested after the new content has been taken over. A text that parses
    // but leaves either of them empty gives false, yet its values are already in the object.
    return FromJsonText(text) && !policyId.empty() && !policyVersion.empty();
}

bool CTvPolicySerializer::FromJsonText(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    // Read into a copy so that a failure half-way leaves this object as it was.
    CTvPolicySerializer read(*this);
    try {
        read.Serialize(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    *this = std::move(read);
    return true;
}

// Saves through Serialize; on failure the caller's text is untouched. The overload below returns
// an empty text instead, so its callers see a failure only as emptiness.
bool CTvPolicySerializer::ToJsonText(std::wstring& text) {
    return WriteDocument(
        [&](jsonutils::Value& doc, jsonutils::Allocator& allocator) {
            Serialize(doc, allocator, jsonutils::Direction::Save);
        },
        text);
}

std::wstring CTvPolicySerializer::ToJsonText() {
    std::wstring text;
    return ToJsonText(text) ? text : std::wstring();
}

void CTvPolicySerializer::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                                    jsonutils::Direction direction) {
    if (!object.IsObject()) return;
    if (direction == jsonutils::Direction::Load) {
        JsonReadString(object, allocator, L"policy_id", policyId);
        JsonReadString(object, allocator, L"policy_version", policyVersion);
        // A missing member, or one that is not an object, leaves the general settings as they were
        // and is not an error; the id and version have been read by then.
        auto it = object.FindMember(L"policy_general_settings");
        if (it != object.MemberEnd() && it->value.IsObject())
            generalSettings.Serialize(it->value, allocator, direction);
        return;
    }
    JsonWriteString(object, allocator, L"policy_id", policyId);
    JsonWriteString(object, allocator, L"policy_version", policyVersion);
    // The nested object must use the allocator of the document it is going to join, since
    // rapidjson values do not own their memory separately from it.
    jsonutils::Value settings(rapidjson::kObjectType);
    generalSettings.Serialize(settings, allocator, direction);
    jsonutils::SetMember(object, allocator, L"policy_general_settings", settings);
}

void CTvPolicySerializer::Reset() {
    policyId.clear();
    policyVersion.clear();
    generalSettings.Reset();
}

// ---- Event categories --------------------------------------------------------------------------

namespace {

constexpr const wchar_t* kBuiltInCategories[] = {L"log", L"warning", L"exception", L"instru", L"tracking", L"genappevent"};

// The leading decimal integer; the empty text counts as -1.
int CategoryNumber(const std::wstring& text) { return ToInt(text); }

// The non-empty string elements of a JSON array text; false (field kept) when it does not parse.
bool ReadStringArray(const std::wstring& text, std::vector<std::wstring>& field) {
    // Parsed into a local list first, so a broken text cannot leave the field half filled. A valid
    // array without usable elements does replace the field, by an empty list.
    std::vector<std::wstring> elements;
    if (!jsonutils::ParseStringArray(text, elements)) return false;
    field = std::move(elements);
    return true;
}

}  // namespace

// Written by hand because a mutex cannot be copied: the new object starts with its own. The
// category table is copied under the source's lock, as another thread may be building it through
// GetEventCategorySettings at that moment.
CTvPolicySerializer::CTvPolicySerializer(const CTvPolicySerializer& other)
    : policyId(other.policyId), policyVersion(other.policyVersion), generalSettings(other.generalSettings) {
    std::lock_guard<std::mutex> lock(other.m_categoryMutex);
    m_eventCategories = other.m_eventCategories;
    m_defaultCategory = other.m_defaultCategory;
}

CTvPolicySerializer& CTvPolicySerializer::operator=(const CTvPolicySerializer& other) {
    // Needed for more than speed: with the same object on both sides, the line below would lock
    // one mutex twice.
    if (this == &other) return *this;
    // scoped_lock takes both mutexes without deadlock, even when two threads assign a to b and b
    // to a at the same time.
    std::scoped_lock lock(m_categoryMutex, other.m_categoryMutex);
    m_eventCategories = other.m_eventCategories;
    m_defaultCategory = other.m_defaultCategory;
    policyId = other.policyId;
    policyVersion = other.policyVersion;
    generalSettings = other.generalSettings;
    return *this;
}

// The result is always true. A category that is not in the table gets the default record, which is
// disabled, so callers need no separate path for unknown names.
bool CTvPolicySerializer::GetEventCategorySettings(std::wstring category, EventCategorySettings& settings) {
    settings.Clear();
    std::lock_guard<std::mutex> lock(m_categoryMutex);
    if (m_eventCategories.empty()) BuildEventCategories();
    const auto it = m_eventCategories.find(category);
    settings = it != m_eventCategories.end() ? it->second : m_defaultCategory;
    return true;
}

// The caller must hold m_categoryMutex; this method does not lock. The order of the steps matters:
// GetEventCategories writes enable and interval entries for custom categories into the raw map,
// and FillCategorySettings reads them from there. Run the other way round, a custom category would
// miss its own entries and use the re_ fall-backs.
void CTvPolicySerializer::BuildEventCategories() {
    if (!m_eventCategories.empty()) return;
    const PolicyGeneralSettings& s = generalSettings;

    std::vector<std::wstring> defaultServices;
    // The flag is read as two bits: 3 gives both services with QEL_GenAnalytics first, 2 or 1
    // gives one of them, and 4 gives none.
    if (s.reportevent_flume & 2) defaultServices.push_back(L"QEL_GenAnalytics");
    if (s.reportevent_flume & 1) defaultServices.push_back(L"QEL_DataAnalytics");

    std::vector<std::wstring> meteringNodes = stringutils::Split(s.re_metering_nodes, L',');
    stringutils::TrimAll(meteringNodes);

    m_defaultCategory.Clear();
    m_defaultCategory.policyId = policyId;
    m_defaultCategory.enabled = false;
    m_defaultCategory.uploadInterval = 86400;
    m_defaultCategory.uploadServices = defaultServices;
    m_defaultCategory.maxUploadBatchSize = s.re_max_upload_size_batch;
    m_defaultCategory.meteringNodes = meteringNodes;
    std::wstring fallbackUrls;
    // The general upload list replaces the built-in services only when it parses and names at
    // least one; otherwise the services chosen by the flag stay.
    if (MapFindString(s.rawValues, L"re_upload_url", fallbackUrls)) {
        std::vector<std::wstring> services;
        if (jsonutils::ParseStringArray(fallbackUrls, services) && !services.empty())
            m_defaultCategory.uploadServices = std::move(services);
    }

    std::vector<std::wstring> categories;
    GetEventCategories(categories);
    std::map<std::wstring, std::vector<std::wstring>> blacklists;
    GetSourceIdBlacklists(categories, blacklists);

    for (const std::wstring& category : categories) {
        EventCategorySettings record;
        FillCategorySettings(category, record);
        // The entry is sure to exist, because GetSourceIdBlacklists creates one for each category
        // before it reads any rule.
        record.sourceIdBlacklist = blacklists[category];
        record.meteringNodes = meteringNodes;
        // Reached when neither the category's own upload list nor the re_ one gave a service,
        // since GetCategoryValue has tried both by now.
        if (record.uploadServices.empty()) record.uploadServices = defaultServices;
        m_eventCategories[category] = std::move(record);
    }
}

// Lists the built-in categories and then the custom ones, and changes the general settings on the
// way: custom_events is folded to lower case and raw entries are added. For "Foo:600,bar" it adds
// foo with interval 600 and bar with the genappevent interval, which is 14400 in the default
// policy.
void CTvPolicySerializer::GetEventCategories(std::vector<std::wstring>& categories) {
    PolicyGeneralSettings& s = generalSettings;
    std::vector<std::wstring> names(std::begin(kBuiltInCategories), std::end(kBuiltInCategories));
    s.custom_events = ToLower(s.custom_events);
    for (const std::wstring& part : stringutils::Split(s.custom_events, L',')) {
        if (part.empty()) continue;
        std::vector<std::wstring> pieces = stringutils::Split(part, L':');
        if (pieces.empty()) continue;
        std::wstring name = pieces[0];
        stringutils::Trim(name);
        names.push_back(name);
        // A custom category is on by being listed, whatever the policy says.
        s.rawValues[name + L"_event_enabled"] = L"1";
        const std::wstring intervalKey = name + L"_event_upload_interval";
        // An interval given under its own key wins over the number in the custom_events list.
        if (s.rawValues.count(intervalKey)) continue;
        std::wstring interval;
        // Only the form name:interval carries a number. With "foo:1:2" there are three pieces, so
        // both numbers are ignored and the genappevent interval applies.
        if (pieces.size() == 2) {
            interval = pieces[1];
            stringutils::Trim(interval);
        }
        if (interval.empty())
            interval = std::to_wstring(static_cast<std::uint32_t>(s.genappevent_event_upload_interval));
        s.rawValues[intervalKey] = interval;
    }
    categories = std::move(names);
}

// Spreads the source id rules over the categories. From "app1:log|warning,app2" the lists of log
// and warning receive app1, and the list of every category receives app2, because a rule without
// targets means all of them. A rule with three or more pieces, such as "a:b:c", is skipped.
void CTvPolicySerializer::GetSourceIdBlacklists(const std::vector<std::wstring>& categories,
                                                std::map<std::wstring, std::vector<std::wstring>>& blacklists) {
    // The bare index expression creates an empty list per category. The find below depends on it:
    // a target that has no list is not a known category and is dropped.
    for (const std::wstring& category : categories) blacklists[category];
    for (const std::wstring& part : stringutils::Split(generalSettings.re_sourceids_blacklist, L',')) {
        std::vector<std::wstring> pieces = stringutils::Split(part, L':');
        if (pieces.empty() || pieces.size() >= 3) continue;
        stringutils::TrimAll(pieces);
        // Source ids are stored in lower case, so whoever compares against the list must fold its
        // side too.
        const std::wstring source = ToLower(pieces[0]);
        std::vector<std::wstring> targets;
        if (pieces.size() == 2) {
            targets = stringutils::Split(ToLower(pieces[1]), L'|');
            stringutils::TrimAll(targets);
        }
        if (targets.empty()) targets = categories;
        for (const std::wstring& target : targets) {
            const auto it = blacklists.find(target);
            if (it != blacklists.end()) it->second.push_back(source);
        }
    }
}

// Copies the settings common to all categories, then lays the category's own keys over them. The
// value text is reused from key to key and is read only after a lookup that returned true.
void CTvPolicySerializer::FillCategorySettings(const std::wstring& category, EventCategorySettings& settings) {
    const PolicyGeneralSettings& s = generalSettings;
    settings.policyId = policyId;
    settings.sizeRestrictionEnabled = s.re_size_restriction_enabled;
    settings.reportRejectedEvents = s.re_report_rejected_event;
    // 2048 is the floor: a configured 1000 becomes 2048, while 1048576 stays.
    settings.maxEventSize = s.re_max_size_event < 2048 ? 2048 : s.re_max_size_event;
    settings.logDataEnabled = s.re_log_data_enabled;
    settings.logByteCount = s.re_log_byte_count;
    settings.maxUploadBatchSize = s.re_max_upload_size_batch;

    std::wstring value;
    if (GetCategoryValue(category, L"_event_enabled", value)) settings.enabled = CategoryNumber(value) > 0;
    // Must follow the category's own switch, because the general switch has the last word; it
    // turns off custom categories too, although their raw entry says "1".
    if (!s.event_data_collection) settings.enabled = false;
    if (GetCategoryValue(category, L"_arefilters_blacklist", value))
        settings.filtersAreBlacklist = CategoryNumber(value) > 0;
    if (GetCategoryValue(category, L"_enable_raw", value)) settings.rawOutput = CategoryNumber(value) > 0;
    if (GetCategoryValue(category, L"_enable_jsontoraw", value)) settings.jsonToRaw = CategoryNumber(value) > 0;
    if (GetCategoryValue(category, L"_event_upload_interval", value)) {
        const int interval = CategoryNumber(value);
        // A negative interval, such as -1, becomes 86400; 0 is kept as 0.
        settings.uploadInterval = interval < 0 ? 86400 : interval;
    }
    // The result is ignored on purpose here and for the lists below: a text that does not parse
    // leaves the field as it was in the new record.
    if (GetCategoryValue(category, L"_modules_filter", value)) ReadStringArray(value, settings.moduleFilter);
    if (GetCategoryValue(category, L"_regex_filter", value))
        RegexFilterRule::LoadValidList(value, settings.regexFilterRules);
    if (GetCategoryValue(category, L"_upload_url", value)) ReadStringArray(value, settings.uploadServices);
    if (GetCategoryValue(category, L"_raw_columnnames", value)) ReadStringArray(value, settings.rawColumnNames);
}

bool CTvPolicySerializer::GetCategoryValue(const std::wstring& category, const std::wstring& suffix,
                                           std::wstring& value) const {
    const auto& raw = generalSettings.rawValues;
    if (raw.empty() || category.empty() || suffix.empty()) return false;
    // The category's own key comes first, then the shared one: for log and "_enable_raw" these are
    // log_enable_raw and re_enable_raw. The second lookup runs only when the first fails.
    return MapFindString(raw, category + suffix, value) || MapFindString(raw, L"re" + suffix, value);
}

// ---- PolicyParams ------------------------------------------------------------------------------

bool PolicyParams::Load(const std::wstring& text) {
    if (text.empty() || !FromJsonText(text)) return false;
    std::map<std::wstring, std::wstring> folded;
    // Folding makes later lookups by lower-case name work. If two names differ only in case, one
    // survives: the map is walked in character order, capitals first, so of "Region" and "region"
    // the value of the latter remains.
    for (const auto& [name, value] : additionalInfo) folded[ToLower(name)] = value;
    additionalInfo = std::move(folded);
    return true;
}

bool PolicyParams::FromJsonText(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    // As with the policy, reading goes into a copy, so an exception half-way leaves the present
    // parameters intact.
    PolicyParams read(*this);
    try {
        read.Serialize(doc, doc.GetAllocator(), jsonutils::Direction::Load);
    } catch (const std::exception&) {
        return false;
    }
    *this = std::move(read);
    return true;
}

std::wstring PolicyParams::ToJsonText() {
    std::wstring text;
    const bool ok = WriteDocument(
        [&](jsonutils::Value& doc, jsonutils::Allocator& allocator) {
            Serialize(doc, allocator, jsonutils::Direction::Save);
        },
        text);
    return ok ? text : std::wstring();
}

void PolicyParams::Serialize(jsonutils::Value& object, jsonutils::Allocator& allocator,
                             jsonutils::Direction direction) {
    if (!object.IsObject()) return;
    // Each entry refers to a member instead of copying it, so one table serves both reading and
    // writing; it is valid only during this call.
    struct Text {
        const wchar_t* key;
        std::wstring& field;
    };
    const Text texts[] = {{L"device_type", deviceType}, {L"app_id", appId},           {L"device_os", deviceOs},
                          {L"location", location},      {L"affid", affiliateId},      {L"policy_version", policyVersion},
                          {L"policy_id", policyId}};
    if (direction == jsonutils::Direction::Load) {
        for (const Text& t : texts) JsonReadString(object, allocator, t.key, t.field);
        jsonutils::GetObjectAsMap(object, allocator, L"additional_info", additionalInfo, false);
        // Read but not written: a saved text does not carry this flag.
        JsonReadBool(object, allocator, L"keepoldpolicy", keepOldPolicy);
        return;
    }
    for (const Text& t : texts) JsonWriteString(object, allocator, t.key, t.field);
    // The extra values are written as a nested object even when there are none, so additional_info
    // is part of each saved text.
    jsonutils::Value info(rapidjson::kObjectType);
    jsonutils::AddStringMembers(info, allocator, stringutils::PairList(additionalInfo.begin(), additionalInfo.end()));
    jsonutils::SetMember(object, allocator, L"additional_info", info);
}

// Compares the seven texts and the extra values without regard to case; keepOldPolicy has no part
// in it, so two requests that differ only in that flag are equal.
bool PolicyParams::Equals(const PolicyParams& other) const {
    using stringutils::EqualsNoCase;
    return EqualsNoCase(deviceType, other.deviceType) && EqualsNoCase(appId, other.appId) &&
           EqualsNoCase(deviceOs, other.deviceOs) && EqualsNoCase(location, other.location) &&
           EqualsNoCase(affiliateId, other.affiliateId) && EqualsNoCase(policyVersion, other.policyVersion) &&
           EqualsNoCase(policyId, other.policyId) && stringutils::AreMapsEqualNoCase(additionalInfo, other.additionalInfo);
}

// Completes this object from a stored one; a value already present is never replaced, and
// keepOldPolicy is not taken over.
void PolicyParams::Merge(const PolicyParams& stored) {
    auto fill = [](std::wstring& mine, const std::wstring& theirs) {
        if (mine.empty()) mine = theirs;
    };
    fill(deviceType, stored.deviceType);
    fill(appId, stored.appId);
    fill(deviceOs, stored.deviceOs);
    fill(location, stored.location);
    fill(affiliateId, stored.affiliateId);
    fill(policyVersion, stored.policyVersion);
    fill(policyId, stored.policyId);
    // emplace does nothing when the name exists: own a=1 with stored a=2, b=3 gives a=1, b=3.
    // Names are matched exactly, so both sides should have been folded by Load, or "Region" and
    // "region" would end up side by side.
    for (const auto& [name, value] : stored.additionalInfo) additionalInfo.emplace(name, value);
}

}  // namespace Torvan::TVQEL
