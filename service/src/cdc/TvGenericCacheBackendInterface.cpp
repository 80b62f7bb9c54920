/*
 * Refreshes one cached answer per application and service from its backend and tells listeners
 * about the new data. RefreshDataFromBackend drives the flow: it loads the stored entry, stops
 * early while the entry is still fresh, otherwise has SendRequest find the service's URLs through
 * discovery and call them, then stores the answer with a new expiry and posts an event with old
 * and new data. The entry in GenericCacheStore is shared state guarded by its own lock, which is
 * released during the web request, so the entry is loaded again before the answer is applied.
 * SendRequest also records the last web error for GetLastError.
 */
#include "cdc/TvGenericCacheBackendInterface.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvEventDispatcher.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "cdc/CdcJson.h"
#include "cdc/GenericCacheStore.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetrysession/SessionWrap.h"
#include "web/TvQELBaseWebService.h"

namespace Torvan::TVQEL {

namespace {

// The prefix is joined to the name by literal concatenation, so the argument must itself be a wide
// string literal.
#define BACKEND_METHOD(name) L"Torvan::TVQEL::CTvGenericCacheBackendInterface::" name

std::wstring Trimmed(std::wstring text) { return stringutils::Trim(text); }

// The string members of the init params, values trimmed, in text order.
bool LoadRequestParams(const std::wstring& text, stringutils::PairList& pairs) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    jsonutils::GetStringMembers(doc, pairs);
    return true;
}

}  // namespace

CTvGenericCacheBackendInterface::CTvGenericCacheBackendInterface(CdcServices services)
    : TvComponent(L"cacheinterface", L"unknown", 0), m_services(std::move(services)) {}

// Fills three maps from one discovery answer. The URL and refresh type maps keep the service name
// as discovery spelled it, so callers scan them without regard to case; the HTTP method map has
// lower-case keys and can be searched directly. On failure it returns before adding anything,
// which leaves the maps as the caller passed them.
bool CTvGenericCacheBackendInterface::DoServiceDiscovery(const std::wstring& appId, DiscoveredServices& services) {
    const wchar_t* method = BACKEND_METHOD(L"DoServiceDiscovery");
    QELLOG_INFO(method, L"attempting service discovery for Generic Cache API.");
    CdcServices::ServiceList list;
    bool incomplete = false;
    if (!m_services.Discover(appId, this, list, incomplete)) {
        QELLOG_ERROR(method, L"service discovery failed for appid='%s'", appId.c_str());
        return false;
    }
    QELLOG_INFO(method, L"received %d services.", static_cast<int>(list.size()));
    // An incomplete answer is only logged; the entries that did arrive are still used and the call
    // succeeds.
    if (incomplete) QELLOG_ERROR(method, L"service discovery failed, possibly empty response.");
    for (const SDServiceEntry& entry : list) {
        // emplace keeps the first entry when a name occurs twice, so a later duplicate does not
        // replace its URLs.
        services.urls.emplace(entry.service_name, UrlsOf(entry));
        services.refreshTypes.emplace(entry.service_name, entry.refresh_type);
        services.httpMethods.emplace(ToLower(entry.service_name), entry.additional_params.http_method);
    }
    return true;
}

// Leaves both outputs untouched when discovery fails or the service is not listed. SendRequest
// relies on this: its URL list stays empty, its loop does not run and it returns false.
void CTvGenericCacheBackendInterface::GetServiceInfo(const std::wstring& appId, const std::wstring& service,
                                                     std::vector<std::wstring>& urls, std::wstring& httpMethod) {
    const wchar_t* method = BACKEND_METHOD(L"GetServiceInfo");
    DiscoveredServices discovered;
    if (!DoServiceDiscovery(appId, discovered)) return;
    const auto it = discovered.httpMethods.find(ToLower(service));
    if (it == discovered.httpMethods.end()) {
        QELLOG_INFO(method, L"'%s' service not found in cache.", service.c_str());
        return;
    }
    httpMethod = it->second;
    // Either spelling of GET or POST is kept as received, since SendRequest compares without
    // regard to case too. Anything else, such as an empty string or "PUT", becomes POST.
    if (!stringutils::EqualsNoCase(httpMethod, L"POST") && !stringutils::EqualsNoCase(httpMethod, L"GET")) {
        QELLOG_INFO(method, L"http_method = '%s' for '%s' service is either empty or invalid,so defaulting to POST",
                    httpMethod.c_str(), service.c_str());
        httpMethod = L"POST";
    }
    for (const auto& [name, list] : discovered.urls) {
        if (stringutils::EqualsNoCase(name, service)) {
            urls = list;
            break;
        }
    }
}

