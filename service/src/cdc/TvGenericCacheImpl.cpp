/*
 * Serves the cache API to applications: it checks each request, reads or changes entries in
 * GenericCacheStore and leaves the cloud traffic to a single background worker. Network services
 * must pass through Initialize before their data or parameters can be read, while "local."
 * services hold data the application itself supplies. Reads answer from the store at once, even
 * with expired data, and queue a refresh for later. Changes load, modify and save an entry under
 * its store lock, and the refresh is queued only after that lock is released.
 */
#include "cdc/TvGenericCacheImpl.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvTaskScheduler.h"
#include "base/JsonUtils.h"
#include "cdc/CdcJson.h"
#include "cdc/TvGenericCacheCallbackTask.h"
#include "etwlogging/TvQELLogger.h"
#include "telemetrysession/SessionWrap.h"

#include <future>

namespace Torvan::TVQEL {

namespace {

#define CACHE_METHOD(name) L"Torvan::TVQEL::CTvGenericCacheImpl::" name

using stringutils::Format;

constexpr std::wstring_view kLocalPrefix = L"local.";
constexpr std::size_t kLocalPrefixLength = kLocalPrefix.size();

// Whether a service name is one of the client's local entries ("local." in any case).
bool HasLocalPrefix(const std::wstring& service) {
    // The length test comes first because the comparison reads exactly six characters.
    // "LOCAL.prefs" matches and "loc" does not; a bare "local." matches here and is turned down
    // later by ToLocalServiceName.
    return service.size() >= kLocalPrefixLength &&
           CompareStringOrdinal(service.c_str(), static_cast<int>(kLocalPrefixLength), kLocalPrefix.data(),
                                static_cast<int>(kLocalPrefixLength), TRUE) == CSTR_EQUAL;
}

// The slot's failure: logged, optionally added to the session, handed to the caller.
bool Fail(TvSdkError& error, std::int64_t code, const std::wstring& message, const wchar_t* method,
          Telemetry::SessionWrap* session = nullptr) {
    QELLOG_ERROR(method, L"%s", message.c_str());
    if (session) session->AddEvent(L"error", message, {});
    error.code = code;
    error.message = message;
    // The constant false lets a caller log, fill in the error and leave with one return statement.
    return false;
}

// Accepts 1 to 64 characters. The API methods call it before they open a telemetry session or
// touch the store.
bool ValidAppId(const std::wstring& appId, TvSdkError& error, const wchar_t* method) {
    if (!appId.empty() && appId.size() <= 64) return true;
    return Fail(error, 1, L"Invalid appid", method);
}

void Open(Telemetry::SessionWrap& session, const std::wstring& appId, const wchar_t* method, std::size_t size) {
    session.SetOrigin(appId, L"cache", L"cacheapi", method);
    session.SetFunctionName(method, static_cast<std::int32_t>(size));
}

// Only the outcome of the parse matters; the document is thrown away and the caller keeps working
// with the text.
bool IsValidJsonText(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    return jsonutils::Parse(doc, text);
}

// Because just these two names pass, in any case, the callers can treat whatever is not
// "init_params" as "ttl" in a plain else branch.
bool IsKnownAction(const std::wstring& action) {
    return stringutils::EqualsNoCase(action, L"init_params") || stringutils::EqualsNoCase(action, L"ttl");
}

}  // namespace

CTvGenericCacheImpl::CTvGenericCacheImpl(CdcServices services)
    : TvComponent(L"cacheapi", L"cache", 0), m_services(std::move(services)) {
    // One worker keeps the queued refreshes from running side by side, and WaitForJobs relies on
    // there being just one.
    m_pool.Start(1);
}

CTvGenericCacheImpl::~CTvGenericCacheImpl() {
    // Queued jobs hold a bare `this`, so the pool is stopped here, while the members they use
    // still exist.
    m_pool.Stop();
    QELLOG_INFO(CACHE_METHOD(L"~CTvGenericCacheImpl"), L"destroying cache");
}

bool CTvGenericCacheImpl::Init(ModuleConfig* config) {
    if (!config) return false;
    ModuleConfigHolder::Instance().Set(config, false);
    // The scheduler is optional: without one nothing refreshes periodically, but requests can
    // still queue refreshes. The task shares m_refreshMutex with GetDataAsync, which is what keeps
    // their refreshes apart.
    if (config->m_pTaskScheduler)
        config->m_pTaskScheduler->AddTask(kGenericCacheTaskType,
                                          new CTvGenericCacheCallbackTask(m_services, m_refreshMutex));
    return true;
}

// Pushes a marker job behind the queued ones and blocks until the worker reaches it, by which time
// the earlier jobs have finished. It must not be called from a job of this pool: the only worker
// would then wait for a marker that it alone can run.
void CTvGenericCacheImpl::WaitForJobs() {
    // The promise is shared because the lambda may have to be copied, which a promise itself does
    // not allow, and so that it outlives this function if the worker is still leaving set_value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    m_pool.Push([done] { done->set_value(); });
    finished.wait();
}

bool CTvGenericCacheImpl::IsLocalService(const std::wstring& service) {
    if (HasLocalPrefix(service)) return true;
    QELLOG_INFO(CACHE_METHOD(L"IsLocalService"), L"'%s' is not a local service", service.c_str());
    return false;
}

// Maps the public name to the stored one: "local.prefs" becomes "prefs_local". A name of six
// characters or fewer has nothing after the prefix and is refused. The prefix itself is not
// checked here, so callers test for it first.
bool CTvGenericCacheImpl::ToLocalServiceName(const std::wstring& service, std::wstring& stored) {
    if (service.size() <= kLocalPrefixLength) return false;
    stored = service.substr(kLocalPrefixLength) + L"_local";
    return true;
}

// The key tells the application how fresh the data is: "old" for an expired entry, "new"
// otherwise.
std::wstring CTvGenericCacheImpl::ToStatusJson(bool stale, const std::wstring& data) {
    std::wstring trimmed = data;
    stringutils::Trim(trimmed);
    return CdcJson::CompactObject({{stale ? L"old" : L"new", trimmed}});
}

// Changes the entry in memory only; the caller must hold the entry lock and save afterwards. The
// result says whether the parameters differ from those stored, which the callers use to decide on
// a refresh.
bool CTvGenericCacheImpl::ParseInitParamsJson(GenericCacheEntry& entry, const std::wstring& text) {
    const wchar_t* method = CACHE_METHOD(L"ParseInitParamsJson");
    bool changed = true;
    stringutils::StringMap values{{L"del_cache_data", L""}};
    jsonutils::FillValues(text, values);
    // Handled before the comparison, so the flag empties the cached data even when the parameters
    // turn out to be unchanged.
    if (stringutils::EqualsNoCase(values[L"del_cache_data"], L"true")) {
        QELLOG_INFO(method, L"del_cache_data is true , so deleting svc data");
        entry.svcData.clear();
    }
    // An entry without stored parameters counts as changed, so a first initialization always
    // reports a change.
    if (!entry.initParams.empty() && GenericCacheStore::SameInitParams(entry.initParams, text)) {
        QELLOG_INFO(method, L"both init params and modified params same");
        changed = false;
    }
    entry.initParams = GenericCacheStore::StoredInitParams(text);
    return changed;
}

bool CTvGenericCacheImpl::DoServiceDiscovery(const std::wstring& appId, DiscoveredServices& services,
                                             CTvErrorInfo& error) {
    const wchar_t* method = CACHE_METHOD(L"DoServiceDiscovery");
    QELLOG_INFO(method, L"attempting service discovery for Generic Cache API.");
    CdcServices::ServiceList list;
    bool incomplete = false;
    if (!m_services.Discover(appId, this, list, incomplete)) {
        // The discovery interface hands back no error record of its own.
        error = CTvErrorInfo{};
        error.code = -1;
        error.category = kErrorCategoryApi;
        error.description = L"service discovery failed";
        error.SetParam(kErrorParamServiceName, L"ServiceDiscovery");
        QELLOG_ERROR(method, L"service discovery failed for appid='%s'", appId.c_str());
        return false;
    }
    QELLOG_INFO(method, L"received %d services.", static_cast<int>(list.size()));
    // An incomplete answer is logged but not treated as a failure; the caller works with whatever
    // services were listed.
    if (incomplete) QELLOG_ERROR(method, L"service discovery failed, possibly empty response.");
    for (const SDServiceEntry& entry : list) {
        // emplace keeps the first entry when a service name appears twice, for the URLs and the
        // refresh type alike.
        services.urls.emplace(entry.service_name, UrlsOf(entry));
        services.refreshTypes.emplace(entry.service_name, entry.refresh_type);
    }
    return true;
}

// A refresh still waiting for the worker serves every later request for its entry: while the
// cloud is down, an application that polls must not fill the queue with failing requests. It
// runs with the newest forced parameters asked for meanwhile.
void CTvGenericCacheImpl::QueueRefresh(const std::wstring& appId, const std::wstring& service,
                                       const std::wstring& initParams, bool force) {
    const std::wstring key = GenericCacheStore::Key(appId, service);
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // try_emplace adds the request only if none is waiting under this key; otherwise it hands
        // back the waiting one, which is updated in place below.
        const auto [pending, added] = m_pendingRefreshes.try_emplace(key, PendingRefresh{initParams, force});
        if (!added) {
            // An unforced request never replaces a waiting one. If an unforced A waits and a
            // forced B arrives, B takes its place; an unforced C after that is dropped and B still
            // runs.
            if (force) pending->second = PendingRefresh{initParams, true};
            QELLOG_INFO(CACHE_METHOD(L"QueueRefresh"), L"refresh already queued for appid '%s' and service '%s'.",
                        appId.c_str(), service.c_str());
            return;
        }
    }
    // Counts only jobs really handed to the pool, not requests merged into a waiting one.
    m_jobsQueued.fetch_add(1);
    // The strings are captured by value because the job runs after the caller's references may be
    // gone. The parameters are left out on purpose: they are read from the map when the job
    // starts, so later forced changes are seen.
    m_pool.Push([this, appId, service, key] {
        PendingRefresh job;
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            // The key is sure to be found: only this job erases it, and no second job for it can
            // be queued before that.
            const auto pending = m_pendingRefreshes.find(key);
            job = std::move(pending->second);
            // Removed before the refresh starts, so a request that arrives during the fetch queues
            // a new job instead of joining one that already runs with older parameters.
            m_pendingRefreshes.erase(pending);
        }
        GetDataAsync(appId, service, job.initParams, job.force);
    });
}

