/*
 * Supplies the library's fixed tables and the lookups over them, and builds the fallback
 * service-discovery answer as JSON text. BuildDiscoveryList turns each row of kBuiltInServices
 * into one URL entry, wraps them in a single record for CoreAppId and writes it out;
 * BuiltInServiceDiscoveryList keeps that text in a function-local static. A constant at the end
 * asks for it during static initialisation, so the text is built then, or earlier if another
 * initialiser asks first.
 */
#include "base/QELConstants.h"

#include "base/JsonUtils.h"
#include "base/StringUtils.h"

#include <qel/BuildConfig.h>

#include <algorithm>

namespace Torvan::TVQEL::Constants {

namespace {

constexpr const wchar_t* kTableNames[] = {
    TB_SERVICEDISCOVERY, TB_DEVICEINFO,        TB_DEVICENONCEINFO, TB_EVENTS,          TB_EVENTUPLOAD,
    TB_TASKS,            TB_POLICY,            TB_MESSAGES,        TB_CHANNELKEYS,     TB_QELINSTRUMENTATION,
    TB_DEVICECALLBACK,   TB_ANALYTICS,         TB_PARTNERVALUES,   TB_ENVIRONMENT,     TB_APPID,
    TB_APPDATA,          TB_CDCSTORE,          TB_NETWORKINFO,     TB_CDCAPPS,         TB_CDCNETWORKMAP,
    TB_CDCDEVICES,       TB_CDCPROPERTIES,     TB_CDCDISCOVERYCACHE, TB_KEYSTORE,      TB_QELEVENTCONTEXT,
    TB_QELEVENTCACHE,    TB_APPREGISTRATION,   TB_TELEMETRYSTORE,  TB_CUSTOMPOLICY,    TB_RETRYMESSAGES,
};
// Counts the array's entries, so adding or dropping a table name must change this number too.
static_assert(std::size(kTableNames) == 30);

struct BuiltInService {
    const wchar_t* name;
    const wchar_t* hostLabel;
    const wchar_t* path;
};

// Command tracker, messaging and GNS share one host.
constexpr BuiltInService kBuiltInServices[] = {
    {L"QEL_Basic_Enroll", L"enroll", L"/api/"},
    {L"QEL_Context_Enroll", L"context", L"/api/"},
    {L"QEL_CommandTracker", L"msg", L"/commandtrackerwebapi"},
    {L"QEL_Policy", L"policy", L"/"},
    {L"QEL_Policy_Orch", L"policyorch", L"/"},
    {L"QEL_LNS", L"lns", L"/"},
    {L"QEL_MSG", L"msg", L"/messaging"},
    {L"QEL_GNS", L"msg", L"/gnm"},
    {L"QEL_Enrollment", L"enrollment", L"/"},
    {L"QEL_GenAnalytics", L"analytics", L""},
    {L"QEL_DataAnalytics", L"dataanalytics", L"/"},
};

void AddString(jsonutils::Value& object, jsonutils::Allocator& allocator, const wchar_t* key, const std::wstring& text) {
    // This constructor copies the characters into the allocator's pool. The copy is needed because
    // callers pass temporaries, such as the joined URL, that are gone before the document is
    // written.
    jsonutils::Value value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    jsonutils::SetMember(object, allocator, key, value);
}

std::wstring BuildDiscoveryList() {
    jsonutils::Document doc = jsonutils::NewDocument();
    doc.SetArray();
    auto& allocator = doc.GetAllocator();

    jsonutils::Value urls(rapidjson::kArrayType);
    for (const auto& service : kBuiltInServices) {
        jsonutils::Value entry(rapidjson::kObjectType);
        AddString(entry, allocator, L"service_name", service.name);
        AddString(entry, allocator, L"primary_url",
                  std::wstring(L"https://") + service.hostLabel + L"%s" + BuildConfig::kCloudDomain + L"." +
                      kDefaultTopLevelDomain + service.path);
        // A default-constructed value is JSON null, so the key is present without a URL.
        jsonutils::Value none;
        jsonutils::SetMember(entry, allocator, L"secondary_url", none);
        jsonutils::Value params(rapidjson::kObjectType);
        AddString(params, allocator, L"retry_type", L"");
        AddString(params, allocator, L"randomize", L"false");
        jsonutils::SetMember(entry, allocator, L"additional_params", params);
        // PushBack moves the entry into the array and leaves the local one null, hence a new one
        // for each row. The array keeps the table's order.
        urls.PushBack(entry, allocator);
    }

    jsonutils::Value app(rapidjson::kObjectType);
    AddString(app, allocator, L"application_id", CoreAppId);
    jsonutils::SetMember(app, allocator, L"urls", urls);
    AddString(app, allocator, L"ttl", L"0");
    AddString(app, allocator, L"primary_id", L"");
    AddString(app, allocator, L"profile_status", L"unknown");
    doc.PushBack(app, allocator);
    return jsonutils::WritePretty(doc);
}

bool InListNoCase(const std::wstring& appId, std::span<const wchar_t* const> list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const wchar_t* id) { return stringutils::EqualsNoCase(appId, id); });
}

}  // namespace

bool IsDefaultKeyAppId(const std::wstring& appId) {
    // Comparing a std::wstring with a literal compares characters, not pointers, so an id in upper
    // case is no match here, although the two list lookups below ignore case.
    return appId == CoreAppId || appId == KRVAppId || appId == SecondInternalAppId;
}

bool IsOfflineEnrollmentAppId(const std::wstring& appId) { return InListNoCase(appId, kOfflineEnrollmentAppIds); }

bool IsKrvFallbackExcluded(const std::wstring& appId) { return InListNoCase(appId, kKrvFallbackExclusions); }

const DefaultKeyRecord& DefaultKeys() {
    // Aggregate initialisation goes by position, so these values must follow the member order of
    // DefaultKeyRecord: 1000 lands in hashIterations and 6 in securePaddingLength.
    static const DefaultKeyRecord keys{BuildConfig::kDefaultAppKey,
                                       BuildConfig::kDefaultSharedKey,
                                       L"8943a890-c513-11e3-be43-ef8523d0c858",
                                       L"1",
                                       L"V1",
                                       1000,
                                       6};
    return keys;
}

std::span<const wchar_t* const> TableNames() { return kTableNames; }

const std::wstring& BuiltInServiceDiscoveryList() {
    static const std::wstring list = BuildDiscoveryList();
    return list;
}

std::span<const std::wstring_view> LogControllerPublishers() { return BuildConfig::kLogControllerPublishers; }

namespace {
// Built at load, like every other constant of the library.
const bool g_discoveryListBuilt = !BuiltInServiceDiscoveryList().empty();
}  // namespace

}  // namespace Torvan::TVQEL::Constants
