/*
 * Fetches, stores and announces policy documents and turns them into settings objects.
 * GetRawPolicy is the centre: it finds servers, takes the process-wide lock and walks cache, web,
 * the krv policy, the expired copy and the default, as far as the mode permits. The steps talk
 * through members: GetFromCache leaves the old text and its expired flag, DoWebRequest leaves the
 * last error, and the fall-backs decide from these, so their order matters. GetSerializedPolicy
 * layers the raw texts on defaults, and SetParams makes the next read go to the server.
 */
#include "policy/TvPolicyClientV2.h"

#include "base/ITvEventAppSource.h"
#include "base/ITvEventDispatcher.h"
#include "base/ITvServiceUrlLookup.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "policy/PropertyStore.h"
#include "policy/TvPolicyStore.h"
#include "policydata/TvAppIdStore.h"
#include "policydata/TvPolicyDefault.h"
#include "web/TvQELBaseWebService.h"

#include <mutex>
#include <set>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kPolicyOrchService = L"QEL_Policy_Orch";
constexpr const wchar_t* kPolicyService = L"QEL_Policy";
constexpr const wchar_t* kDefaultPolicyProperty = L"default_policy";

// Serialises every policy fetch of the process, cache-only reads included.
std::recursive_mutex& PolicyLock() {
    // Recursive, so a thread that already holds the lock can enter GetRawPolicy again without
    // blocking itself.
    static std::recursive_mutex lock;
    return lock;
}

std::wstring Now() { return std::to_wstring(static_cast<long long>(TvClock::Now())); }

// Accepts 1 to 64 characters: an id of 64 passes, one of 65 is refused, as is an empty one.
bool IsValidAppId(const std::wstring& appId) { return !appId.empty() && appId.size() <= 64; }

ITvServiceUrlLookup* ServiceUrlLookup() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    // The lock covers only the copy of the pointer, so a slow lookup does not hold up other users
    // of the configuration. The pointer may be null and GetRawPolicy checks it.
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_pServiceUrlLookup;
}

ITvEventDispatcher* Dispatcher() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_pEventDispatcher;
}

QELEvent::Packet MakePacket(const std::wstring& eventId, const std::wstring& category, const std::wstring& eventAppId,
                            const std::wstring& data) {
    QELEvent::Packet packet;
    packet.eventid = eventId;
    packet.category = category;
    packet.eventAppid = eventAppId;
    // The same version goes into every packet, policyrefreshv2 included; receivers tell the two
    // forms apart by the event id.
    packet.version = L"v1";
    packet.eventdata = data;
    return packet;
}

}  // namespace

std::wstring PolicyChangeRecord::ToJsonText() const {
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        // Both members are written also when empty: the receiver tells a first policy by the empty "old".
        JsonWriteString(doc, doc.GetAllocator(), L"old", oldPolicy);
        JsonWriteString(doc, doc.GetAllocator(), L"new", newPolicy);
        return jsonutils::WritePretty(doc);
    } catch (const std::exception&) {
        // A JSON failure becomes an empty text here because DoWebRequest, from which this is
        // reached, catches only CTvErrorInfo and would let the exception through.
        return {};
    }
}

TvPolicyClientV2::TvPolicyClientV2(bool refreshEventsEnabled, bool staleAllowed)
    : TvComponent(L"", L"unknown", 0), m_refreshEventsEnabled(refreshEventsEnabled), m_staleAllowed(staleAllowed) {
    m_name = L"policy";
}

void TvPolicyClientV2::TakeContext(const TvComponent* caller) {
    // Without a caller the module and flag set by the constructor stay in force.
    if (!caller) return;
    m_module = caller->m_module;
    m_flag = caller->m_flag;
}