void CTvGenericCacheImpl::GetDataAsync(const std::wstring& appId, const std::wstring& service,
                                       const std::wstring& initParams, bool force) {
    // Held for the whole refresh, so a fetch by the scheduled task makes this job wait, and the
    // other way round.
    std::lock_guard<std::mutex> lock(*m_refreshMutex);
    CTvGenericCacheBackendInterface backend(m_services);
    backend.m_module = m_module;
    // The request that queued this job has already returned, so a failure can only be logged here.
    if (!backend.RefreshDataFromBackend(appId, service, initParams, force))
        QELLOG_ERROR(CACHE_METHOD(L"GetDataAsync"), L"Refreshing of data from backend failed.");
}

// Registers a network service for an app. Discovery must succeed and list the service before the
// store is touched, so a failure up to that point leaves an existing entry as it was.
bool CTvGenericCacheImpl::Initialize(const std::wstring& appId, const std::wstring& svcName,
                                     const std::wstring& initParams, TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"Initialize");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, initParams.size());
    if (svcName.empty() || initParams.empty())
        return Fail(error, 1,
                    Format(L"Initialize failed for appid='%s', service='%s', initParams='%s'", appId.c_str(),
                           svcName.c_str(), initParams.c_str()),
                    method);
    if (HasLocalPrefix(svcName))
        return Fail(error, 28, Format(L"Initialize cannot be called for local service='%s'", svcName.c_str()), method);
    if (!IsValidJsonText(initParams))
        return Fail(error, 2, Format(L"InitParams json: '%s' is invalid.", initParams.c_str()), method);
    session.AddEvent(L"log", Format(L"Initialize called for service:%s", svcName.c_str()), {{L"input", initParams}});

    DiscoveredServices discovered;
    CTvErrorInfo discoveryError;
    if (!DoServiceDiscovery(appId, discovered, discoveryError))
        return Fail(error, 4, discoveryError.ToClientString(), method);
    const std::wstring* refreshType = nullptr;
    // The map's own lookup is case-sensitive, so the names are compared one by one: a request for
    // "Weather" finds a discovered "weather".
    for (const auto& [name, type] : discovered.refreshTypes) {
        if (stringutils::EqualsNoCase(name, svcName)) {
            refreshType = &type;
            break;
        }
    }
    if (!refreshType)
        return Fail(error, 29,
                    Format(L"service: %s not found in the list of services discovered for appid %s", svcName.c_str(),
                           appId.c_str()),
                    method);

    bool changed = false;
    {
        // Spans load, change and save, so another writer taking the same entry lock cannot slip in
        // between and have its change overwritten.
        auto lock = GenericCacheStore::LockEntry(appId, svcName);
        GenericCacheEntry entry;
        // Initializing again is allowed and builds on the loaded entry, so its cached data stays
        // unless the parameters ask for deletion.
        if (GenericCacheStore::Load(appId, svcName, entry))
            QELLOG_INFO(method,
                        L"service: %s already initialized for appid:%s. Please use setcacheparams to modify "
                        L"paramters.But we are still modifying for now.",
                        svcName.c_str(), appId.c_str());
        else
            entry = GenericCacheEntry{};
        entry.appId = appId;
        entry.service = svcName;
        changed = ParseInitParamsJson(entry, initParams);
        // Makes the entry due at once: GetData reports its data as "old" until something moves the
        // ttl forward.
        entry.ttl = m_services.Now();
        entry.dataExpiryInterval = L"0";
        if (!GenericCacheStore::Save(entry, appId, svcName))
            return Fail(error, 7,
                        Format(L"Failed to save init_params data for  appid='%s', service='%s'", appId.c_str(),
                               svcName.c_str()),
                        method);
    }
    // By now the entry is saved and unlocked, so the job can find it in the store. Other refresh
    // types, and auto-refresh services with unchanged parameters, get no job here; the expired ttl
    // makes the next GetData queue one.
    if (stringutils::EqualsNoCase(*refreshType, L"autorefresh") && changed)
        QueueRefresh(appId, svcName, initParams, true);
    session.SetSuccess(true);
    return true;
}

