/*
 * Finds the URLs of a cloud service by asking the store first, then the discovery service, then
 * the fall-backs. GetServersForService and GetSerializedSDInfo go through DoServiceDiscovery,
 * which reads the cache, compares routing parameters and, if needed, runs DoWebRequest;
 * ConfigureServer goes straight to the web. A successful exchange is written to the store before
 * it is returned, so the next lookup can be served from there. The object carries state between
 * steps: the expired entry, the last web error, the application id and the one-time permission to
 * fall back to the core application.
 */
#include "discovery/TvServiceDiscovery.h"

#include "Logging/SaturatingMath.h"
#include "base/LogText.h"
#include "base/QELConstants.h"
#include "base/TvClock.h"
#include "discovery/EnvironmentStore.h"
#include "discovery/TvSDRoutingParam.h"
#include "discovery/TvServiceDiscoveryStore.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicyDefault.h"
#include "telemetrysession/SessionWrap.h"

#include <qel/BuildConfig.h>

#include <ctime>
#include <exception>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kGetServers = L"Torvan::TVQEL::CTvServiceDiscovery::GetServersForService";
constexpr const wchar_t* kFallBack = L"Torvan::TVQEL::CTvServiceDiscovery::FallBackIfRequired";
constexpr const wchar_t* kDoDiscovery = L"Torvan::TVQEL::CTvServiceDiscovery::DoServiceDiscovery";
constexpr const wchar_t* kGetFromCache = L"Torvan::TVQEL::CTvServiceDiscovery::GetFromCache";
constexpr const wchar_t* kDoWebRequest = L"Torvan::TVQEL::CTvServiceDiscovery::DoWebRequest";
constexpr const wchar_t* kGetTtl = L"Torvan::TVQEL::CTvServiceDiscovery::GetTTLFromResponse";
constexpr const wchar_t* kGetInfo = L"Torvan::TVQEL::CTvServiceDiscovery::GetSerializedSDInfo";
constexpr const wchar_t* kConfigure = L"Torvan::TVQEL::CTvServiceDiscovery::ConfigureServer";
constexpr const wchar_t* kGetLastError = L"Torvan::TVQEL::CTvServiceDiscovery::GetLastError";

// The server's word for a request whose client id and nonce do not match: the next attempt sends
// the identity as stored by then.
constexpr std::int32_t kDeviceNonceMismatch = 1007;
constexpr std::size_t kMaxAnswerLength = 20480;

const wchar_t* TrueFalse(bool value) { return value ? L"true" : L"false"; }

std::int64_t Now() { return TvClock::Now(); }

std::wstring Trimmed(std::wstring text) { return stringutils::Trim(text); }

std::wstring WhatOf(const std::exception& e) { return stringutils::FromUtf8(e.what()); }

}  // namespace

CTvServiceDiscovery::CTvServiceDiscovery(std::wstring appId, bool fallBackToCore, bool staleAllowed)
    : TvComponent(L"", L"unknown", 0),
      m_appId(std::move(appId)),
      m_staleAllowed(staleAllowed),
      m_fallBackToCore(fallBackToCore) {
    m_name = L"servicediscovery";
}

// m_module and m_flag are read when an exchange starts, so SetParent has to come before the lookup
// it is meant for.
void CTvServiceDiscovery::SetParent(const TvComponent& parent) {
    m_module = parent.m_module;
    m_flag = parent.m_flag;
}

std::recursive_mutex& CTvServiceDiscovery::DiscoveryLock() {
    static std::recursive_mutex lock;
    return lock;
}