// Two modes stay off the network: cacheOnly gives the stored copy or fails, cacheThenDefault ends
// with the default policy. The others add the web and the krv fall-back, and
// cacheServerThenDefault also ends with the default. On failure `policy` may have been emptied,
// because GetFromWeb clears it.
bool TvPolicyClientV2::GetRawPolicy(std::wstring appId, std::wstring& policy, int mode) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::GetRawPolicy";
    if (!IsValidAppId(appId)) {
        QELLOG_ERROR(kMethod, L"appid is invalid");
        return false;
    }
    const bool webMode = mode != cacheOnly && mode != cacheThenDefault;

    // Discovery takes its own lock; it runs before ours so that a slow discovery does not hold
    // every policy read of the process.
    std::vector<std::wstring> servers;
    if (webMode) {
        m_serviceName = kPolicyOrchService;
        std::wstring lookupId = appId;
        // Internal ids are looked up under the core application's id and another service name.
        // Only the lookup changes; the request later still carries the original id.
        if (TvPolicyDefault::IsInternalAppId(appId)) {
            m_serviceName = kPolicyService;
            lookupId = Constants::CoreAppId;
        }
        if (ITvServiceUrlLookup* discovery = ServiceUrlLookup()) {
            std::wstring newName;
            discovery->GetServersForService(lookupId, true, true, this, m_serviceName, servers, &newName);
            if (!newName.empty() && newName != m_serviceName) {
                QELLOG_INFO(kMethod, L"Change in servicename to %s from %s", newName.c_str(), m_serviceName.c_str());
                // The replaced name is the one DoWebRequest hands to the web service, so it must
                // be settled before any request.
                m_serviceName = newName;
            }
        }
    }

    std::lock_guard<std::recursive_mutex> lock(PolicyLock());
    if (!webMode) {
        // GetFromCache has to run first: it sets the text and the expired flag that
        // FallBackToExpired reads.
        if (GetFromCache(appId, policy) || FallBackToExpired(appId, policy)) return true;
        if (mode == cacheThenDefault) {
            QELLOG_INFO(kMethod, L"filling default policy for appid %s as cacheThenDefault", appId.c_str());
            policy = GetDefaultPolicy(appId);
            return true;
        }
        return false;
    }
    m_servers = std::move(servers);
    // The krv policy is tried before the expired copy but acts only on a 404. With an expired row,
    // a 404 leads to krv first, while a 500 goes straight on to the expired row. With no servers
    // found, the web step fails at once and the fall-backs still run.
    if (GetFromCacheOrWeb(appId, policy) || FallBackToKRV(appId, policy) || FallBackToExpired(appId, policy))
        return true;
    if (mode == cacheServerThenDefault) {
        QELLOG_INFO(kMethod, L"filling default policy for appid %s as cacheServerThenDefault", appId.c_str());
        policy = GetDefaultPolicy(appId);
        return true;
    }
    return false;
}

bool TvPolicyClientV2::GetFromCache(const std::wstring& appId, std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::GetFromCache";
    // Both are reset because one client reads several ids in turn; a leftover text would otherwise
    // be served or revalidated as the copy of the wrong application.
    m_cacheExpired = false;
    m_cachedPolicy.clear();
    // A false result can still leave the expired text in m_cachedPolicy, with m_cacheExpired set;
    // that is the material for revalidation and for FallBackToExpired.
    if (!CTvPolicyStore::GetRaw(appId, m_cachedPolicy, m_lastRetrievalTime, m_cacheExpired)) {
        QELLOG_INFO(kMethod, L"unable to get raw data from cache %s", appId.c_str());
        return false;
    }
    policy = m_cachedPolicy;
    QELLOG_TRACK(kMethod, L"Got policy from cache %s time=%s", appId.c_str(), m_lastRetrievalTime.c_str());
    return true;
}

bool TvPolicyClientV2::GetFromCacheOrWeb(const std::wstring& appId, std::wstring& policy) {
    if (appId.empty()) return false;
    if (GetFromCache(appId, policy)) return true;
    if (!GetFromWeb(appId, policy)) return false;
    // On a cache hit this member holds the row's own time instead. FallBackToKRV needs whichever
    // applies when it stores the krv text under another id.
    m_lastRetrievalTime = Now();
    return true;
}