// Answers from the store without waiting for the network. Local data comes back as it was stored,
// network data wrapped with its "old" or "new" key.
bool CTvGenericCacheImpl::GetData(const std::wstring& appId, const std::wstring& svcName, std::wstring& data,
                                  TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"GetData");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, 0);
    if (svcName.empty())
        return Fail(error, 1,
                    Format(L"GetData failed for appid='%s', service='%s' name is empty", appId.c_str(), svcName.c_str()),
                    method);
    const bool local = HasLocalPrefix(svcName);
    std::wstring stored = svcName;
    if (local && !ToLocalServiceName(svcName, stored))
        return Fail(error, 28, Format(L"service ='%s' is not a valid local service", svcName.c_str()), method);
    // Must precede Load, so that the staleness test below works on the settled ttl. Local entries
    // skip it because their ttl is not consulted here.
    if (!local) GenericCacheStore::SettleExpiry(appId, stored, m_services.Now());
    GenericCacheEntry entry;
    if (!GenericCacheStore::Load(appId, stored, entry))
        return Fail(error, 30,
                    Format(L"Failed to read data from cache for service='%s'. This might happen if appid, svc don't "
                           L"exist in cache.",
                           svcName.c_str()),
                    method, &session);
    QELLOG_INFO(method, L"Successfuly read data from cache");
    if (local) {
        data = entry.svcData;
        session.SetSuccess(true);
        return true;
    }
    // The moment of expiry already counts as stale: ttl 1000 is fresh at 999 and stale at 1000.
    // The scheduled task draws the line at the same point.
    const bool stale = entry.ttl <= m_services.Now();
    if (stale) {
        QELLOG_INFO(method, L"ttl expired for service '%s'.", svcName.c_str());
        // Unforced, so frequent polling cannot displace forced parameters that are already
        // waiting. The caller still gets the old data now.
        QueueRefresh(appId, svcName, entry.initParams, false);
    } else {
        QELLOG_INFO(method, L"ttl not expired for service '%s'.", svcName.c_str());
    }
    data = ToStatusJson(stale, entry.svcData);
    QELLOG_INFO(method, L"GetData response for appid='%s', service='%s is: %d characters", appId.c_str(),
                svcName.c_str(), static_cast<int>(data.size()));
    session.SetSuccess(true);
    return true;
}

