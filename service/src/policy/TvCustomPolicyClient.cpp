/*
 * Serves a custom policy for an app and category, trying the stored copy, then each policy server,
 * then an expired copy if the client allows it. The object's members carry the request and its
 * result between the steps, so GetRawPolicy sets them up and runs the whole sequence under one
 * process-wide lock. Cached members filled by GetFromCache are read again later, for revalidation
 * in DoWebRequest and for the stale answer in FallBackToExpired, which makes the order of the
 * steps matter.
 */
#include "policy/TvCustomPolicyClient.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "policy/TvCustomPolicyStore.h"
#include "web/TvHttpResponseHandler.h"
#include "web/TvQELBaseWebService.h"

#include <qel/BuildConfig.h>

#include <mutex>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kCustomPolicyService = L"QEL_Custom_Policy";

// One lock for all clients in the process, so that two of them do not fetch and store at the same
// time. Being recursive, it lets the thread that holds it enter GetRawPolicy again.
std::recursive_mutex& CustomPolicyLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

TvCustomPolicyClient::TvCustomPolicyClient(bool refreshEventsEnabled, bool staleAllowed)
    : TvComponent(L"", L"unknown", 0), m_refreshEventsEnabled(refreshEventsEnabled), m_staleAllowed(staleAllowed) {
    m_name = L"policy";
}

// Takes over the caller's module and flag, which DoWebRequest passes on to the web service; a null
// caller leaves the present values.
void TvCustomPolicyClient::TakeContext(const TvComponent* caller) {
    if (!caller) return;
    m_module = caller->m_module;
    m_flag = caller->m_flag;
}

bool TvCustomPolicyClient::GetRawPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& policy,
                                        std::wstring& additionalInfo) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::GetRawPolicy";
    if (appId.empty() || appId.size() > 64) {
        QELLOG_ERROR(kMethod, L"appid is invalid");
        return false;
    }
    if (category.empty()) {
        QELLOG_ERROR(kMethod, L"category is invalid");
        return false;
    }
    m_serviceName = kCustomPolicyService;
    std::vector<std::wstring> servers;
    ITvServiceUrlLookup* discovery = nullptr;
    {
        // The record lock covers only the copying of the pointer; the lookup itself runs after it
        // is released.
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        discovery = config.m_pServiceUrlLookup;
    }
    if (discovery) discovery->GetServersForService(appId, true, true, this, m_serviceName, servers, nullptr);

    // Taken after the server lookup, so other clients are not held up by it. From here on the
    // members belong to this request, and the results are copied out before the lock goes.
    std::lock_guard<std::recursive_mutex> lock(CustomPolicyLock());
    m_servers = std::move(servers);
    m_appId = appId;
    m_category = category;
    // The stale copy is considered only when both the store and the servers have failed.
    if (!GetFromCacheOrWeb() && !FallBackToExpired()) return false;
    policy = m_resultPolicy;
    additionalInfo = m_resultAdditionalInfo;
    return true;
}

bool TvCustomPolicyClient::GetFromCacheOrWeb() { return GetFromCache() || GetFromWeb(); }

bool TvCustomPolicyClient::GetFromCache() {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::GetFromCache";
    // Reset so that nothing from an earlier request, perhaps for another app, can be revalidated
    // or served as stale in this one.
    m_cacheExpired = false;
    m_cachedPolicy.clear();
    m_cachedAdditionalInfo.clear();
    // On failure the cached members are not cleared: an expired policy left in them is still
    // needed by DoWebRequest and FallBackToExpired.
    if (!CTvCustomPolicyStore::GetPolicy(m_appId, m_category, m_cachedPolicy, m_cachedAdditionalInfo, m_expiryTime,
                                         m_cacheExpired)) {
        QELLOG_INFO(kMethod, L"unable to get raw data from cache %s", m_appId.c_str());
        return false;
    }
    m_resultPolicy = m_cachedPolicy;
    m_resultAdditionalInfo = m_cachedAdditionalInfo;
    QELLOG_INFO(kMethod, L"Got policy from cache %s time=%s", m_appId.c_str(), m_expiryTime.c_str());
    return true;
}