bool CTvServiceDiscovery::GetServersForService(const std::wstring& serviceName, std::vector<std::wstring>& urls,
                                               std::wstring* newServiceName) {
    if (m_appId.empty()) {
        QELLOG_ERROR(kGetServers, L"appid is empty");
        return false;
    }
    QELLOG_INFO(kGetServers, L"doing service discovery for appid %s serviceName %s", m_appId.c_str(),
                serviceName.c_str());
    urls.clear();
    // Tells FallBackIfRequired why no URL came out. It starts as "no URL" and changes only when
    // discovery fails or the service is not listed; a listed service with two blank URLs keeps it.
    int kind = kFallBackNoUrl;
    try {
        SDRequest request;
        request.application_id = m_appId;
        request.op = L"get";
        request.compareRoutingParams = false;
        request.sendEtag = true;
        SDInfo answer;
        if (!DoServiceDiscovery(request, answer)) {
            QELLOG_INFO(kGetServers, L"service discovery failed");
            kind = kFallBackDiscoveryFailed;
        } else if (!serviceName.empty()) {
            SDServiceEntry entry;
            if (answer.FindServiceEntry(serviceName, entry)) {
                const std::wstring primary = Trimmed(entry.primary_url);
                if (!primary.empty()) {
                    urls.push_back(primary);
                    QELLOG_INFO(kGetServers, L"Service Name: %s Primary URL: %s", serviceName.c_str(),
                                MaskedUrl(primary).c_str());
                } else {
                    QELLOG_INFO(kGetServers, L"primaryUrl is empty");
                }
                const std::wstring secondary = Trimmed(entry.secondary_url);
                if (!secondary.empty()) {
                    urls.push_back(secondary);
                    QELLOG_INFO(kGetServers, L"Service Name: %s Secondary URL: %s", serviceName.c_str(),
                                MaskedUrl(secondary).c_str());
                } else {
                    QELLOG_TRACK(kGetServers, L"secondaryUrl is empty");
                }
            } else {
                QELLOG_INFO(kGetServers, L"unable to get server urls");
                kind = kFallBackNotListed;
            }
        }
    } catch (const std::exception& e) {
        QELLOG_ERROR(kGetServers, L"service discovery failed: %s", WhatOf(e).c_str());
        // An exception may come after the primary URL was added; a partial list must not count as
        // found.
        urls.clear();
        kind = kFallBackDiscoveryFailed;
    }
    if (!urls.empty()) return true;
    // Of the service's own applications only the KRV application may borrow the core's answer.
    if (TvPolicyDefault::IsInternalAppId(m_appId) && m_appId != Constants::KRVAppId) return false;
    return FallBackIfRequired(kind, serviceName, urls, newServiceName);
}

bool CTvServiceDiscovery::FallBackIfRequired(int kind, const std::wstring& serviceName,
                                             std::vector<std::wstring>& urls, std::wstring* newServiceName) {
    if (!m_fallBackToCore) {
        QELLOG_INFO(kFallBack, L"Fallback on QEL not enabled.");
        return false;
    }
    // Cleared before the nested lookup, which may come back here and then stops at the check
    // above. The application id stays changed as well, so AppId() returns the core application
    // from now on.
    m_fallBackToCore = false;
    m_appId = Constants::CoreAppId;
    const bool policyService = stringutils::EqualsNoCase(serviceName, ServiceNames::kPolicy) ||
                               stringutils::EqualsNoCase(serviceName, ServiceNames::kPolicyOrch);
    if (!policyService) return GetServersForService(serviceName, urls, nullptr);
    // For the two policy services the reason picks the name. After a failed discovery kPolicyOrch
    // is asked for; when the answer did not list the service, kPolicy is asked for and the caller
    // is told the new name; an answer without a URL ends the lookup.
    switch (kind) {
        case kFallBackDiscoveryFailed:
            return GetServersForService(ServiceNames::kPolicyOrch, urls, nullptr);
        case kFallBackNotListed:
            if (newServiceName) *newServiceName = ServiceNames::kPolicy;
            return GetServersForService(ServiceNames::kPolicy, urls, nullptr);
        default:
            QELLOG_INFO(kFallBack, L"Fallback on QEL not enabled.");
            return false;
    }
}

bool CTvServiceDiscovery::DoServiceDiscovery(SDRequest& request, SDInfo& answer) {
    // Held across cache read, web exchange and store, so a thread that waited here can find the
    // answer just stored and need not ask again.
    std::lock_guard<std::recursive_mutex> lock(DiscoveryLock());
    const bool fresh = GetFromCache(request, answer);
    bool same = false;
    // On a miss the answer is empty, on an expired hit it still holds the stored entries, so the
    // parameters can be compared in both cases.
    if (CTvSDRoutingParam::RoutingParamsCheck(request, answer, same, fresh)) return true;
    QELLOG_INFO(kDoDiscovery, L"AvailableInCache=%s, CacheDataExpired=%s and RoutingParamsSame=%s", TrueFalse(fresh),
                TrueFalse(m_staleAvailable), TrueFalse(same));
    // A request that does not compare takes over the stored parameters, so the refreshed answer is
    // stored with them instead of without any.
    if (!request.compareRoutingParams)
        request.routing_params = answer.entries.empty() ? stringutils::PairList{} : answer.entries.front().routingParams;

    const std::wstring& appId = request.application_id;
    if (DoWebRequest(request, answer)) {
        QELLOG_INFO(kDoDiscovery, L"Returning info from QEL backend for appid:%s", appId.c_str());
        return true;
    }
    QELLOG_ERROR(kDoDiscovery, L"Could not fetch SD response from QEL backend for appid:%s", appId.c_str());
    // Here same still describes the request as it came in, before the copy above. An expired entry
    // with other parameters is not handed out.
    if (m_staleAllowed && m_staleAvailable && same) {
        answer.FirstAppEntry() = m_staleEntry;
        QELLOG_INFO(kDoDiscovery, L"Returning stale info from cache for appid:%s", appId.c_str());
        return true;
    }
    // The built-in list goes through the same parser as a server answer but is not written to the
    // store, so it does not take the place of a real answer there.
    if (appId == Constants::CoreAppId || appId == Constants::SecondInternalAppId) {
        const std::wstring list = DefaultServiceList();
        if (answer.FromJson(list)) {
            QELLOG_INFO(kDoDiscovery, L"SD call failed, returning default SD URLs %s", list.c_str());
            return true;
        }
        QELLOG_ERROR(kDoDiscovery, L"Failed to load default SD URLs");
        return false;
    }
    // After an expired hit the answer still holds the old entries; they are removed so that a
    // failed lookup returns none.
    answer.entries.clear();
    return false;
}