// Changes either the parameters or the lifetime of an entry that already exists; unlike Initialize
// it does not create one. The lock scope works out whether the entry is now due, and the refresh
// is queued after it.
bool CTvGenericCacheImpl::SetCacheParams(const std::wstring& appId, const std::wstring& svcName,
                                         const std::wstring& actionType, const std::wstring& value,
                                         TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"SetCacheParams");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, value.size());
    if (svcName.empty() || actionType.empty() || value.empty())
        return Fail(error, 1,
                    Format(L"SetCacheParams failed for appid='%s', service='%s', actionType='%s' and value='%s'",
                           appId.c_str(), svcName.c_str(), actionType.c_str(), value.c_str()),
                    method);
    if (HasLocalPrefix(svcName))
        return Fail(error, 28, Format(L"SetCacheParams cannot be called for local service='%s'", svcName.c_str()),
                    method);
    if (!IsKnownAction(actionType))
        return Fail(error, 31,
                    Format(L"SetCacheParams failed for appid='%s', service='%s' due to unknown action type='%s'",
                           appId.c_str(), svcName.c_str(), actionType.c_str()),
                    method);
    session.AddEvent(L"log",
                     Format(L"SetCacheParams called for service='%s', actionType='%s'", svcName.c_str(),
                            actionType.c_str()),
                     {{L"input", value}});

    // These two carry the outcome out of the lock scope, where the entry itself is gone.
    std::wstring jobParams;
    bool due = false;
    {
        auto lock = GenericCacheStore::LockEntry(appId, svcName);
        GenericCacheEntry entry;
        if (!GenericCacheStore::Load(appId, svcName, entry))
            return Fail(error, 32, Format(L"Attempting to SetCacheParams for non-existing service='%s' ", svcName.c_str()),
                        method, &session);
        // A ttl change refreshes with the parameters already stored; the init_params branch
        // replaces this with the new text.
        jobParams = entry.initParams;
        const std::int64_t now = m_services.Now();
        if (stringutils::EqualsNoCase(actionType, L"init_params")) {
            if (!IsValidJsonText(value))
                return Fail(error, 2, Format(L"InitParams json: '%s' is invalid.", value.c_str()), method);
            const bool changed = ParseInitParamsJson(entry, value);
            if (changed) {
                // New parameters make the cached data outdated, so the entry expires immediately
                // and `due` comes out true below.
                entry.ttl = now;
                entry.dataExpiryInterval = L"0";
            }
            // Saved even without a change, because the parameters may have asked for the cached
            // data to be emptied.
            if (!GenericCacheStore::Save(entry, appId, svcName))
                return Fail(error, 7,
                            Format(L"Failed to save init_params data for  appid='%s', service='%s'", appId.c_str(),
                                   svcName.c_str()),
                            method);
            if (!changed) {
                QELLOG_INFO(method, L"No change in init_params.So not setting ttl to zero for appid=%s", appId.c_str());
                session.SetSuccess(true);
                return true;
            }
            QELLOG_INFO(method, L"SetCacheParams for appid='%s', service='%s' successful", appId.c_str(),
                        svcName.c_str());
            jobParams = value;
        } else {
            const std::int64_t seconds = CdcJson::LeadingInt64(value);
            if (seconds < 0)
                return Fail(error, 33, Format(L"Negative ttl value = '%s' is not allowed", value.c_str()), method);
            // Turns the duration into a point in time: 600 seconds at time 1000 gives 1600.
            // Saturation keeps a huge value at the limit instead of letting the sum overflow into
            // the past.
            entry.ttl = Ostrel::SaturatingAdd(now, seconds);
            // Keeps the caller's own text, which GetCacheParams returns for "ttl".
            entry.dataExpiryInterval = value;
            if (!GenericCacheStore::Save(entry, appId, svcName))
                return Fail(error, 7,
                            Format(L"Failed to save ttl value for appid='%s', service='%s'", appId.c_str(),
                                   svcName.c_str()),
                            method);
            QELLOG_INFO(method, L"SetCacheParams for appid='%s', service='%s' successful", appId.c_str(),
                        svcName.c_str());
        }
        // Uses the same `now` as the ttl above, so a ttl of 0 is exactly due and forces a refresh,
        // while 600 leaves the entry alone.
        due = entry.ttl <= now;
    }
    if (due) QueueRefresh(appId, svcName, jobParams, true);
    session.SetSuccess(true);
    return true;
}