bool CTvGenericCacheBackendInterface::GetRefreshType(const std::wstring& appId, const std::wstring& service,
                                                     std::wstring& refreshType) {
    DiscoveredServices discovered;
    // The result can be ignored because a failed discovery leaves the map empty; the loop then
    // finds nothing and the method returns false.
    DoServiceDiscovery(appId, discovered);
    for (const auto& [name, type] : discovered.refreshTypes) {
        if (stringutils::EqualsNoCase(name, service)) {
            refreshType = type;
            return true;
        }
    }
    return false;
}

// Tries the URLs in order and stops at the first that answers without throwing. With two URLs
// where the first throws and the second answers, the caller sees success and no last error; when
// all throw, the error of the last one remains.
bool CTvGenericCacheBackendInterface::SendRequest(const std::wstring& appId, const std::wstring& service,
                                                  const std::wstring& initParams, std::wstring& body,
                                                  std::wstring& headers) {
    std::vector<std::wstring> urls;
    std::wstring httpMethod;
    GetServiceInfo(appId, service, urls, httpMethod);
    for (const std::wstring& url : urls) {
        // Clearing per attempt keeps the error of an earlier URL from outliving a later success.
        m_lastError = CTvErrorInfo{};
        CTvQELBaseWebService web(appId, service, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;
        try {
            const WebResponse& response = stringutils::EqualsNoCase(httpMethod, L"GET")
                                              ? web.Get(BuildGetUrl(url, initParams))
                                              : web.Post(url, initParams);
            // Body and headers are copied out here because the web object lives for this one
            // attempt only.
            body = response.body;
            headers = response.rawHeaders;
            return true;
        } catch (const CTvErrorInfo& error) {
            m_lastError = error;
        }
    }
    return false;
}

// Names and values are percent-encoded: init params are the application's text and must not be able
// to add query members of their own or break the request line.
std::wstring CTvGenericCacheBackendInterface::BuildGetUrl(const std::wstring& url, const std::wstring& initParams) {
    std::wstring result = url + L"?";
    stringutils::PairList pairs;
    // Init params that don't parse do not stop the request; it goes out with no query members.
    if (!LoadRequestParams(initParams, pairs))
        QELLOG_ERROR(L"Torvan::TVQEL::CTvRequestParams::Load", L"Failed to load input json (%d characters) as "
                     L"deserialize failed", static_cast<int>(initParams.size()));
    for (const auto& [name, value] : pairs)
        result += stringutils::UrlEncode(name) + L"=" + stringutils::UrlEncode(value) + L"&";
    // Each pair is added with a trailing separator, and the last one is removed here: members a=1
    // and b=2 give "?a=1&b=2&" and then "?a=1&b=2". Without pairs the URL ends in the bare
    // question mark.
    if (!result.empty() && result.back() == L'&') result.pop_back();
    return result;
}

// Reads max-age from the raw header text, leaving seconds unchanged when no such directive exists,
// so the caller must preset its own "not found" value. For "Cache-Control: private, max-age=300"
// the second comma part splits at the equals sign into a name and "300", giving 300.
void CTvGenericCacheBackendInterface::GetMaxAge(const std::wstring& headers, std::int64_t& seconds) {
    for (const std::wstring& line : stringutils::Split(headers, L'\n')) {
        if (ToLower(line).find(L"cache-control:") == std::wstring::npos) continue;
        for (const std::wstring& part : stringutils::Split(line, L',')) {
            if (ToLower(part).find(L"max-age=") == std::wstring::npos) continue;
            const auto pieces = stringutils::Split(part, L'=');
            // A line's own carriage return is not a value.
            seconds = pieces.size() > 1 ? CdcJson::LeadingInt64(Trimmed(pieces[1])) : -1;
            // Ends only the scan of this line; a later cache-control line with a max-age would
            // overwrite the value.
            break;
        }
    }
}

bool CTvGenericCacheBackendInterface::RefreshDataFromBackend(const std::wstring& appId, const std::wstring& service,
                                                             const std::wstring& initParams, bool force) {
    const wchar_t* method = BACKEND_METHOD(L"RefreshDataFromBackend");
    // Held for the whole refresh, web request included, so refreshes through the same object run
    // one after another.
    std::lock_guard<std::mutex> guard(m_mutex);
    QELLOG_INFO(method, L"fetching data for appid '%s' and service '%s' in background.", appId.c_str(),
                service.c_str());
    Telemetry::SessionWrap session;
    session.SetOrigin(appId, m_module, L"cacheinterface", method);

    GenericCacheStore::SettleExpiry(appId, service, m_services.Now());
    GenericCacheEntry entry;
    {
        auto lock = GenericCacheStore::LockEntry(appId, service);
        if (!GenericCacheStore::Load(appId, service, entry)) {
            QELLOG_ERROR(method, L"Load failed for '%s' and service '%s'.", appId.c_str(), service.c_str());
            return false;
        }
        // A forced refresh was asked for with the init params its caller had just stored; when the
        // entry got others since, those are newer and stay.
        if (force && !GenericCacheStore::SameInitParams(entry.initParams, initParams)) {
            QELLOG_INFO(method, L"init params of appid '%s' service '%s' changed since the refresh was asked for",
                        appId.c_str(), service.c_str());
            // Only the local copy is made to expire, which gets past the freshness check below;
            // the request then uses the newer stored params and the store is not written here.
            entry.ttl = m_services.Now();
        } else if (force) {
            // The caller's exact text is stored because the check after the request compares init
            // params character by character, while SameInitParams decided the match here.
            entry.initParams = initParams;
            entry.ttl = m_services.Now();
            entry.dataExpiryInterval = L"0";
            GenericCacheStore::Save(entry, appId, service);
            QELLOG_INFO(method, L"Force refresh is set. so changing initparams (%d characters) for appid:%s and ttl "
                        L"to zero", static_cast<int>(initParams.size()), appId.c_str());
        }
    }
    // An entry counts as expired from the very second of its ttl: with ttl 1000, a call at 999
    // returns true without a request and a call at 1000 fetches. A forced refresh set ttl to the
    // current time, so it passes.
    if (m_services.Now() < entry.ttl) {
        QELLOG_INFO(method, L"ttl not expired, no REST call.");
        return true;
    }
    std::wstring body, headers;
    if (!SendRequest(appId, service, entry.initParams, body, headers)) {
        QELLOG_INFO(method, L"Failed to fetch data for '%s' and service '%s'.", appId.c_str(), service.c_str());
        return false;
    }
    QELLOG_INFO(method, L"Response header received for appid %s service %s : %s\n", appId.c_str(), service.c_str(),
                headers.c_str());
    QELLOG_INFO(method, L"Response body received for appid %s service %s : %d characters\n", appId.c_str(),
                service.c_str(), static_cast<int>(body.size()));

    std::wstring oldData;
    {
        // The request ran without the entry's lock; apply the answer to the entry as it is now.
        auto lock = GenericCacheStore::LockEntry(appId, service);
        GenericCacheEntry current;
        if (!GenericCacheStore::Load(appId, service, current)) {
            QELLOG_ERROR(method, L"Load failed for '%s' and service '%s'.", appId.c_str(), service.c_str());
            return false;
        }
        // The answer belongs to the params that were sent. Storing it under different ones would
        // pair the entry with data for another query, so it is dropped and no event is posted.
        if (current.initParams != entry.initParams) {
            QELLOG_INFO(method, L"init params of appid '%s' service '%s' changed during the request; answer dropped",
                        appId.c_str(), service.c_str());
            return false;
        }
        // Starting from the reloaded entry keeps changes made to its other fields during the
        // request; only expiry, interval and data are replaced below.
        entry = current;
        oldData = entry.svcData;
        std::int64_t seconds = -1;
        GetMaxAge(headers, seconds);
        // The clock is read again so that the lifetime counts from the arrival of the answer, not
        // from the start of the request.
        const std::int64_t now = m_services.Now();
        if (seconds < 0) {
            session.AddEvent(L"error", L"TTL is  invalid, hence advancing ttl by default to 1 day",
                             {{L"ttl", std::to_wstring(seconds)}});
            entry.ttl = Ostrel::SaturatingAdd<std::int64_t>(now, 86400);
            entry.dataExpiryInterval = L"86400";
        } else {
            if (seconds == 0) QELLOG_ERROR(method, L"TTL value obtained from backend is 0");
            // With now at 1000 and a max-age of 300, ttl becomes 1300 and the interval "300". The
            // sum saturates because the server picks the number, and a huge one must not wrap
            // round into the past. A max-age of 0 makes the entry due again at once.
            entry.ttl = Ostrel::SaturatingAdd(now, seconds);
            entry.dataExpiryInterval = std::to_wstring(seconds);
        }
        entry.svcData = body;
        QELLOG_INFO(method, L"successfully fetched data for '%s' and service '%s'.", appId.c_str(), service.c_str());
        // A failed save returns before the event, so listeners are not told of data that the cache
        // does not hold.
        if (!GenericCacheStore::Save(entry, appId, service)) {
            QELLOG_ERROR(method, L"storage failed for '%s' and service '%s'", appId.c_str(), service.c_str());
            return false;
        }
    }
    // Posted after the entry's lock has been released, so the dispatcher is not called while that
    // lock is held; m_mutex still is.
    PostDataForCallback(appId, service, oldData, body);
    return true;
}

// Old and new data are not compared, so an event goes out even when the refresh brought the same
// text. Without a dispatcher the event is dropped, while the stored data stays.
void CTvGenericCacheBackendInterface::PostDataForCallback(const std::wstring& appId, const std::wstring& service,
                                                          const std::wstring& oldData, const std::wstring& newData) {
    const wchar_t* method = BACKEND_METHOD(L"PostDataForCallback");
    const std::wstring data = CdcJson::CompactObject({{L"old", Trimmed(oldData)}, {L"new", Trimmed(newData)}});
    ITvEventDispatcher* dispatcher = ModuleConfigHolder::Instance().Get().m_pEventDispatcher;
    if (!dispatcher) {
        QELLOG_INFO(method, L"event disptacher is empty");
        return;
    }
    QELLOG_INFO(method, L"posting refreshed data for appid: %s & svc: %s", appId.c_str(), service.c_str());
    QELEvent::Packet packet;
    // Listeners for this one service must look for the id "cohortid"; other services use their own
    // name, in the caller's spelling.
    packet.eventid = stringutils::EqualsNoCase(service, L"QEL_Cohort_V1") ? L"cohortid" : service;
    packet.category = L"genericcache";
    packet.eventAppid = appId;
    packet.version = L"v1";
    packet.eventdata = data;
    dispatcher->Post(packet);
}

// Returns false and leaves the output untouched when no error is recorded.
bool CTvGenericCacheBackendInterface::GetLastError(CTvErrorInfo& error) {
    if (m_lastError.category == kErrorCategoryNone) {
        QELLOG_INFO(BACKEND_METHOD(L"GetLastError"), L"lasterror has not been set");
        return false;
    }
    error = m_lastError;
    return true;
}

}  // namespace Torvan::TVQEL