bool TvPolicyClientV2::GetFromWeb(const std::wstring& appId, std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::GetFromWeb";
    policy.clear();
    if (m_servers.empty()) {
        QELLOG_ERROR(kMethod, L"unable to get policy servers");
        return false;
    }
    PolicyParams params;
    if (!CTvPolicyStore::GetParams(appId, params)) {
        QELLOG_INFO(kMethod, L"unable to get policy params for appid %s ", appId.c_str());
        // Starts again from defaults, so nothing a failed read may have left behind goes into the
        // request.
        params = PolicyParams();
    }
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // Held for these three copies only and released before the requests below. Values the
        // application set win; the machine's own fill just the blanks.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        if (params.deviceType.empty()) params.deviceType = config.m_deviceType;
        if (params.deviceOs.empty()) params.deviceOs = config.m_osVersion;
        if (params.location.empty()) params.location = config.m_locale;
    }
    // The first server that gives a usable policy ends the loop. After a full failure m_lastError
    // describes the last server only: 500 followed by 404 opens the krv fall-back, 404 followed by
    // 500 does not.
    for (const std::wstring& server : m_servers) {
        params.appId = appId;
        std::wstring received;
        if (DoWebRequest(server, params, received)) {
            QELLOG_INFO(kMethod, L"got policy for appid %s ", appId.c_str());
            policy = std::move(received);
            break;
        }
    }
    if (policy.empty()) return false;
    QELLOG_INFO(kMethod, L"Got policy from web %s", appId.c_str());
    return true;
}

bool TvPolicyClientV2::DoWebRequest(const std::wstring& server, PolicyParams& params, std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::DoWebRequest";
    // Cleared for every attempt, so an empty or unreadable body leaves no HTTP status of an
    // earlier server behind.
    m_lastError = CTvErrorInfo();
    try {
        // The path is appended as it stands, so the server entry has to bring its own closing
        // slash.
        const std::wstring url = server + L"Policy/GetConfig";
        const std::wstring body = params.ToJsonText();
        CTvQELBaseWebService web(params.appId, m_serviceName, L"");
        web.m_module = m_module;
        web.m_flag = m_flag;
        web.SetResponseReportCodes({404});

        std::wstring etag;
        // The result is not needed: without a stored etag the text just stays empty.
        CTvPolicyStore::GetEtag(params.appId, etag);
        // A 304 answer carries the stored policy and its etag back; a stored policy that does not
        // load is asked for whole.
        CTvPolicySerializer cached;
        // m_cachedPolicy must belong to params.appId. It does, because GetFromCacheOrWeb reads the
        // cache for the same id right before the web.
        web.PrepareRevalidation(m_cachedPolicy, etag, !m_cachedPolicy.empty() && cached.Load(m_cachedPolicy));
        web.SetResponseOptions(ExtractETag);

        const WebResponse& response = web.Post(url, body);
        if (response.body.empty()) {
            QELLOG_ERROR(kMethod, L"Failed to retrieve HTTP body for policy file request");
            return false;
        }
        CTvPolicySerializer received;
        // Parsed only as a check, before anything is stored, so a malformed reply cannot replace
        // the stored row. The text is kept exactly as received, and false moves on to the next
        // server.
        if (!received.Load(response.body)) {
            QELLOG_ERROR(kMethod, L"Failed to deserialize the received policy from server");
            return false;
        }
        policy = response.body;
        // A 200 counts as a new policy. A 304 renews the retrieval time but is not fresh, so it
        // causes no policyrefreshv2. The policy is returned to the caller even if storing it
        // fails.
        StorePolicy(params.appId, response.body, Now(), response.etag, web.GetLastError().httpStatus == 200);
        return true;
    } catch (const CTvErrorInfo& error) {
        QELLOG_ERROR(kMethod, L"REST call failed, %s", error.ToLogString().c_str());
        m_lastError = error;
        return false;
    }
}