bool CTvServiceDiscovery::GetFromCache(const SDRequest& request, SDInfo& answer) {
    if (!CTvServiceDiscoveryStore::Read(request, answer)) {
        answer.entries.clear();
        return false;
    }
    const SDAppEntry& first = answer.entries.front();
    if (TvClock::ExpiryHolds(WStringToInt64(first.ttl), Now(), BuildConfig::kCachedAnswerMaxLifetimeSeconds)) {
        QELLOG_TRACK(kGetFromCache, L"Returning from cache");
        return true;
    }
    QELLOG_INFO(kGetFromCache, L"Stale data is available in cache");
    // Returns false but leaves answer filled: DoServiceDiscovery still needs its routing
    // parameters, and the entry copied here may be served if the web exchange fails.
    m_staleAvailable = true;
    m_staleEntry = first;
    return false;
}

// Takes no lock itself, so callers must hold DiscoveryLock(). There are at most two exchanges: a
// second mismatch in a row is a failure, and any other error ends the loop at once.
bool CTvServiceDiscovery::DoWebRequest(SDRequest& request, SDInfo& answer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool retry = false;
        if (DoWebAttempt(request, answer, retry)) return true;
        if (!retry) return false;
    }
    return false;
}

bool CTvServiceDiscovery::DoWebAttempt(SDRequest& request, SDInfo& answer, bool& retry) {
    m_lastError = CTvErrorInfo{};
    try {
        const std::wstring body = BuildDiscoveryRequest(request);
        const std::wstring url = BuildDiscoveryUrl();
        CTvQELBaseWebService web(request.application_id, kDiscoveryServiceName, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;

        std::wstring etag;
        if (request.sendEtag && !CTvServiceDiscoveryStore::GetEtag(request, etag)) etag.clear();
        // A 304 leaves the prepared record as it is: the stored answer is then taken again. An
        // answer that cannot be read back is asked for whole.
        SDInfo stored;
        std::wstring storedText;
        // The stored answer must meet the same size limit as a received one, because on a 304 it
        // goes through the checks below as the response text.
        const bool usable = CTvServiceDiscoveryStore::Read(request, stored) && stored.ToJson(storedText) &&
                            !storedText.empty() && storedText.size() <= kMaxAnswerLength;
        web.PrepareRevalidation(storedText, etag, usable);
        web.SetResponseOptions(ExtractETag | ExtractMaxAge);

        const WebResponse& response = web.Post(url, body);
        const bool notModified = web.GetLastError().httpStatus == 304;
        const std::wstring& text = response.body;
        if (text.empty() || text.size() > kMaxAnswerLength) {
            QELLOG_ERROR(kDoWebRequest, L"Invalid Service discovery response, size=%d", static_cast<int>(text.size()));
            return false;
        }
        SDInfo parsed;
        if (!parsed.FromJson(text)) {
            QELLOG_ERROR(kDoWebRequest, L"Couldn't load service discovery response: %s", text.c_str());
            return false;
        }
        std::int64_t ttl = 0;
        GetTTLFromResponse(response, notModified, ttl);
        ttl = TvClock::CappedExpiry(ttl, Now(), BuildConfig::kCachedAnswerMaxLifetimeSeconds);
        const std::wstring ttlText = std::to_wstring(ttl);
        parsed.FirstAppEntry().ttl = ttlText;
        // The raw text is stored, with the new ttl and ETag passed beside it. If the store
        // refuses, the exchange counts as failed, although no web error is recorded.
        if (!CTvServiceDiscoveryStore::Store(request, request.routing_params, text, ttlText, response.etag))
            return false;
        // The caller's answer is replaced only here, so a failed attempt leaves it as it was.
        answer = std::move(parsed);
        return true;
    } catch (const CTvErrorInfo& error) {
        m_lastError = error;
        if (error.code == kDeviceNonceMismatch) {
            QELLOG_INFO(kDoWebRequest, L"device_id/nonce mismatch");
            retry = true;
        }
        QELLOG_ERROR(kDoWebRequest, L"REST call failed, %s", error.ToLogString().c_str());
        return false;
    } catch (const std::exception& e) {
        RecordUnexpectedError(request, WhatOf(e).c_str());
        return false;
    } catch (...) {
        RecordUnexpectedError(request, L"unknown exception");
        return false;
    }
}

void CTvServiceDiscovery::RecordUnexpectedError(const SDRequest& request, const wchar_t* what) {
    QELLOG_ERROR(kDoWebRequest, L"REST call failed, unexpected error: %s", what);
    const std::wstring appId =
        request.application_id.empty() ? std::wstring(Constants::CoreAppId) : request.application_id;
    // Fills the same record a web error would, so GetLastError reports it: the code is -1, and the
    // category must be set because GetLastError tests it. An empty application id is reported as
    // the core application.
    m_lastError = CTvErrorInfo{};
    m_lastError.code = -1;
    m_lastError.description = what;
    m_lastError.category = kErrorCategoryApi;
    m_lastError.SetParam(kErrorParamAppId, appId);
    m_lastError.SetParam(kErrorParamServiceName, kDiscoveryServiceName);
    Telemetry::SessionWrap session;
    session.SetOrigin(appId, m_module, m_name, kDoWebRequest);
    session.AddEvent(L"binary", std::wstring(L"Hit.") + kDiscoveryServiceName, {{L"is_success", L"0"}});
}

// Takes the expiry from the first source that has one: max-age, the renewal for a 304, then the
// ttl in the body. With now at 1000 and a max-age of 300 the ttl becomes 1300.
bool CTvServiceDiscovery::GetTTLFromResponse(const WebResponse& response, bool notModified, std::int64_t& ttl) {
    const std::int64_t maxAge = WStringToInt64(response.maxAge);
    if (maxAge > 0) {
        // Saturating, so a huge max-age ends at the largest value instead of overflowing to a time
        // in the past.
        ttl = Ostrel::SaturatingAdd(Now(), maxAge);
        return true;
    }
    // The stored answer still holds: without a renewal its old ttl would send every later lookup
    // to the network.
    if (notModified) {
        ttl = Ostrel::SaturatingAdd(Now(), static_cast<std::int64_t>(BuildConfig::kDiscoveryNotModifiedRenewalSeconds));
        return true;
    }
    SDInfo parsed;
    if (parsed.FromJson(response.body)) {
        ttl = WStringToInt64(parsed.entries.front().ttl);
        return true;
    }
    QELLOG_ERROR(kGetTtl, L"Couldn't load service discovery response: %s", response.body.c_str());
    return false;
}

bool CTvServiceDiscovery::GetSerializedSDInfo(SDRequest request, SDInfo& answer) {
    // Only a request without an application id gets this object's id and "get"; one that names its
    // application keeps its own op. The request is a copy, so the caller's stays unchanged.
    if (request.application_id.empty()) {
        request.application_id = m_appId;
        request.op = L"get";
    }
    try {
        if (DoServiceDiscovery(request, answer)) {
            answer.MarkDataStatus();
            return true;
        }
    } catch (const std::exception& e) {
        QELLOG_ERROR(kGetInfo, L"service discovery failed: %s", WhatOf(e).c_str());
    }
    QELLOG_ERROR(kGetInfo, L"Couldn't not get SD info");
    return false;
}

bool CTvServiceDiscovery::ConfigureServer(SDRequest request) {
    bool fetched = false;
    try {
        // Neither the cache nor the routing parameters are checked, so a fresh stored answer does
        // not prevent the exchange. The ETag is still sent if the request asks for it and one is
        // stored.
        std::lock_guard<std::recursive_mutex> lock(DiscoveryLock());
        SDInfo scratch;
        fetched = DoWebRequest(request, scratch);
    } catch (const std::exception& e) {
        QELLOG_ERROR(kConfigure, L"service discovery failed: %s", WhatOf(e).c_str());
    }
    if (fetched) {
        QELLOG_INFO(kConfigure, L"Successfully fetched data from QEL backend for appid:%s",
                    request.application_id.c_str());
        return true;
    }
    QELLOG_ERROR(kConfigure, L"Could not fetch SD response from QEL backend for appid:%s",
                 request.application_id.c_str());
    return false;
}

bool CTvServiceDiscovery::GetLastError(CTvErrorInfo& error) {
    // A category of none means no exchange ran or the last one recorded no error; error is then
    // left untouched.
    if (m_lastError.category != kErrorCategoryNone) {
        error = m_lastError;
        return true;
    }
    QELLOG_INFO(kGetLastError, L"lasterror has not been set");
    return false;
}

}  // namespace Torvan::TVQEL