bool TvCustomPolicyClient::GetFromWeb() {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::GetFromWeb";
    // Cleared so that the check after the server loop sees only what this request brought.
    m_resultPolicy.clear();
    m_resultAdditionalInfo.clear();
    if (m_servers.empty()) {
        QELLOG_ERROR(kMethod, L"unable to get policy servers");
        return false;
    }
    CategoryPolicyParams params;
    // Not fatal: the request then goes out with the device defaults filled in below, the app id
    // and the category.
    if (!CTvCustomPolicyStore::GetParams(m_appId, m_category, params))
        QELLOG_INFO(kMethod, L"unable to get policy params for appid %s ", m_appId.c_str());
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        // Stored parameters win; the module's values fill only the fields left empty.
        if (params.params.deviceType.empty()) params.params.deviceType = config.m_deviceType;
        if (params.params.deviceOs.empty()) params.params.deviceOs = config.m_osVersion;
        if (params.params.location.empty()) params.params.location = config.m_locale;
    }
    // Servers are tried in list order until one request succeeds.
    for (const std::wstring& server : m_servers) {
        params.params.appId = m_appId;
        params.params.additionalInfo[L"category"] = m_category;
        if (DoWebRequest(server, params)) {
            QELLOG_INFO(kMethod, L"got policy for appid %s ", m_appId.c_str());
            break;
        }
    }
    if (m_resultPolicy.empty() || m_resultAdditionalInfo.empty()) return false;
    QELLOG_INFO(kMethod, L"Got policy from web %s", m_appId.c_str());
    return true;
}

bool TvCustomPolicyClient::DoWebRequest(const std::wstring& server, CategoryPolicyParams& params) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::DoWebRequest";
    // Cleared for each attempt, so an error from one server does not outlive a later server's
    // success.
    m_lastError = CTvErrorInfo();
    try {
        const std::wstring url = server + L"Policy/GetCustomConfig";
        const std::wstring body = params.ToJsonText();
        CTvQELBaseWebService web(params.params.appId, m_serviceName, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;
        web.SetResponseReportCodes({404});

        std::wstring etag;
        CTvCustomPolicyStore::GetEtag(m_appId, m_category, etag);
        // A 304 answer serves the stored policy with its stored information again: a pair whose
        // policy or information cannot be read back is asked for whole.
        stringutils::StringMap storedInfo;
        // The stored policy and its etag let the server answer 304 instead of sending the policy
        // again; the last argument says whether the stored pair is fit for that.
        web.PrepareRevalidation(m_cachedPolicy, etag,
                                !m_cachedPolicy.empty() && !m_cachedAdditionalInfo.empty() &&
                                    jsonutils::ParseToMap(m_cachedAdditionalInfo, storedInfo));
        web.SetResponseOptions(ExtractETag | ExtractMaxAge);

        const WebResponse& response = web.Post(url, body);
        if (response.body.empty()) {
            QELLOG_ERROR(kMethod, L"Failed to retrieve HTTP body for policy file request");
            return false;
        }
        const std::int32_t status = web.GetLastError().httpStatus;
        // After a 304 the stored information is kept, so it stays paired with the stored policy;
        // any other status builds it from the headers received.
        const std::wstring info = status == 304 ? m_cachedAdditionalInfo : BuildAdditionalInfo(response.rawHeaders);
        std::int64_t maxAge = WStringToInt64(response.maxAge);
        // A negative age counts as zero, which puts the expiry at the present moment.
        if (maxAge < 0) maxAge = 0;
        const std::int64_t now = TvClock::Now();
        // With now at 1,000,000 and a max-age of 3600 the expiry passed in is 1,003,600. The
        // addition saturates, so a huge max-age cannot wrap into the past, and the configured
        // lifetime limits the result.
        const std::wstring ttl = std::to_wstring(TvClock::CappedExpiry(
            Ostrel::SaturatingAdd<std::int64_t>(now, maxAge), now, BuildConfig::kCachedAnswerMaxLifetimeSeconds));
        const bool stored = StorePolicy(response.body, ttl, info, response.etag);
        // A 304 brings no new policy and so raises no event. A failed store also suppresses the
        // event, yet the caller still gets the policy.
        if (m_refreshEventsEnabled && stored && status == 200) SendForDispatch(response.body);
        m_resultPolicy = response.body;
        m_resultAdditionalInfo = info;
        return true;
    } catch (const CTvErrorInfo& error) {
        QELLOG_ERROR(kMethod, L"REST call failed, %s", error.ToLogString().c_str());
        m_lastError = error;
        return false;
    }
}

bool TvCustomPolicyClient::IsAdditionalInfoHeader(const std::wstring& name) {
    std::wstring trimmed = name;
    stringutils::Trim(trimmed);
    // rfind at position 0 is a prefix test: "qel-id" passes and "x-qel-id" does not. The
    // comparison is case-sensitive and relies on lower-cased names.
    return trimmed.rfind(L"qel-", 0) == 0 || trimmed == L"content-type";
}

