/*
 * Uploads one context document and reports it to the service's event dispatcher. DoEnroll finds
 * the servers, loads the core policy and obtains a device id, then takes the upload mutex,
 * collects the item names and has PrepareJson build the request. It posts that same text to one
 * server after another until a post does not throw, and PostDataForCallback then passes it on as
 * an event. PrepareJson fills m_featureStatus from the stored policies before it reads any feature
 * state, and m_lastError keeps the outcome of the latest post.
 */
#include "contextenroll/ContextEnrollClient.h"

#include "base/ITvContextDataProvider.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "contextenroll/AppDataStore.h"
#include "contextenroll/EnrollRequest.h"
#include "contextenroll/EnrollmentData.h"
#include "enrollment/BasicEnroll_client.h"
#include "etwlogging/TvQELLogger.h"
#include "jsonlookup/TvJsonLookup.h"
#include "policy/TvPolicyClientV2.h"
#include "policy/TvPolicyStore.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPartnerValueStore.h"
#include "security/DeviceEnrollmentStore.h"
#include "web/TvQELBaseWebService.h"

#include <ctime>
#include <mutex>

namespace Torvan::TVQEL::ContextEnrollment {

namespace {

constexpr const wchar_t kServiceName[] = L"QEL_Context_Enroll";
constexpr const wchar_t kSdkVersion[] = L"3.3.122.0";

std::wstring Method(const wchar_t* name) {
    return std::wstring(L"Torvan::TVQEL::ContextEnrollment::WebClient::") + name;
}

// Uploads never overlap: item names, request and post of one upload belong together.
std::mutex& ItemNamesMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty pieces are dropped, so "a,,b" gives a and b, and an empty text gives no names at all.
std::vector<std::wstring> SplitNames(const std::wstring& text) {
    std::vector<std::wstring> names;
    for (std::wstring& name : stringutils::Split(text, L','))
        if (!name.empty()) names.push_back(std::move(name));
    return names;
}

// A state text as the request carries it: "0" for none.
std::wstring AppStatus(const std::wstring& appId) {
    std::wstring state;
    // The result is not tested: a state that stays empty becomes "0" below.
    CTvAppIdStore::GetState(appId, state);
    return state.empty() ? L"0" : state;
}

}  // namespace

WebClient::WebClient(std::wstring appId)
    : TvComponent(L"contextenroll", L"unknown", 0), m_appId(appId.empty() ? Constants::CoreAppId : std::move(appId)) {}

// Has to run before DoEnroll, which copies both values into each web service it creates and passes
// this object as parent to the enrollment clients.
void WebClient::SetParent(const TvComponent& parent) {
    m_module = parent.m_module;
    m_flag = parent.m_flag;
}

void WebClient::ResetLastError() { m_lastError = CTvErrorInfo(); }

bool WebClient::GetLastError(CTvErrorInfo& error) {
    // A category of none marks "no error"; `error` is then left untouched.
    if (m_lastError.category == kErrorCategoryNone) {
        QELLOG_INFO(Method(L"GetLastError").c_str(), L"lasterror has not been set");
        return false;
    }
    error = m_lastError;
    return true;
}

// Returns false without a last error when it stops before the first post, since m_lastError is
// filled only from the posts.
bool WebClient::DoEnroll() {
    const std::wstring method = Method(L"DoEnroll");
    ResetLastError();
    std::vector<std::wstring> servers;
    ITvServiceUrlLookup* discovery = ModuleConfigHolder::Instance().Get().m_pServiceUrlLookup;
    // Servers and policy are looked up for the core application whatever m_appId is; m_appId
    // counts for the web service and the request.
    if (!discovery || !discovery->GetServersForService(Constants::CoreAppId, false, true, this, kServiceName, servers) ||
        servers.empty()) {
        QELLOG_ERROR(method.c_str(), L"Failed to get context enrollment url");
        return false;
    }
    CTvPolicySerializer policy;
    LoadPolicySettings(Constants::CoreAppId, policy, this, cacheServerThenDefault);

    std::wstring deviceId;
    // Done before the mutex is taken, so a device registration here does not hold up another
    // upload.
    if (!GetDeviceId(deviceId)) return false;

    // Held until the function returns, through the posts and the callback. The mutex is not
    // recursive, so nothing called below may start another DoEnroll on this thread.
    std::lock_guard<std::mutex> lock(ItemNamesMutex());
    const std::wstring& base = policy.generalSettings.qel_ft_params;
    const std::wstring& extended = policy.generalSettings.qel_ft_extended_params;
    // Replaces whatever SetItemNames stored. Names in both lists stay double here; PrepareJson
    // reduces them to one.
    m_itemNames = SplitNames(base);
    for (std::wstring& name : SplitNames(extended)) m_itemNames.push_back(std::move(name));
    if (m_itemNames.empty()) {
        QELLOG_ERROR(method.c_str(), L"FT Policy cannot be empty");
        return false;
    }
    QELLOG_INFO(method.c_str(), L"FT Policy:%s Extended ft:%s", base.c_str(), extended.c_str());

    const std::wstring request = PrepareJson(deviceId);
    if (request.empty()) {
        QELLOG_ERROR(method.c_str(), L"Failed to create json");
        return false;
    }
    for (const std::wstring& server : servers) {
        // Cleared for each server so that an error belongs to the latest try: if all of them fail,
        // the last server's error is what GetLastError reports.
        ResetLastError();
        CTvQELBaseWebService web(m_appId, kServiceName, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;
        try {
            web.Post(server + L"/SyncContext", request);
        } catch (const CTvErrorInfo& error) {
            // Only this exception type moves on to the next server; any other leaves DoEnroll.
            m_lastError = error;
            continue;
        }
        m_lastError = web.GetLastError();
        QELLOG_INFO(method.c_str(), L"context enroll successfull");
        PostDataForCallback(request);
        return true;
    }
    return false;
}

// Asks twice at most: first a client for the stored enrollment, then, if that one is offline, a
// second client that tries to register. Without a stored id it gives up at once and does not
// register.
bool WebClient::GetDeviceId(std::wstring& deviceId) {
    deviceId.clear();
    DeviceInfo info;
    BasicEnrollment::WebClient cached(Constants::CoreAppId, true, false);
    cached.SetParent(*this);
    cached.GetEnrollInfo(info);
    if (info.deviceid.empty()) {
        QELLOG_INFO(Method(L"GetDeviceId").c_str(), L"deviceid empty.so no context upload.");
        return false;
    }
    if (info.GetEnrollStatus() == kEnrollOffline) {
        QELLOG_INFO(Method(L"GetDeviceId").c_str(), L"deviceid is offline now.so trying to register it now.");
        BasicEnrollment::WebClient registering(Constants::CoreAppId, false, false);
        registering.SetParent(*this);
        registering.GetEnrollInfo(info);
    }
    // Taken after the second try, so a newly registered id replaces the offline one; an id that is
    // still offline is returned too.
    deviceId = info.deviceid;
    return !deviceId.empty();
}

// Gathers the document in layers: device items, partner values, feature states, then one entry per
// application. The item steps depend on their order, because later sources override earlier ones.
std::wstring WebClient::PrepareJson(const std::wstring& clientId) {
    const std::wstring method = Method(L"PrepareJson");
    EnrollRequest request;
    request.clientId = clientId;
    request.applicationId = m_appId;
    request.sdkVersion = kSdkVersion;

    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    if (ITvContextDataProvider* provider = config.m_pContextDataProvider) {
        std::wstring networkId, connectionType, softwareId, hardwareId;
        {
            // Copies the shared values and lets go of the lock, so the provider is not called
            // while it is held.
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            networkId = config.m_networkId;
            connectionType = config.m_connectionType;
            softwareId = config.m_softwareId;
            hardwareId = config.m_hardwareId;
        }
        // Asked for on every upload, whether or not the policy names it. A second PrepareJson call
        // appends it again, which the duplicate checks below absorb.
        m_itemNames.push_back(L"is_wmi_ok");
        provider->SetNetworkId(networkId);

        // The provider knows an item by the lower-cased last piece of its dotted name.
        std::vector<std::pair<std::wstring, std::wstring>> itemKeys;
        std::vector<std::wstring> keys;
        for (const std::wstring& name : m_itemNames) {
            // "Device.OS_Version" gives the key "os_version", while the request keeps the name as
            // the policy spells it.
            std::vector<std::wstring> pieces = stringutils::Split(ToLower(name), L'.');
            std::wstring key = pieces.empty() ? std::wstring() : pieces.back();
            stringutils::Trim(key);
            if (key.empty()) continue;
            if (std::none_of(itemKeys.begin(), itemKeys.end(), [&](const auto& entry) { return entry.first == name; }))
                itemKeys.emplace_back(name, key);
            // "a.id" and "b.id" share the key "id": it is asked for once and its value is copied
            // to both names below.
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
        std::map<std::wstring, std::wstring> values;
        provider->Get(keys, values);
        for (const auto& [name, key] : itemKeys) {
            // A value the provider returned under the full name wins over the one found by key.
            if (values.count(name)) continue;
            const auto found = values.find(key);
            if (found != values.end()) values[name] = found->second;
        }
        std::map<std::wstring, std::wstring> items;
        // Only names that were asked for are taken over, so anything else the provider returns
        // stays out of the request.
        for (const std::wstring& name : m_itemNames) {
            const auto found = values.find(name);
            if (found != values.end()) items[name] = found->second;
        }
        // The context map overrides device values of the same name, and the software and hardware
        // ids after it override both.
        for (const auto& [name, value] : m_context) items[name] = value;
        items[L"sw_id"] = softwareId;
        items[L"hw_id"] = hardwareId;
        request.items.assign(items.begin(), items.end());
        // Compares the whole name including case, so "network_id" matches and "device.network_id"
        // does not.
        auto named = [&](const wchar_t* name) {
            return std::any_of(itemKeys.begin(), itemKeys.end(), [&](const auto& entry) { return entry.first == name; });
        };
        if (named(L"network_id")) request.items.emplace_back(L"network_id", networkId);
        if (named(L"connection_type")) request.items.emplace_back(L"connection_type", connectionType);
    }
    // This is the case without a provider: with one, sw_id and hw_id are always present. The
    // upload time is added after the test because it would hide the missing data.
    if (request.items.empty()) {
        QELLOG_ERROR(method.c_str(), L"ftdata is empty.so cant proceed further");
        return {};
    }
    request.items.emplace_back(L"uploadtime", std::to_wstring(static_cast<long long>(std::time(nullptr))));

    CTvPartnerValueStore::Pairs partners;
    if (CTvPartnerValueStore::Get(L"*", partners) && !partners.empty())
        request.additionalInfo = stringutils::PairsToJsonObject(partners);

    // Must come before the first GetFeatureStatus, which reads only the map filled here.
    PopulateFeatureStatusMapFromPolicyTable();
    request.coreFeatureStatus = GetFeatureStatus(Constants::CoreAppId);

    stringutils::PairList appData;
    AppDataStore::GetAll(appData);
    for (const auto& [appId, text] : appData) {
        EnrollmentData data;
        EnrollmentData::FromJson(text, data);
        // The document's own list collects the user info items of all applications; each
        // application's entry below holds just its own.
        request.keyTypes.insert(request.keyTypes.end(), data.userInfoItems.begin(), data.userInfoItems.end());
        EnrollAppEntry entry;
        entry.ppItems = data.rootItems;
        entry.keyTypes = data.userInfoItems;
        entry.sdk = {AppStatus(appId), GetFeatureStatus(appId)};
        request.apps.emplace(appId, std::move(entry));
    }
    CTvAppIdStore::Pairs states;
    CTvAppIdStore::Get(states);
    for (const auto& [appId, state] : states) {
        EnrollAppEntry entry;
        entry.sdk = {state.empty() ? L"0" : state, GetFeatureStatus(appId)};
        // emplace leaves an existing entry alone, so this adds only applications that have a state
        // but no enrollment data.
        request.apps.emplace(appId, std::move(entry));
    }
    for (const auto& [appId, status] : m_featureStatus) {
        // The core application's features already stand in coreFeatureStatus.
        if (appId == Constants::CoreAppId) continue;
        auto found = request.apps.find(appId);
        if (found != request.apps.end()) {
            found->second.sdk.featureStatus = status;
        } else {
            // An application known only through its policy gets an entry with its features and no
            // state set here.
            EnrollAppEntry entry;
            entry.sdk.featureStatus = status;
            request.apps.emplace(appId, std::move(entry));
        }
    }
    std::wstring text;
    // A failed conversion gives an empty text, which DoEnroll takes as "nothing to send".
    return EnrollRequest::ToJson(request, text) ? text : std::wstring();
}

// Rebuilds the map from the policies of the applications in the policy store. An application whose
// policy can't be read, or which lists no features, is skipped and has no entry; the others still
// go on.
void WebClient::PopulateFeatureStatusMapFromPolicyTable() {
    const std::wstring method = Method(L"PopulateFeatureStatusMapFromPolicyTable");
    m_featureStatus.clear();
    std::vector<std::wstring> apps;
    CTvPolicyStore::GetApps(apps);
    for (const std::wstring& appId : apps) {
        if (appId == Constants::KRVAppId || appId == L"krv") continue;
        TvPolicyClientV2 client(true, true);
        client.TakeContext(this);
        std::wstring raw;
        if (!client.GetRawPolicy(appId, raw, cacheServer)) {
            QELLOG_INFO(method.c_str(), L"Could not fetch policy for appid: %s", appId.c_str());
            continue;
        }
        TSafePtr<TvJsonLookup> lookup(new TvJsonLookup());
        if (!lookup->SetData(raw)) {
            QELLOG_ERROR(method.c_str(), L"Failed to set policy data for lookup");
            continue;
        }
        // This value is itself a list of key names, and each of them is then looked up in the same
        // policy section.
        const std::wstring listKey = L"policy_general_settings.feature_status";
        std::wstring features;
        if (!lookup->GetString(listKey, features)) {
            QELLOG_INFO(method.c_str(),
                        L"Failed to get value for key %s from policy for appid %s. Key may not be present",
                        listKey.c_str(), appId.c_str());
            continue;
        }
        QELLOG_INFO(method.c_str(), L"The value for key %s for appid %s is: %s", listKey.c_str(), appId.c_str(),
                    features.c_str());
        std::wstring result;
        for (const std::wstring& feature : stringutils::Split(features, L',')) {
            const std::wstring key = L"policy_general_settings." + feature;
            std::wstring value;
            if (lookup->GetString(key, value)) {
                // For the list "x,y" with x = 1 and y = 0 the text grows to "x|1,y|0,"; the last
                // comma is cut off below. If y has no value, the result is "x|1".
                result += feature + L"|" + value + L",";
                QELLOG_INFO(method.c_str(), L"The value for key %s for appid %s is: %s", key.c_str(), appId.c_str(),
                            value.c_str());
            } else {
                QELLOG_INFO(method.c_str(),
                            L"Failed to get value for key %s from policy for appid %s. Key may not be present",
                            key.c_str(), appId.c_str());
            }
        }
        if (!result.empty()) {
            result.pop_back();
            m_featureStatus[appId] = result;
        }
    }
}

std::wstring WebClient::GetFeatureStatus(const std::wstring& appId) {
    // Uses find and not the index operator, which would add an empty entry that PrepareJson would
    // then turn into an application.
    const auto found = m_featureStatus.find(appId);
    if (found != m_featureStatus.end()) return found->second;
    QELLOG_INFO(Method(L"GetFeatureStatus").c_str(), L"appid %s is not present in policy table and hence in map",
                appId.c_str());
    return {};
}

// Runs only after a server took the request. A missing dispatcher is just logged, and the upload
// still counts as done.
void WebClient::PostDataForCallback(const std::wstring& text) {
    ITvEventDispatcher* dispatcher = ModuleConfigHolder::Instance().Get().m_pEventDispatcher;
    if (!dispatcher) {
        QELLOG_INFO(Method(L"PostDataForCallback").c_str(), L"event disptacher is empty");
        return;
    }
    QELLOG_INFO(Method(L"PostDataForCallback").c_str(), L"posting context upload callback");
    QELEvent::Packet packet;
    packet.eventid = L"contextdata";
    packet.category = L"core";
    packet.version = L"v1";
    // Listeners get the complete request as it was posted, not a summary.
    packet.eventdata = text;
    dispatcher->Post(packet);
}

}  // namespace Torvan::TVQEL::ContextEnrollment