void TvPolicyClientV2::StorePolicy(const std::wstring& appId, const std::wstring& policy, const std::wstring& time,
                                   const std::wstring& etag, bool fresh) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::StorePolicy";
    QELLOG_INFO(kMethod, L"Storing policy for appid %s", appId.c_str());
    if (appId.empty() || policy.empty() || time.empty()) {
        QELLOG_ERROR(kMethod, L"invalid input passed for appid=%s time=%s", appId.c_str(), time.c_str());
        return;
    }
    // Announcing a policy that was not kept would make listeners drop settings that the next read
    // cannot give them.
    if (!CTvPolicyStore::Store(appId, policy, time, etag)) {
        QELLOG_ERROR(kMethod, L"policy for appid %s not stored; no refresh event posted", appId.c_str());
        return;
    }
    if (!m_refreshEventsEnabled) return;
    ITvEventDispatcher* dispatcher = Dispatcher();
    if (!dispatcher) {
        QELLOG_INFO(kMethod, L"event disptacher is empty");
        return;
    }
    QELLOG_INFO(kMethod, L"posting policy referesh for appid %s", appId.c_str());
    // The core event names the application and carries the whole policy; the internal one below
    // has no event application and carries the id as its data.
    dispatcher->Post(MakePacket(L"policyrefresh", L"core", appId, policy));
    QELLOG_INFO(kMethod, L"internal policy referesh for appid %s", appId.c_str());
    dispatcher->Post(MakePacket(L"policyrefresh", L"internal", L"", appId));
    // Revalidated answers and copies of the krv policy stop here, having no change to describe.
    if (!fresh) return;

    // Storing does not touch m_cachedPolicy, so it still holds the text from before this download.
    PolicyChangeRecord change{m_cachedPolicy, policy};
    CTvPolicySerializer old;
    if (!old.Load(change.oldPolicy)) {
        QELLOG_INFO(kMethod, L"unable to load oldPolicy %s", change.oldPolicy.c_str());
        change.oldPolicy.clear();
    } else if (TvPolicyDefault::IsDefaultPolicy(old)) {
        // The default is what SetParams writes as a placeholder, not a policy the server sent. The
        // first download after it is therefore announced with an empty "old", like a first policy.
        QELLOG_INFO(kMethod, L"Emptying old policy as it is default policy");
        change.oldPolicy.clear();
    }
    QELLOG_INFO(kMethod, L"posting policy referesh V2 for appid %s", appId.c_str());
    dispatcher->Post(MakePacket(L"policyrefreshv2", L"core", appId, change.ToJsonText()));
}

bool TvPolicyClientV2::FallBackToKRV(const std::wstring& appId, std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::FallBackToKRV";
    // Saved because the krv lookup below runs GetFromCache, which overwrites both members.
    const std::wstring cachedPolicy = m_cachedPolicy;
    const bool cacheExpired = m_cacheExpired;
    // The krv id itself is excluded, in any letter case, since it would only fall back to itself.
    if (!TvPolicyDefault::IsAppidDerivedFromKRV(appId) || stringutils::EqualsNoCase(appId, kKrvPseudoAppId)) {
        QELLOG_INFO(kMethod, L"appid %s should not fall back to krv", appId.c_str());
        return false;
    }
    std::wstring statusText;
    // -1 stands for no recorded HTTP status, for example after an empty body; like any status but
    // 404 it ends the fall-back.
    const int status = m_lastError.GetParam(kErrorParamHttpStatus, statusText) ? ToInt(statusText) : -1;
    if (status != 404) {
        QELLOG_INFO(kMethod, L"unable to get policy.but NOT defaulting to krv as http error code is %d ", status);
        return false;
    }
    QELLOG_INFO(kMethod, L"unable to get policy from cache/web for appid %s .got 404. so trying krv now", appId.c_str());
    std::wstring krv;
    // Calls the cache and web step directly, not GetRawPolicy, so a failing krv lookup starts no
    // further fall-backs.
    if (GetFromCacheOrWeb(kKrvPseudoAppId, krv)) {
        QELLOG_INFO(kMethod, L"storing krv policy for appid %s", appId.c_str());
        // The copy takes krv's retrieval time, so it does not look newer than its source, and no
        // etag, so the application's next request cannot be matched against krv's document.
        StorePolicy(appId, krv, m_lastRetrievalTime, L"", false);
        policy = krv;
        return true;
    }
    // The application's own row must still be the stale candidate.
    m_cachedPolicy = cachedPolicy;
    m_cacheExpired = cacheExpired;
    return false;
}