// Reads a single record and changes nothing, so it takes no entry lock and queues no refresh, even
// if the entry has expired.
bool CTvGenericCacheImpl::GetCacheParams(const std::wstring& appId, const std::wstring& svcName,
                                         const std::wstring& actionType, std::wstring& value, TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"GetCacheParams");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, 0);
    if (svcName.empty() || actionType.empty())
        return Fail(error, 1,
                    Format(L"GetCacheParams failed for appid='%s', service='%s' and actionType='%s'", appId.c_str(),
                           svcName.c_str(), actionType.c_str()),
                    method);
    if (HasLocalPrefix(svcName))
        return Fail(error, 28, Format(L"GetCacheParams cannot be called for local service='%s'", svcName.c_str()),
                    method);
    if (!IsKnownAction(actionType))
        return Fail(error, 31,
                    Format(L"GetCacheParams failed for appid='%s', service='%s' due to unknown action type='%s'",
                           appId.c_str(), svcName.c_str(), actionType.c_str()),
                    method);
    GenericCacheEntry entry;
    if (!GenericCacheStore::Load(appId, svcName, entry))
        return Fail(error, 32,
                    Format(L"GetCacheParams failed as no record in cache for appid='%s', service='%s'", appId.c_str(),
                           svcName.c_str()),
                    method, &session);
    if (stringutils::EqualsNoCase(actionType, L"init_params")) {
        value = entry.initParams;
        QELLOG_INFO(method, L"Init params in cache for appid='%s', service='%s' is %d characters", appId.c_str(),
                    svcName.c_str(), static_cast<int>(value.size()));
    } else {
        // Returns the interval as text, not the expiry time: "0" after Initialize, or "600" after
        // a ttl of 600 was set.
        value = entry.dataExpiryInterval;
        QELLOG_INFO(method, L"TTL interval in cache for appid='%s', service='%s' is '%s'", appId.c_str(),
                    svcName.c_str(), value.c_str());
    }
    QELLOG_INFO(method, L"GetCacheParams response for appid='%s', service='%s' and action type='%s'is successful",
                appId.c_str(), svcName.c_str(), actionType.c_str());
    session.SetSuccess(true);
    return true;
}