std::wstring TvCustomPolicyClient::BuildAdditionalInfo(const std::wstring& rawHeaders) {
    // Header names arrive lower-cased; values are kept whole, with their case.
    std::map<std::wstring, std::wstring> headers;
    CTvHttpResponseHandler::ExtractHeaders(rawHeaders, &TvCustomPolicyClient::IsAdditionalInfoHeader, headers);
    std::wstring json;
    // Falls back to an empty JSON object, so that the information is not empty, which GetFromWeb
    // would treat as a failure.
    return jsonutils::MapToJson(headers, json) ? json : std::wstring(L"{}");
}

bool TvCustomPolicyClient::StorePolicy(const std::wstring& policy, const std::wstring& ttl, const std::wstring& info,
                                       const std::wstring& etag) {
    QELLOG_INFO(L"Torvan::TVQEL::TvCustomPolicyClient::StorePolicy", L"storing policy for appid %s", m_appId.c_str());
    return CTvCustomPolicyStore::Store(m_appId, m_category, policy, ttl, info, etag);
}

// Tells listeners about a newly stored policy. Reached through GetRawPolicy it runs with the
// custom-policy lock held. Having no dispatcher is only logged and does not affect the request.
void TvCustomPolicyClient::SendForDispatch(const std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::SendForDispatch";
    ITvEventDispatcher* dispatcher = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        dispatcher = config.m_pEventDispatcher;
    }
    if (!dispatcher) {
        QELLOG_INFO(kMethod, L"event disptacher is empty");
        return;
    }
    QELLOG_INFO(kMethod, L"posting policy referesh for appid %s", m_appId.c_str());
    QELEvent::Packet packet;
    // The category is part of the event id: "display" gives "custompolicyrefresh.display".
    packet.eventid = L"custompolicyrefresh." + m_category;
    packet.category = L"core";
    packet.eventAppid = m_appId;
    packet.version = L"v1";
    packet.eventdata = policy;
    dispatcher->Post(packet);
}

bool TvCustomPolicyClient::FallBackToExpired() {
    // Needs the client's permission, an expired entry and both halves of it; otherwise the request
    // fails.
    if (!m_staleAllowed || !m_cacheExpired || m_cachedPolicy.empty() || m_cachedAdditionalInfo.empty()) return false;
    m_resultPolicy = m_cachedPolicy;
    std::map<std::wstring, std::wstring> info;
    // Information that cannot be parsed is dropped, but the policy is still served. The added mark
    // lets the caller recognise it: {"qel-id":"7"} gains "isstale":"true".
    if (!jsonutils::ParseToMap(m_cachedAdditionalInfo, info)) info.clear();
    info[L"isstale"] = L"true";
    std::wstring json;
    m_resultAdditionalInfo = jsonutils::MapToJson(info, json) ? json : std::wstring(L"{\"isstale\":\"true\"}");
    QELLOG_INFO(L"Torvan::TVQEL::TvCustomPolicyClient::FallBackToExpired", L"appid %s sending stale policy %s",
                m_appId.c_str(), m_resultPolicy.c_str());
    return true;
}

bool TvCustomPolicyClient::SetParams(const std::wstring& appId, const std::wstring& category,
                                     const CategoryPolicyParams& params, bool replace) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvCustomPolicyClient::SetParams";
    if (appId.empty() || appId.size() > 64) {
        QELLOG_ERROR(kMethod, L"appid is invalid");
        return false;
    }
    // Merging changes the parameters, so it works on a copy and the caller's set stays as it was.
    CategoryPolicyParams working = params;
    CategoryPolicyParams stored;
    if (CTvCustomPolicyStore::GetParams(appId, category, stored)) {
        // Equal parameters need no write, whichever mode was asked for.
        if (stored.params.Equals(working.params)) {
            QELLOG_INFO(kMethod, L"stored policy params same as passed one %s", working.ToJsonText().c_str());
            return true;
        }
        QELLOG_INFO(kMethod, L"stored vs passed are different stored:%s  | passed %s", stored.ToJsonText().c_str(),
                    working.ToJsonText().c_str());
        // Without replace the stored parameters are merged into the new ones; with it the passed
        // set is written alone.
        if (!replace) working.params.Merge(stored.params);
    }
    return CTvCustomPolicyStore::SetParams(appId, category, working, L"");
}

bool TvCustomPolicyClient::GetApps(std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
    return CTvCustomPolicyStore::GetApps(pairs);
}

bool TvCustomPolicyClient::GetLastError(CTvErrorInfo& error) {
    // The error is that of the latest web attempt; a request answered from the cache makes none
    // and leaves the earlier error in place.
    if (m_lastError.category != kErrorCategoryNone) {
        error = m_lastError;
        return true;
    }
    QELLOG_INFO(L"Torvan::TVQEL::TvCustomPolicyClient::GetLastError", L"lasterror has not been set");
    return false;
}

}  // namespace Torvan::TVQEL