bool TvPolicyClientV2::FallBackToExpired(const std::wstring& appId, std::wstring& policy) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::FallBackToExpired";
    // Needs the client's permission, a row found expired by the last GetFromCache, and its text.
    if (!m_staleAllowed || !m_cacheExpired || m_cachedPolicy.empty()) return false;
    CTvPolicySerializer stale;
    // A default policy is refused because it is the placeholder from SetParams; serving it would
    // hide that no real policy has arrived.
    if (stale.Load(m_cachedPolicy) && !TvPolicyDefault::IsDefaultPolicy(stale)) {
        policy = m_cachedPolicy;
        QELLOG_INFO(kMethod, L"appid %s sending stale policy %s", appId.c_str(), policy.c_str());
        return true;
    }
    QELLOG_INFO(kMethod, L"Failed to load cached policy for appid %s policy %s", appId.c_str(), m_cachedPolicy.c_str());
    return false;
}

std::wstring TvPolicyClientV2::GetDefaultPolicy(const std::wstring& appId) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::GetDefaultPolicy";
    std::wstring stored;
    if (PropertyStore::Get(kDefaultPolicyProperty, stored) && !stored.empty()) {
        CTvPolicySerializer overridden;
        // The stored text replaces the built-in default only if it loads and is recognised as a
        // default policy; anything else falls through to the built-in one below.
        if (overridden.Load(stored) && TvPolicyDefault::IsDefaultPolicy(overridden)) {
            QELLOG_INFO(kMethod, L"default hardcoded policy is overridden by db default policy");
            return stored;
        }
    } else {
        // Leaves a non-empty marker in the property, so later calls find a value and do not write
        // again.
        PropertyStore::Set(kDefaultPolicyProperty, L"empty");
    }
    CTvPolicySerializer defaults;
    TvPolicyDefault::FillDefaultPolicy(appId, defaults);
    return defaults.ToJsonText();
}

bool TvPolicyClientV2::GetSerializedPolicy(const std::wstring& appId, CTvPolicySerializer& policy, int mode) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::GetSerializedPolicy";
    std::wstring raw;
    if (!GetRawPolicy(appId, raw, mode)) {
        QELLOG_INFO(kMethod, L"unable to load rawpolicy %s", raw.c_str());
        return false;
    }
    // Layers go from general to specific: built-in defaults, then the krv policy, then the
    // application's own text. `raw` is fetched before them, so a failed fetch leaves `policy`
    // untouched.
    TvPolicyDefault::FillDefaultPolicy(appId, policy);
    // Cleared here and again after the krv layer, so the id and version of a lower layer are not
    // passed off as the application's.
    policy.policyId.clear();
    policy.policyVersion.clear();
    MergeWithKRVPolicy(appId, policy, mode);
    if (policy.Load(raw)) return true;
    QELLOG_ERROR(kMethod, L"unable to load rawpolicy %s", raw.c_str());
    return false;
}

void TvPolicyClientV2::MergeWithKRVPolicy(const std::wstring& appId, CTvPolicySerializer& policy, int mode) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::MergeWithKRVPolicy";
    if (TvPolicyDefault::IsInternalAppId(appId)) return;
    QELLOG_INFO(kMethod, L"merging is required");
    std::wstring krv;
    // Reuses this client and overwrites its cached state, which is harmless because the caller
    // already holds its text in `raw`. A failure is only logged: the application's policy is then
    // laid over the defaults alone.
    if (!GetRawPolicy(kKrvPseudoAppId, krv, mode)) {
        QELLOG_ERROR(kMethod, L"krv retrival failed");
        return;
    }
    policy.Load(krv);
    policy.policyId.clear();
    policy.policyVersion.clear();
}