// Stores the application's own data under the mapped name, creating the entry on first use and
// overwriting its data later. No discovery or refresh is involved.
bool CTvGenericCacheImpl::SetDataForLocalService(const std::wstring& appId, const std::wstring& svcName,
                                                 const std::wstring& data, TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"SetDataForLocalService");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, data.size());
    if (svcName.empty())
        return Fail(error, 1,
                    Format(L"SetDataForLocalService failed called for appid='%s', service='%s' is empty, data='%s'",
                           appId.c_str(), svcName.c_str(), data.c_str()),
                    method);
    QELLOG_INFO(method, L"SetDataForLocalService called for appid='%s', service='%s', data of %d characters",
                appId.c_str(), svcName.c_str(), static_cast<int>(data.size()));
    if (!IsLocalService(svcName))
        return Fail(error, 28, Format(L"'%s' is not a local service", svcName.c_str()), method);
    std::wstring stored;
    if (!ToLocalServiceName(svcName, stored))
        return Fail(error, 28, Format(L"service ='%s' is not a valid local service", svcName.c_str()), method);
    {
        auto lock = GenericCacheStore::LockEntry(appId, stored);
        GenericCacheEntry entry;
        // Falls back to a blank entry if the load fails, so nothing half-read ends up in the new
        // record.
        if (!GenericCacheStore::Load(appId, stored, entry)) entry = GenericCacheEntry{};
        entry.appId = appId;
        entry.service = stored;
        entry.svcData = data;
        entry.svcType = L"local";
        // GetData returns local data before it looks at the ttl, so zero does not make the data
        // stale there.
        entry.ttl = 0;
        if (!GenericCacheStore::Save(entry, appId, stored))
            return Fail(error, 7, Format(L"Failed to store data for '%s' service", svcName.c_str()), method);
    }
    QELLOG_INFO(method, L"SetDataForLocalService for appid='%s', service='%s', data of %d characters successful",
                appId.c_str(), svcName.c_str(), static_cast<int>(data.size()));
    session.SetSuccess(true);
    return true;
}

