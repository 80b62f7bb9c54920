// The service library's fixed vocabulary: registry path, well-known application ids, token names,
// the default request-signing keys, cache words, table names, default schedules and the built-in
// service-discovery list. Built before any other code of the library runs; never changed after.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace Torvan::TVQEL::Constants {

// Product registry path under HKLM, in its four parts.
inline constexpr const wchar_t* kRegSoftware = L"SOFTWARE";
inline constexpr const wchar_t* kRegCompany = L"Torvan";
inline constexpr const wchar_t* kRegSeparator = L"\\";
inline constexpr const wchar_t* kRegProduct = L"QEL";
inline constexpr const wchar_t* kProductRegPath = L"SOFTWARE\\Torvan\\QEL";
// The two folder levels under the common application-data and program-files folders.
inline constexpr const wchar_t* kProductFolder = L"Torvan\\QEL";
inline constexpr const wchar_t* kLoggingMechanismValue = L"LoggingMechanism";

// Well-known application ids (lower-case GUID text).
inline constexpr const wchar_t* CoreAppId = L"e4924ad0-c513-11e3-be43-ef8523d0c858";
inline constexpr const wchar_t* KRVAppId = L"d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43";
inline constexpr const wchar_t* SecondInternalAppId = L"19d9d9d8-49be-4624-9925-78b60551327c";
inline constexpr std::array<const wchar_t*, 3> kOfflineEnrollmentAppIds = {
    L"015d26cd-0187-4158-bbbe-d0fe26163416", L"b2ad1115-45c9-11e4-8a01-005056b7244f",
    L"a053060c-3a34-11e4-8a01-005056b7244f"};
inline constexpr std::array<const wchar_t*, 1> kKrvFallbackExclusions = {L"eb8e0511-f15f-4b76-93c5-d7363ef0851d"};

// Exact, case-sensitive: the key-store defaults and the built-in discovery list go by these.
bool IsDefaultKeyAppId(const std::wstring& appId);
// Compared without regard to case.
bool IsOfflineEnrollmentAppId(const std::wstring& appId);
bool IsKrvFallbackExcluded(const std::wstring& appId);

// Request security token names, in the order they are emitted.
inline constexpr std::array<const wchar_t*, 6> kOldTokenNames = {L"RequestDate", L"VerificationToken", L"VendorId",
                                                                 L"MachineName", L"AppKey",            L"IPAddress"};
inline constexpr std::array<const wchar_t*, 5> kV1TokenNames = {L"ak", L"cd", L"ac", L"st", L"sv"};

// Default key record of the request-signing key store.
struct DefaultKeyRecord {
    const wchar_t* appKey;
    const wchar_t* sharedKey;
    const wchar_t* vendorId;
    const wchar_t* securityType;
    const wchar_t* securityVersion;
    int hashIterations;
    int securePaddingLength;
};
const DefaultKeyRecord& DefaultKeys();

// Cloud-data and generic-cache words.
inline constexpr const wchar_t* kActionRefresh = L"refresh";
inline constexpr const wchar_t* kActionDelete = L"delete";
inline constexpr const wchar_t* kStateFresh = L"fresh";
inline constexpr const wchar_t* kStateStale = L"stale";
inline constexpr const wchar_t* kActionInitParams = L"init_params";
inline constexpr const wchar_t* kActionTtl = L"ttl";
inline constexpr const wchar_t* kHttpGet = L"GET";
inline constexpr const wchar_t* kHttpPost = L"POST";

// Database table names.
inline constexpr const wchar_t* TB_SERVICEDISCOVERY = L"tb_servicediscovery";
inline constexpr const wchar_t* TB_DEVICEINFO = L"tb_deviceinfo";
inline constexpr const wchar_t* TB_DEVICENONCEINFO = L"tb_devicenonceinfo";
inline constexpr const wchar_t* TB_EVENTS = L"tb_events";
inline constexpr const wchar_t* TB_EVENTUPLOAD = L"tb_eventupload";
inline constexpr const wchar_t* TB_TASKS = L"tb_tasks";
inline constexpr const wchar_t* TB_POLICY = L"tb_policy";
inline constexpr const wchar_t* TB_MESSAGES = L"tb_messages";
inline constexpr const wchar_t* TB_CHANNELKEYS = L"tb_channelkeys";
inline constexpr const wchar_t* TB_QELINSTRUMENTATION = L"tb_qelinstrumentation";
inline constexpr const wchar_t* TB_DEVICECALLBACK = L"tb_devicecallback";
inline constexpr const wchar_t* TB_ANALYTICS = L"tb_analytics";
inline constexpr const wchar_t* TB_PARTNERVALUES = L"tb_partnervalues";
inline constexpr const wchar_t* TB_ENVIRONMENT = L"tb_environment";
inline constexpr const wchar_t* TB_APPID = L"tb_appid";
inline constexpr const wchar_t* TB_APPDATA = L"tb_appdata";
inline constexpr const wchar_t* TB_CDCSTORE = L"tb_cdcstore";
inline constexpr const wchar_t* TB_NETWORKINFO = L"tb_networkinfo";
inline constexpr const wchar_t* TB_CDCAPPS = L"tb_cdcapps";
inline constexpr const wchar_t* TB_CDCNETWORKMAP = L"tb_cdcnetworkmap";
inline constexpr const wchar_t* TB_CDCDEVICES = L"tb_cdcdevices";
inline constexpr const wchar_t* TB_CDCPROPERTIES = L"tb_cdcproperties";
inline constexpr const wchar_t* TB_CDCDISCOVERYCACHE = L"tb_cdcdiscoverycache";
inline constexpr const wchar_t* TB_KEYSTORE = L"tb_keystore";
inline constexpr const wchar_t* TB_QELEVENTCONTEXT = L"tb_qeleventcontext";
inline constexpr const wchar_t* TB_QELEVENTCACHE = L"tb_qeleventcache";
inline constexpr const wchar_t* TB_APPREGISTRATION = L"tb_appregistration";
inline constexpr const wchar_t* TB_TELEMETRYSTORE = L"tb_telemetrystore";
inline constexpr const wchar_t* TB_CUSTOMPOLICY = L"tb_custompolicy";
inline constexpr const wchar_t* TB_RETRYMESSAGES = L"tb_retrymessages";
// Every table, in catalogue order.
std::span<const wchar_t* const> TableNames();

// Default schedules.
inline constexpr const wchar_t* kDefaultRandomizationHours = L"0,4";
inline constexpr const wchar_t* kDefaultRetryIntervals = L"300,600,1200,7200";

inline constexpr const wchar_t* kFeatureStatusPolicyPath = L"policy_general_settings.feature_status";

// The top-level domain of the cloud hosts unless the environment names another one; the built-in
// service list's hosts always use it.
inline constexpr const wchar_t* kDefaultTopLevelDomain = L"com";

// The discovery answer used for the core and second internal applications when discovery fails
// and no usable cached answer exists. Each host holds one "%s" for the environment infix, which
// carries its own dots: "<label>%s<base domain>.com".
const std::wstring& BuiltInServiceDiscoveryList();

// Publisher names accepted on the log-controller library's certificate (exact comparison).
std::span<const std::wstring_view> LogControllerPublishers();

}  // namespace Torvan::TVQEL::Constants