bool TvPolicyClientV2::SetParams(const std::wstring& appId, PolicyParams params, bool& keepOldPolicy, bool replace) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::TvPolicyClientV2::SetParams";
    keepOldPolicy = false;
    if (!IsValidAppId(appId)) {
        m_lastError.category = kErrorCategoryPolicy;
        m_lastError.description = L"appid is invalid for policy";
        QELLOG_ERROR(kMethod, L"appid is invalid for policy");
        return false;
    }
    PolicyParams stored;
    if (CTvPolicyStore::GetParams(appId, stored)) {
        // Equal parameters write nothing, so a fresh policy stays fresh; keepOldPolicy remains
        // false in that case.
        if (stored.Equals(params)) {
            QELLOG_INFO(kMethod, L"stored policy params same as passed one %s", params.ToJsonText().c_str());
            return true;
        }
        QELLOG_INFO(kMethod, L"stored vs passed are different stored:%s  | passed %s", stored.ToJsonText().c_str(),
                    params.ToJsonText().c_str());
        // With `replace` the passed parameters are stored alone; otherwise the stored ones are
        // merged into them first.
        if (!replace) params.Merge(stored);
    }
    // Stored already expired, so the next read asks the server with these parameters; being the
    // default policy it is never served as a stale copy either.
    CTvPolicySerializer placeholder;
    TvPolicyDefault::FillDefaultPolicy(appId, placeholder);
    placeholder.generalSettings.policy_expiry = 0;
    std::wstring error;
    if (!CTvPolicyStore::SetParams(appId, params, placeholder.ToJsonText(), error)) {
        m_lastError.category = kErrorCategoryPolicy;
        m_lastError.description = error;
        return false;
    }
    // Set only once the write has succeeded; every other way out leaves it false.
    keepOldPolicy = params.keepOldPolicy;
    return true;
}

bool TvPolicyClientV2::GetLastError(CTvErrorInfo& error) {
    // The category marks whether an error was recorded; without one `error` is left as the caller
    // passed it.
    if (m_lastError.category != kErrorCategoryNone) {
        error = m_lastError;
        return true;
    }
    QELLOG_INFO(L"Torvan::TVQEL::TvPolicyClientV2::GetLastError", L"lasterror has not been set");
    return false;
}

bool LoadPolicySettings(const std::wstring& appId, CTvPolicySerializer& policy, const TvComponent* caller, int mode) {
    TvPolicyClientV2 client(true, true);
    client.TakeContext(caller);
    return client.GetSerializedPolicy(appId, policy, mode);
}

bool CollectPolicyApps(std::vector<std::wstring>& appIds, bool storedOnly) {
    // Stored-only callers get the store's own list and result, without the two fixed ids or the
    // other sources.
    if (storedOnly) return CTvPolicyStore::GetApps(appIds);
    // The set removes duplicates across the sources and sorts the ids. Core and KRV are always in
    // it, so this path returns true even when every source is empty.
    std::set<std::wstring> apps{Constants::CoreAppId, Constants::KRVAppId};
    std::vector<std::wstring> found;
    EventAppSources::GetApps(found);
    std::vector<std::wstring> stored;
    CTvPolicyStore::GetApps(stored);
    found.insert(found.end(), stored.begin(), stored.end());
    CTvAppIdStore::Pairs states;
    CTvAppIdStore::Get(states);
    // The state is ignored: an application counts whatever state is recorded for it.
    for (const auto& [appId, state] : states) found.push_back(appId);
    apps.insert(found.begin(), found.end());
    // Appended after what the caller already had in the list; duplicates of those entries are not
    // removed.
    appIds.insert(appIds.end(), apps.begin(), apps.end());
    return !appIds.empty();
}

}  // namespace Torvan::TVQEL