bool CTvGenericCacheImpl::DeleteLocalService(const std::wstring& appId, const std::wstring& svcName,
                                             TvSdkError& error) {
    const wchar_t* method = CACHE_METHOD(L"DeleteLocalService");
    if (!ValidAppId(appId, error, method)) return false;
    Telemetry::SessionWrap session;
    Open(session, appId, method, 0);
    if (svcName.empty())
        return Fail(error, 1,
                    Format(L"Delete Local Service failed for appid='%s', service='%s' is empty", appId.c_str(),
                           svcName.c_str()),
                    method);
    QELLOG_INFO(method, L"Delete Local Service called for appid='%s', service='%s'", appId.c_str(), svcName.c_str());
    if (!IsLocalService(svcName))
        return Fail(error, 28, Format(L"'%s' is not a local service", svcName.c_str()), method);
    std::wstring stored;
    if (!ToLocalServiceName(svcName, stored))
        return Fail(error, 28, Format(L"service ='%s' is not a valid local service", svcName.c_str()), method);
    // Held until the function returns, so the record cannot be rewritten between the check and the
    // delete by a writer that takes this lock.
    auto lock = GenericCacheStore::LockEntry(appId, stored);
    GenericCacheEntry entry;
    // Loaded only to tell a missing record (error 32) from a delete that failed (error 7).
    if (!GenericCacheStore::Load(appId, stored, entry))
        return Fail(error, 32,
                    Format(L"Attempting to delete non-existing record appid='%s'and service='%s' ", appId.c_str(),
                           svcName.c_str()),
                    method);
    if (!GenericCacheStore::Delete(appId, stored))
        return Fail(error, 7,
                    Format(L"Failed to delete record for appid='%s', service='%s'", appId.c_str(), svcName.c_str()),
                    method);
    QELLOG_INFO(method, L"DeleteLocalService for appid='%s', service='%s' successful", appId.c_str(), svcName.c_str());
    session.SetSuccess(true);
    return true;
}

// `sdk` must be null or a valid object on entry, since an old one is released first. On success
// the caller owns one reference, to be given back through DestroyCacheSdk; on failure `sdk` is
// null.
bool CreateCacheSdk(ModuleConfig* config, ITvCacheSdk*& sdk, const CdcServices& services) {
    if (sdk) sdk->Release();
    sdk = nullptr;
    auto* object = new CTvGenericCacheImpl(services);
    object->AddRef();
    if (!object->Init(config)) {
        // Drops the reference taken above, so an object that could not be initialized is not
        // handed out or kept.
        object->Release();
        return false;
    }
    sdk = object;
    return true;
}

bool DestroyCacheSdk(ITvCacheSdk*& sdk) {
    if (!sdk) return false;
    sdk->Release();
    // Clearing the caller's pointer makes a second call return false instead of releasing the
    // object twice.
    sdk = nullptr;
    return true;
}

}  // namespace Torvan::TVQEL
