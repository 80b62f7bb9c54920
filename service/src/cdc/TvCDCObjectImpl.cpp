/*
 * Serves cached cloud answers per application and service, and device lists per network, without
 * making the caller wait for the web. Initialize writes a protected row for each discovered
 * service; GetData and GetDiscoveredDevices return what is stored, marked fresh or stale, and
 * queue a job on m_pool when it is stale. That job posts to the service, stores the answer and
 * passes it to NotifyDataRefresh, which reaches subscribers through m_notifyPool. Locks nest in
 * one order: m_refreshMutex, then a row's lock, then m_lastRefreshMutex. Background jobs log a
 * CTvCDCException, while calls made by a client let it through.
 */
#include "cdc/TvCDCObjectImpl.h"

#include "Logging/SaturatingMath.h"
#include "base/ITvTaskScheduler.h"
#include "base/JsonUtils.h"
#include "base/QELConstants.h"
#include "base/TvClock.h"
#include "cdc/CdcAppsStore.h"
#include "cdc/CdcJson.h"
#include "cdc/CdcStore.h"
#include "cdc/TvCDCDeviceUploadTask.h"
#include "cdc/TvCDCDiscoveryStore.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "telemetrysession/SessionWrap.h"
#include "web/TvQELBaseWebService.h"

#include <future>

namespace Torvan::TVQEL {

namespace {

// Joins two wide literals at compile time, so the argument must itself be an L"" literal and not a
// variable: CDC_METHOD(L"GetData") gives L"Torvan::TVQEL::CTvCDCObjectImpl::GetData".
#define CDC_METHOD(name) L"Torvan::TVQEL::CTvCDCObjectImpl::" name

// Seconds, used when the policy cannot be loaded. The warning in GetTTLFromPolicy spells the
// number out as its own literal, so the two must be changed together.
constexpr std::int64_t kDefaultTtl = 30;

using stringutils::Format;

// Opens the operation's telemetry session with the object's origin.
void Open(Telemetry::SessionWrap& session, const std::wstring& appId, const wchar_t* method, const wchar_t* name,
          std::int32_t size, bool recordName = true) {
    // The origin is set in every case. With recordName false the name and size arguments are
    // ignored, which is why those callers pass an empty name and 0.
    session.SetOrigin(appId, L"cdc", L"cdcapi", method);
    if (recordName) session.SetFunctionName(name, size);
}

// The event has to be added before the throw, because the session is a local of the caller and is
// destroyed as the exception unwinds. Callers rely on [[noreturn]]: the code after their check
// runs only when the check passed.
[[noreturn]] void FailWithTelemetry(Telemetry::SessionWrap& session, const std::wstring& message) {
    session.AddEvent(L"error", message, {});
    throw CTvCDCException(message);
}

// The message goes through "%s" and is never used as the format itself, since it can contain an
// appid or service name with a percent sign in it.
[[noreturn]] void FailWithError(const wchar_t* method, const std::wstring& message) {
    QELLOG_ERROR(method, L"%s", message.c_str());
    throw CTvCDCException(message);
}

}  // namespace

// Fetches and notifications get separate pools, so a subscriber that is slow in its callback does
// not hold up the web requests waiting in m_pool.
CTvCDCObjectImpl::CTvCDCObjectImpl(CdcServices services)
    : TvComponent(L"cdcapi", L"cdc", 0), m_services(std::move(services)) {
    m_notifyPool.Start(1);
    m_pool.Start(1);
}

CTvCDCObjectImpl::~CTvCDCObjectImpl() {
    // The order matters: jobs in m_pool queue notifications into m_notifyPool, so the producer
    // stops first. Both must be stopped here, before the members go, because the queued lambdas
    // capture this and use the maps and mutexes.
    m_pool.Stop();
    m_notifyPool.Stop();
    QELLOG_INFO(CDC_METHOD(L"~CTvCDCObjectImpl"), L"destroying cdc");
}

// A null config is the one case that fails, and CreateCdcSdk then discards the object. A config
// without a scheduler is accepted: the cache works, but no device upload task is added.
bool CTvCDCObjectImpl::Init(ModuleConfig* config) {
    if (!config) return false;
    ModuleConfigHolder::Instance().Set(config, false);
    if (config->m_pTaskScheduler)
        config->m_pTaskScheduler->AddTask(kCdcDeviceUploadTaskType, new CTvCDCDeviceUploadTask(m_services));
    return true;
}

void CTvCDCObjectImpl::Queue(WorkerPool& pool, WorkerPool::Job job) {
    // Only jobs for m_pool are counted, not notifications. The markers of WaitForJobs go straight
    // to Push and so leave the count alone as well.
    if (&pool == &m_pool) m_jobsQueued.fetch_add(1);
    pool.Push(job);
}

// Waits by pushing a marker job into each pool and blocking until it has run. m_pool comes first
// because its jobs may still add notifications, which the second marker then follows. Calling this
// from a job of either pool would block the worker that has to run the marker.
void CTvCDCObjectImpl::WaitForJobs() {
    for (WorkerPool* pool : {&m_pool, &m_notifyPool}) {
        // A promise cannot be copied, so the job holds it by shared pointer. That also keeps it
        // alive until set_value has returned, even if the waiting side has already moved on to the
        // next pool.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        pool->Push([done] { done->set_value(); });
        finished.wait();
    }
}

// Reads the application id from the init JSON or throws. It opens its own session under KRVAppId,
// because the caller's id, which the other sessions use, is not known until this returns.
std::wstring CTvCDCObjectImpl::GetAppId(const std::wstring& initJson) {
    Telemetry::SessionWrap session;
    Open(session, Constants::KRVAppId, CDC_METHOD(L"_GetAppId"), L"", 0, false);
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, initJson)) FailWithTelemetry(session, L"Invalid JSON passed to cache Initialize()");
    // Makes the key lookup independent of case, so "AppId" and "APPID" both match. The object test
    // comes first because only an object has keys to change.
    if (doc.IsObject()) jsonutils::LowercaseKeys(doc, doc.GetAllocator());
    if (!doc.IsObject() || !doc.HasMember(L"appid"))
        FailWithTelemetry(session, L"appid not found in input json for Initialize()");
    const jsonutils::Value& value = doc[L"appid"];
    // Lengths 1 to 64 are accepted, counted in wide characters: 64 passes and 65 throws.
    // StartDiscovery and StopDiscovery apply the same upper limit.
    if (!value.IsString() || value.GetStringLength() == 0 || value.GetStringLength() > 64)
        FailWithTelemetry(session, L"appid too long or empty in input json for Initialize()");
    return std::wstring(value.GetString(), value.GetStringLength());
}

// Turns the discovery list into a map from service name to URLs. A reported failure and an
// incomplete list both throw, so callers never work with part of the services.
std::map<std::wstring, std::vector<std::wstring>> CTvCDCObjectImpl::DoServiceDiscovery(
    const CdcServices& services, const TvComponent* component) {
    const wchar_t* method = CDC_METHOD(L"_DoServiceDiscovery");
    QELLOG_INFO(method, L"attempting CDC service discovery.");
    CdcServices::ServiceList list;
    bool incomplete = false;
    if (!services.Discover(Constants::KRVAppId, component, list, incomplete))
        FailWithError(method, L"service discovery failed.");
    QELLOG_INFO(method, L"received %d services.", static_cast<int>(list.size()));
    if (incomplete) FailWithError(method, L"service discovery failed, possibly empty response.");
    std::map<std::wstring, std::vector<std::wstring>> urls;
    // emplace keeps the first entry when a service name occurs twice; the URLs of the later one
    // are dropped.
    for (const SDServiceEntry& entry : list) urls.emplace(entry.service_name, UrlsOf(entry));
    return urls;
}

// Runs discovery on each call and keeps nothing. The name is matched with its exact case, and an
// unknown name gives an empty list, not an exception.
std::vector<std::wstring> CTvCDCObjectImpl::GetServiceUrls(const CdcServices& services,
                                                           const std::wstring& serviceName,
                                                           const TvComponent* component) {
    const auto all = DoServiceDiscovery(services, component);
    const auto it = all.find(serviceName);
    if (it == all.end()) {
        QELLOG_INFO(CDC_METHOD(L"_GetServiceUrls"), L"'%s' is not CDC service.", serviceName.c_str());
        return {};
    }
    return it->second;
}

// Tries the URLs in list order and stops at the first that answers: with three URLs, if the first
// fails and the second replies, the third is not called. The response is assigned only on success,
// so the caller's string is unchanged when this throws.
void CTvCDCObjectImpl::InvokeCDCWebService(const CdcServices& services, const std::wstring& appId,
                                           const std::wstring& serviceName, const std::wstring& body,
                                           std::wstring& response, const TvComponent* component) {
    const wchar_t* method = CDC_METHOD(L"InvokeCDCWebService");
    for (const std::wstring& url : GetServiceUrls(services, serviceName, component)) {
        CTvQELBaseWebService web(appId, serviceName, Constants::KRVAppId);
        // The component is optional. When there is one, its module and flag are carried over to
        // the web service object that sends the request.
        if (component) {
            web.m_module = component->m_module;
            web.m_flag = component->m_flag;
        }
        try {
            response = web.Post(url, body).body;
            return;
        } catch (const CTvErrorInfo& error) {
            // A failed URL is only logged, so that the loop goes on to the next one. Exceptions of
            // other types are not caught here and end the loop.
            QELLOG_ERROR(method, L"HTTP Error: url=%s err_code=%d, err_desc=%s", url.c_str(), error.code,
                         error.description.c_str());
        }
    }
    // Reached when every URL has failed, and also when GetServiceUrls returned none, so an unknown
    // service ends here too.
    throw CTvCDCException(Format(L"HTTP failed for service '%s'.", serviceName.c_str()));
}

// The policy holds two lifetimes: one for the discovered-device service and one shared by all
// other names. An unreadable policy is not an error, so a refresh can still finish with the
// default.
std::int64_t CTvCDCObjectImpl::GetTTLFromPolicy(const std::wstring& serviceName) {
    PolicyGeneralSettings settings;
    if (!m_services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheWebFallbacks, this, settings)) {
        QELLOG_WARN(CDC_METHOD(L"_GetTTLFromPolicy"),
                    L"attempt to read policy failed, using default ttl of '%s' seconds for '%s'", L"30",
                    serviceName.c_str());
        return kDefaultTtl;
    }
    return serviceName == kCdcDiscoveredDeviceService ? settings.cdc_ttl_discover_device
                                                      : settings.cdc_ttl_device_list;
}

// The last fetch is remembered per application and service, so one application's refresh never
// makes another's row look fresh.
bool CTvCDCObjectImpl::IsTTLExpired(const std::wstring& appId, const std::wstring& serviceName, std::int64_t ttl) {
    const wchar_t* method = CDC_METHOD(L"_IsTTLExpired");
    std::int64_t last = 0;
    {
        std::lock_guard<std::mutex> lock(m_lastRefreshMutex);
        const auto it = m_lastRefresh.find(PairKey(appId, serviceName));
        // A pair with no remembered fetch counts as expired whatever its ttl. Initialize and
        // ResetTTLForService depend on this: they erase the entry to force a refresh.
        if (it == m_lastRefresh.end()) {
            QELLOG_INFO(method, L"ttl not applied for first call. service '%s'.", serviceName.c_str());
            return true;
        }
        // A fetch remembered while the clock was ahead counts as made now, and is kept so.
        last = it->second = TvClock::PastMoment(it->second, m_services.Now());
    }
    const std::int64_t elapsed = Ostrel::SaturatingSub(m_services.Now(), last);
    // The comparison is strict, so a fetch is still fresh at exactly its ttl: with ttl 30, 30
    // elapsed seconds are fresh and 31 are expired. With ttl 0 it stays fresh within the same
    // second.
    if (ttl < elapsed) {
        QELLOG_INFO(method, L"ttl expired for service '%s'.", serviceName.c_str());
        return true;
    }
    QELLOG_INFO(method, L"ttl not expired, elapsed %s seconds for service '%s'.", std::to_wstring(elapsed).c_str(),
                serviceName.c_str());
    return false;
}

// Tells whether GetData and ResetTTLForService may handle a service. The two device services are
// turned away whatever the case of the name; discovered devices have their own call,
// GetDiscoveredDevices, and their own cache.
bool CTvCDCObjectImpl::IsCachedService(const std::wstring& serviceName) {
    const wchar_t* method = CDC_METHOD(L"IsCachedService");
    if (serviceName.empty()) {
        QELLOG_ERROR(method, L"svcName is empty");
        return false;
    }
    if (stringutils::EqualsNoCase(serviceName, kCdcUpdateDeviceService) ||
        stringutils::EqualsNoCase(serviceName, kCdcDiscoveredDeviceService)) {
        QELLOG_ERROR(method, L"This service is not allowed for getdata and setdata %s", serviceName.c_str());
        return false;
    }
    return true;
}

// Keys in the document are lowercased before the check, so the names passed in must be lowercase
// already. Text that does not parse counts as having none of the members.
bool CTvCDCObjectImpl::Exists(const std::wstring& json, const std::vector<std::wstring>& keys) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, json)) {
        QELLOG_ERROR(CDC_METHOD(L"_Exists"), L"invalid JSON");
        return false;
    }
    if (doc.IsObject()) jsonutils::LowercaseKeys(doc, doc.GetAllocator());
    return CdcJson::HasNonEmptyTextMembers(doc, keys);
}

void CTvCDCObjectImpl::Initialize(const std::wstring& initJson) {
    const wchar_t* method = CDC_METHOD(L"Initialize");
    QELLOG_INFO(method, L"Initialize called with %d characters of init params", static_cast<int>(initJson.size()));
    // Runs before the session below is opened, as that session needs the id. A bad init JSON
    // therefore throws before any row is touched.
    const std::wstring appId = GetAppId(initJson);
    QELLOG_INFO(method, L"successfully read app_id='%s'.", appId.c_str());
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"Initialize", static_cast<std::int32_t>(initJson.size()));

    // One failed service does not stop the others: the loop goes on, the first failing name is
    // kept, and the exception comes after all rows were tried. Rows already saved stay saved.
    std::wstring failedService;
    for (const auto& service : DoServiceDiscovery(m_services, this)) {
        const std::wstring& name = service.first;
        // Read before the row is locked, so loading the policy does not hold up other users of the
        // row.
        const std::int64_t ttl = GetTTLFromPolicy(name);
        // Held from the load to the erase below, so a refresh or a SetData cannot write the row
        // between this read and its save.
        auto row = CdcStore::LockEntry(appId, name);
        CdcStoreEntry entry;
        // The result is ignored because a missing row is normal on the first run. For an existing
        // row the load matters: fields not set below, such as svcData, survive a repeated
        // Initialize.
        CdcStore::Load(entry, appId, name);
        entry.action = L"refresh";
        entry.ttl = ttl;
        entry.refreshInterval = 30;
        entry.initParams = initJson;
        entry.isProtected = true;
        if (!CdcStore::Save(entry, appId, name)) {
            QELLOG_ERROR(method, L"failed to save init_data for service '%s'.", name.c_str());
            if (failedService.empty()) failedService = name;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_lastRefreshMutex);
            // Forgets the last fetch, which was made with the old init params, so the next GetData
            // reports stale and queues a request with the new ones. A row that failed to save
            // skips this, since it still holds the old params.
            m_lastRefresh.erase(PairKey(appId, name));
        }
        QELLOG_INFO(method, L"successfully saved init_data for service '%s'.", name.c_str());
    }
    if (!failedService.empty())
        FailWithTelemetry(session, Format(L"failed to save init_data for service '%s'.", failedService.c_str()));
    session.SetSuccess(true);
}

// Answers from the store and never waits for the web. An expired pair still returns its old data,
// marked stale, and the newer data reaches the application through its subscription.
void CTvCDCObjectImpl::GetData(const std::wstring& appId, const std::wstring& serviceName, std::wstring& data) {
    const wchar_t* method = CDC_METHOD(L"GetData");
    data.clear();
    QELLOG_INFO(method, L"GetData called for appid = %s, service = %s", appId.c_str(), serviceName.c_str());
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"GetData", 0);
    if (!IsCachedService(serviceName))
        FailWithTelemetry(session, Format(L"Service not allowed to be called using GetData():%s", serviceName.c_str()));

    CdcStoreEntry entry;
    if (CdcStore::Load(entry, appId, serviceName)) {
        data = entry.svcData;
        QELLOG_INFO(method, L"found cached data for appid '%s' and service '%s'.", appId.c_str(), serviceName.c_str());
    } else {
        // Drops whatever the failed load may have left, so the checks below see the default ttl
        // and protection flag. The call does not fail for a missing row.
        entry = CdcStoreEntry{};
        QELLOG_INFO(method, L"no cached data found for appid '%s' and service '%s'.", appId.c_str(),
                    serviceName.c_str());
    }
    // Only rows written by Initialize are protected and need both members in their init params.
    // Rows stored through SetData skip this check.
    if (entry.isProtected && !Exists(entry.initParams, {L"accountid", L"subrefid"}))
        FailWithError(method, Format(L"missing accountid or subrefid for '%s' and service '%s'", appId.c_str(),
                                     serviceName.c_str()));

    const bool expired = IsTTLExpired(appId, serviceName, entry.ttl);
    if (expired) QueueRefresh(appId, serviceName);
    data = CdcJson::SetStatus(data, expired ? L"stale" : L"fresh");
    QELLOG_INFO(method, L"GetData response is: %d characters", static_cast<int>(data.size()));
    session.SetSuccess(true);
}

// A refresh still waiting for the worker serves every later GetData of its pair: while the cloud
// is down, an application that polls must not fill the queue with failing requests.
void CTvCDCObjectImpl::QueueRefresh(const std::wstring& appId, const std::wstring& serviceName) {
    const PairKey key(appId, serviceName);
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // insert reports false when the pair is already waiting. The mutex covers test and insert
        // together, so two simultaneous GetData calls cannot both queue a job.
        if (!m_pendingRefreshes.insert(key).second) {
            QELLOG_INFO(CDC_METHOD(L"GetData"), L"refresh already queued for appid '%s' and service '%s'.",
                        appId.c_str(), serviceName.c_str());
            return;
        }
    }
    Queue(m_pool, [this, key] {
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            // Erased before the fetch, not after it, so a GetData that arrives while the request
            // runs can queue one more job. That job checks the ttl again and ends without a
            // request if the first one succeeded.
            m_pendingRefreshes.erase(key);
        }
        GetDataAsync(key.first, key.second);
    });
}

// Works in three steps: copy the row under its lock, send the request without the lock, then lock
// again to store the answer. The row stays usable for Initialize and SetData during a slow
// request.
void CTvCDCObjectImpl::GetDataAsync(const std::wstring& appId, const std::wstring& serviceName) {
    const wchar_t* method = CDC_METHOD(L"_GetDataAsync");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"", 0, false);
    // Lets one fetch run at a time. A second one waits here and then sees the first one's result
    // in its own ttl check.
    std::lock_guard<std::mutex> refresh(m_refreshMutex);
    QELLOG_INFO(method, L"fetching data for appid '%s' and service '%s' in background.", appId.c_str(),
                serviceName.c_str());
    try {
        CdcStoreEntry asked;
        {
            auto row = CdcStore::LockEntry(appId, serviceName);
            if (!CdcStore::Load(asked, appId, serviceName) || asked.initParams.empty()) {
                session.AddEvent(L"error",
                                 Format(L"Initialize() not called or init_data empty for service:%s",
                                        serviceName.c_str()),
                                 {});
                return;
            }
        }
        // Checked again because time has passed since the job was queued and an earlier job may
        // have refreshed the pair.
        if (!IsTTLExpired(appId, serviceName, asked.ttl)) {
            QELLOG_INFO(method, L"ttl not expired, no REST call.");
            return;
        }
        std::wstring response;
        InvokeCDCWebService(m_services, appId, serviceName, asked.initParams, response, this);
        // Loaded after the request and before the lock, so the new ttl follows the current policy
        // and the row is not held during the load.
        const std::int64_t ttl = GetTTLFromPolicy(serviceName);

        CdcStoreEntry entry;
        {
            // The request ran without the row's lock: the answer goes into the row as it is now, and
            // only while the row still holds the init params it answers.
            auto row = CdcStore::LockEntry(appId, serviceName);
            if (!CdcStore::Load(entry, appId, serviceName) || entry.initParams != asked.initParams) {
                QELLOG_INFO(method, L"init params of appid '%s' service '%s' changed during the request; answer dropped",
                            appId.c_str(), serviceName.c_str());
                return;
            }
            // The two periods have different sources: ttl comes from the policy and decides when
            // GetData calls the row stale, while refreshInterval is taken from the answer.
            entry.ttl = ttl;
            entry.refreshInterval = CdcJson::GetTtl(response);
            entry.svcData = CdcJson::SetStatus(response, L"fresh");
            if (!CdcStore::Save(entry, appId, serviceName)) {
                QELLOG_ERROR(method, L"storage failed for '%s' and service '%s'", appId.c_str(), serviceName.c_str());
                return;
            }
            // Inside the row's lock: an Initialize after this save makes the pair stale again.
            std::lock_guard<std::mutex> lock(m_lastRefreshMutex);
            // Recorded only after a successful save. A failed request or save leaves the pair
            // expired, so a later GetData queues another attempt.
            m_lastRefresh[PairKey(appId, serviceName)] = m_services.Now();
        }
        QELLOG_INFO(method, L"successfully fetched data for '%s' and service '%s'.", appId.c_str(),
                    serviceName.c_str());
        // Called after both locks are released, with the status already set to fresh in the text
        // the subscriber gets.
        NotifyDataRefresh(appId, serviceName, entry.svcData);
    } catch (const CTvCDCException& e) {
        QELLOG_ERROR(method, L"CDC Exception: %s", e.WhatWide().c_str());
    }
}

void CTvCDCObjectImpl::SetData(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& data,
                               const std::wstring& initParams, std::int32_t refreshInterval,
                               const std::wstring& actionType) {
    const wchar_t* method = CDC_METHOD(L"SetData");
    QELLOG_INFO(method, L"appid='%s', service='%s', refresh_interval=%d, action_type='%s'", appId.c_str(),
                serviceName.c_str(), refreshInterval, actionType.c_str());
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"SetData", static_cast<std::int32_t>(data.size()));
    // Held until the end of the call, so an Initialize cannot turn the row into a protected one
    // between the check and the write.
    auto row = CdcStore::LockEntry(appId, serviceName);
    CdcStoreEntry entry;
    const bool found = CdcStore::Load(entry, appId, serviceName);
    if (found && entry.isProtected)
        FailWithTelemetry(session, Format(L"Service is protected. So ignoring SetData():%s", serviceName.c_str()));
    if (actionType == L"refresh") {
        // A new row starts with ttl 0, while an existing one keeps the ttl it had. The remembered
        // fetch time is not touched: storing data here does not count as a fetch.
        if (!found) entry.ttl = 0;
        entry.action = L"refresh";
        entry.svcData = data;
        entry.initParams = initParams;
        entry.refreshInterval = refreshInterval;
        entry.isProtected = false;
        if (!CdcStore::Save(entry, appId, serviceName))
            FailWithError(method, Format(L"failed to save data for appid=%s, service=%s", appId.c_str(),
                                         serviceName.c_str()));
    } else if (actionType == L"delete") {
        // Deleting needs an existing row, unlike refresh, which creates a missing one.
        if (!found)
            FailWithError(method, Format(L"attempt to delete non-existent record. appid=%s, service=%s", appId.c_str(),
                                         serviceName.c_str()));
        if (!CdcStore::Delete(appId, serviceName))
            FailWithError(method, Format(L"failed to delete data for appid=%s, service=%s", appId.c_str(),
                                         serviceName.c_str()));
    } else {
        FailWithTelemetry(session, Format(L"Unknown action_type='%s' for service='%s'", actionType.c_str(),
                                          serviceName.c_str()));
    }
    session.SetSuccess(true);
}

// Only registers the callback. Data is delivered later by DeliverPending on the notification pool,
// not on the thread that subscribed, so the callback must be ready to run there.
void CTvCDCObjectImpl::Subscribe(const std::wstring& appId, const std::wstring& serviceName,
                                 std::shared_ptr<ITvCdcCallback> callback) {
    const wchar_t* method = CDC_METHOD(L"Subscribe");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"Subscribe", 0);
    QELLOG_INFO(method, L"subscribing appid '%s' and service '%s'", appId.c_str(), serviceName.c_str());
    m_subscribers.Add(appId, serviceName, std::move(callback));
    session.SetSuccess(true);
}

void CTvCDCObjectImpl::Unsubscribe(const std::wstring& appId, const std::wstring& serviceName) {
    const wchar_t* method = CDC_METHOD(L"Unsubscribe");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"Unsubscribe", 0);
    QELLOG_INFO(method, L"unsubscribing appid '%s' and service '%s'", appId.c_str(), serviceName.c_str());
    // Notifications already queued for the pair are left in place. Their job asks m_subscribers at
    // delivery time, so it goes by the subscriptions of that moment.
    m_subscribers.Remove(appId, serviceName);
    session.SetSuccess(true);
}

// Several refreshes of one pair before its subscriber was reached deliver only the newest data.
void CTvCDCObjectImpl::NotifyDataRefresh(const std::wstring& appId, const std::wstring& serviceName,
                                         const std::wstring& data) {
    QELLOG_INFO(CDC_METHOD(L"NotifyDataRefresh"), L"notifying with fresh data for appid '%s' and service '%s'.",
                appId.c_str(), serviceName.c_str());
    const PairKey key(appId, serviceName);
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // Looked up before the assignment, which would itself create the key. If A is waiting and
        // B arrives, B replaces A and no second job is queued, so the one job delivers B.
        const bool queued = m_pendingNotifications.count(key) != 0;
        m_pendingNotifications[key] = data;
        if (queued) return;
    }
    Queue(m_notifyPool, [this, key] { DeliverPending(key); });
}

// Takes the text and removes the entry in one locked step, so data that arrives afterwards finds
// no entry and queues its own job.
void CTvCDCObjectImpl::DeliverPending(const PairKey& key) {
    std::wstring data;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        const auto it = m_pendingNotifications.find(key);
        if (it == m_pendingNotifications.end()) return;
        data = std::move(it->second);
        m_pendingNotifications.erase(it);
    }
    // Called without m_pendingMutex. A callback may call GetData, which locks that mutex in
    // QueueRefresh, and a std::mutex cannot be locked twice by the same thread.
    m_subscribers.Notify(key.first, key.second, data);
}

// Fetches nothing itself: it forgets the last fetch, so the next GetData reports stale and queues
// the refresh.
void CTvCDCObjectImpl::ResetTTLForService(const std::wstring& appId, const std::wstring& serviceName) {
    const wchar_t* method = CDC_METHOD(L"ResetTTLForService");
    QELLOG_INFO(method, L"ResetTTLForService called for appId = %s, service = %s", appId.c_str(),
                serviceName.c_str());
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"ResetTTLForService", 0);
    if (!IsCachedService(serviceName))
        FailWithTelemetry(session, Format(L"Service not allowed to be called using ResetTTLForService():%s",
                                          serviceName.c_str()));
    const PairKey key(appId, serviceName);
    {
        std::lock_guard<std::mutex> lock(m_lastRefreshMutex);
        // A pair that was never fetched already counts as expired, so there is nothing to reset
        // and the call succeeds without looking at the row.
        if (m_lastRefresh.count(key) == 0) {
            QELLOG_INFO(method, L"attempt to expire TTL for service '%s' which never executed.", serviceName.c_str());
            session.SetSuccess(true);
            return;
        }
    }
    CdcStoreEntry entry;
    if (!CdcStore::Load(entry, appId, serviceName))
        FailWithError(method, Format(L"ignoring attempt to reset ttl for non-existent service appid '%s' service '%s'",
                                     appId.c_str(), serviceName.c_str()));
    if (!entry.isProtected)
        FailWithError(method, Format(L"ignoring attempt to reset ttl for non-protected service appid '%s' service '%s'",
                                     appId.c_str(), serviceName.c_str()));
    {
        std::lock_guard<std::mutex> lock(m_lastRefreshMutex);
        // The mutex was released while the row was read, so an Initialize may have erased the key
        // by now. Erasing an absent key does nothing.
        m_lastRefresh.erase(key);
    }
    QELLOG_INFO(method, L"expired ttl for appid '%s' service '%s'", appId.c_str(), serviceName.c_str());
    session.SetSuccess(true);
}

// ---- network-device discovery -------------------------------------------------------------------

void CTvCDCObjectImpl::StartDiscovery(const std::wstring& appId) {
    const wchar_t* method = CDC_METHOD(L"StartDiscovery");
    // Checked before the session opens, so an overlong id never becomes a telemetry origin.
    if (appId.size() > 64) FailWithError(method, L"appid too long");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"StartDiscovery", 0);
    // The registration lives in the apps store and not in this object. GetDiscoveredDevices and
    // RefreshDiscovery both refuse to work without it.
    if (!CdcAppsStore::AddApp(appId, kCdcNetworkDiscoveryType, L"", m_services.Now()))
        FailWithError(method, Format(L"failed to start for appid %s", appId.c_str()));
    session.SetSuccess(true);
}

bool CTvCDCObjectImpl::StopDiscovery(const std::wstring& appId) {
    const wchar_t* method = CDC_METHOD(L"StopDiscovery");
    if (appId.size() > 64) FailWithError(method, L"appid too long");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"StopDiscovery", 0);
    // A false result goes back to the caller as the answer and is not treated as a failure, so the
    // session still ends in success.
    const bool removed = CdcAppsStore::RemoveApp(appId, kCdcNetworkDiscoveryType);
    session.SetSuccess(true);
    return removed;
}

bool CTvCDCObjectImpl::HasDiscoveryApps() { return CdcAppsStore::CountApps(kCdcNetworkDiscoveryType) > 0; }

// Fills json even when it returns false for a stale row, which lets GetDiscoveredDevices hand out
// the old list. Only a row that could not be read leaves no list to show.
bool CTvCDCObjectImpl::IsDeviceCacheValid(const std::wstring& networkId, const std::wstring& deviceId,
                                          std::wstring& json) {
    const wchar_t* method = CDC_METHOD(L"IsDeviceCacheValid");
    std::wstring ttl, updated;
    json.clear();
    if (!TvCDCDiscoveryStore::ReadDiscoveryCache(networkId, deviceId, json, ttl, updated)) {
        QELLOG_INFO(method, L"No entry in cache for network %s . so return CDC_ERR_EMPTY_CACHE.  ", networkId.c_str());
        return false;
    }
    // An answer stored while the clock was ahead counts as stored now, and is kept so: it goes
    // stale one ttl from now, not as long after as the clock was off.
    const std::int64_t now = m_services.Now();
    // With now at 1000 and a stamp of 1500, the row is written back with 1000. It then goes stale
    // at 1031 for a ttl of 30, where the old stamp would have kept it until 1531.
    const std::int64_t stored = TvClock::PastMoment(WStringToInt64(updated), now);
    if (stored != WStringToInt64(updated))
        TvCDCDiscoveryStore::WriteDiscoveryCache(networkId, deviceId, json, ttl, std::to_wstring(stored));
    // Strict as in IsTTLExpired: an age equal to the ttl is still valid. A row with an empty ttl
    // skips the age test and stays valid.
    if (!ttl.empty() && WStringToInt64(ttl) < Ostrel::SaturatingSub(now, stored)) {
        QELLOG_INFO(method, L"data is stale for nwid %s", networkId.c_str());
        return false;
    }
    return true;
}

void CTvCDCObjectImpl::GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId,
                                            const std::wstring& deviceId, std::wstring& deviceList) {
    const wchar_t* method = CDC_METHOD(L"GetDiscoveredDevices");
    if (networkId.empty() || appId.empty()) FailWithError(method, L"nwid or appid is empty");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"GetDiscoveredDevices", 0);
    // The application must have called StartDiscovery first. Without that it gets an exception,
    // even if the cache holds a list for the network.
    if (CdcAppsStore::GetApps(kCdcNetworkDiscoveryType).count(appId) == 0) {
        session.AddEvent(L"error", L"Appid is not registered for startdiscovery", {});
        throw CTvCDCException(Format(L"appid %s is not registered for startdiscovery.", appId.c_str()));
    }
    std::wstring json;
    const bool valid = IsDeviceCacheValid(networkId, deviceId, json);
    deviceList = CdcJson::SetStatus(json, valid ? L"fresh" : L"stale");
    QELLOG_INFO(method, L"GetDiscoveredDevices response is: %d characters", static_cast<int>(deviceList.size()));
    if (!valid) {
        // One queued job per application and network is enough: it refreshes the one cache row.
        const PairKey key(appId, networkId);
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            queued = !m_pendingDeviceLists.insert(key).second;
        }
        if (queued) {
            QELLOG_INFO(method, L"refresh already queued for nwid %s", networkId.c_str());
        } else {
            QELLOG_INFO(method, L"triggering async call for nwid %s", networkId.c_str());
            // The ids are captured by value because the job outlives this call and the strings it
            // was given by reference.
            Queue(m_pool, [this, appId, deviceId, networkId] {
                {
                    std::lock_guard<std::mutex> lock(m_pendingMutex);
                    // Removed before the update starts, so a call made during the request can
                    // queue another job, which checks the cache again before it sends anything.
                    m_pendingDeviceLists.erase(PairKey(appId, networkId));
                }
                UpdateDeviceListFromServer(appId, deviceId, networkId);
            });
        }
    }
    session.SetSuccess(true);
}

void CTvCDCObjectImpl::UpdateDeviceListFromServer(const std::wstring& appId, const std::wstring& deviceId,
                                                  const std::wstring& networkId) {
    const wchar_t* method = CDC_METHOD(L"UpdateDeviceListFromServer");
    Telemetry::SessionWrap session;
    Open(session, appId, method, L"", 0, false);
    try {
        CdcStoreEntry entry;
        // The result is not needed: a missing row and a row without init params both end at the
        // check below, since the request takes its client and account ids from there.
        CdcStore::Load(entry, appId, kCdcDiscoveredDeviceService);
        if (entry.initParams.empty()) {
            QELLOG_ERROR(method, L"init_data empty for '%s' and service '%s'.possibly Initialize() not called.",
                         appId.c_str(), kCdcDiscoveredDeviceService);
            return;
        }
        std::wstring json;
        if (IsDeviceCacheValid(networkId, deviceId, json)) {
            QELLOG_INFO(method, L"data is already in cache.So dont send http again");
            // The list became valid while the job waited. The subscriber is still notified,
            // because the caller that queued this job was given a stale answer.
            NotifyDataRefresh(appId, kCdcDiscoveredDeviceService, CdcJson::SetStatus(json, L"fresh"));
            return;
        }
        stringutils::StringMap params;
        jsonutils::ParseToMap(entry.initParams, params);
        std::wstring clientId, accountId;
        for (const auto& [name, value] : params) {
            // Names match without regard to case, and the first non-empty value in map order wins,
            // so an empty "ClientId" does not hide a filled "clientid".
            if (clientId.empty() && stringutils::EqualsNoCase(name, L"clientid")) clientId = value;
            if (accountId.empty() && stringutils::EqualsNoCase(name, L"accountid")) accountId = value;
        }
        // Only the client id is required. A missing account id is sent as an empty string.
        if (clientId.empty()) {
            session.AddEvent(L"error", L"clientId is empty.So cannot get device list.", {});
            return;
        }
        // Each value is escaped because the body is put together as text: a quote in an id would
        // otherwise end its string early. Device and network each go in as an array of one
        // element.
        const std::wstring body = L"{\"AppId\": \"" + stringutils::JsonEscape(appId) + L"\",\"AccountId\": \"" +
                                  stringutils::JsonEscape(accountId) + L"\",\"ClientId\": \"" +
                                  stringutils::JsonEscape(clientId) + L"\",\"DeviceMacAddress\": [\"" +
                                  stringutils::JsonEscape(deviceId) + L"\"],\"NetworkIds\": [\"" +
                                  stringutils::JsonEscape(networkId) + L"\"]}";
        QELLOG_INFO(method, L"data to post: %d characters", static_cast<int>(body.size()));
        std::wstring response;
        InvokeCDCWebService(m_services, appId, kCdcDiscoveredDeviceService, body, response, this);
        response = CdcJson::SetStatus(response, L"fresh");
        const std::int64_t ttl = GetTTLFromPolicy(kCdcDiscoveredDeviceService);
        QELLOG_INFO(method, L"saving it in db and performing notify refresh");
        // The ttl and time are stored as decimal text in seconds, the form IsDeviceCacheValid
        // parses. Both were taken after the request, so its duration does not shorten the lifetime
        // of the list.
        TvCDCDiscoveryStore::WriteDiscoveryCache(networkId, deviceId, response, std::to_wstring(ttl),
                                                 std::to_wstring(m_services.Now()));
        NotifyDataRefresh(appId, kCdcDiscoveredDeviceService, response);
    } catch (const CTvCDCException& e) {
        QELLOG_ERROR(method, L"CDC Exception: %s", e.WhatWide().c_str());
    }
}

void CTvCDCObjectImpl::RefreshDiscovery(std::int32_t interval) {
    const wchar_t* method = CDC_METHOD(L"RefreshDiscovery");
    if (!HasDiscoveryApps()) {
        QELLOG_ERROR(method, L"discovery is not running right now");
        return;
    }
    // Any value below 1 asks for the policy's interval: 0 with a policy value of 600 stores "600".
    // If the policy cannot be loaded, the value stays below 1 and the next check ends the call.
    if (interval < 1) {
        QELLOG_INFO(method, L"invalid interval passed . So reading from policy");
        PolicyGeneralSettings settings;
        if (m_services.LoadPolicy(Constants::KRVAppId, kPolicyModeCacheWebFallbacks, this, settings))
            interval = settings.cdc_ttl_firstdevice_upload;
        else
            QELLOG_ERROR(method, L"unable to load policy for cdc");
    }
    if (interval < 1) {
        QELLOG_ERROR(method, L"unable to determine the interval now as it is invalid");
        return;
    }
    QELLOG_INFO(method, L"g_firstdeviceuploadttl is being set to %d and notifying scheduler", interval);
    // Stored before the scheduler is told, so a task run that follows finds the new interval.
    // Without a scheduler the property is still set.
    m_services.SetProperty(kFirstDeviceUploadTtlProperty, std::to_wstring(interval));
    if (ITvTaskScheduler* scheduler = ModuleConfigHolder::Instance().Get().m_pTaskScheduler)
        scheduler->ResetLEForTask(kCdcDeviceUploadTaskType);
}

// Returns true or throws, never false. RemoveDevice and ReplaceLocalDevice report failure the
// other way, by returning false, so callers must handle the two pairs differently.
bool CTvCDCObjectImpl::UpdateDevice(const CdcDeviceRecord& device) {
    if (!TvCDCDiscoveryStore::StoreDevice(device)) FailWithError(CDC_METHOD(L"UpdateDevice"), L"failed to store device");
    return true;
}

// These are two separate store calls, device first. If the network cannot be stored, the exception
// leaves the device already written.
bool CTvCDCObjectImpl::UpdateNetworkAndDevice(const CdcNetworkRecord& network, const CdcDeviceRecord& device) {
    UpdateDevice(device);
    if (!TvCDCDiscoveryStore::StoreNetwork(network))
        FailWithError(CDC_METHOD(L"UpdateNetworkAndDevice"), L"StoreNetwork failed");
    return true;
}

// The record does not pick out a single row: the store deletes all local device rows, and only
// when the record is itself local.
bool CTvCDCObjectImpl::RemoveDevice(const CdcDeviceRecord& device) {
    if (!TvCDCDiscoveryStore::RemoveDevice(device)) {
        QELLOG_ERROR(CDC_METHOD(L"RemoveDevice"), L"remove device failed");
        return false;
    }
    return true;
}

// A false result means the old record was kept, since the store replaces it in one transaction.
bool CTvCDCObjectImpl::ReplaceLocalDevice(const CdcDeviceRecord& device) {
    if (!TvCDCDiscoveryStore::ReplaceLocalDevice(device)) {
        QELLOG_ERROR(CDC_METHOD(L"ReplaceLocalDevice"), L"this machine's record was not replaced");
        return false;
    }
    return true;
}

bool CreateCdcSdk(ModuleConfig* config, ITvCdcSdk*& sdk, const CdcServices& services) {
    // The caller's previous object is released before the new one is made. The pointer is cleared
    // at once, so on failure the caller holds null and not a released object.
    if (sdk) sdk->Release();
    sdk = nullptr;
    auto* object = new CTvCDCObjectImpl(services);
    if (!object->Init(config)) {
        // A new object has no counted reference yet. Taking one and releasing it destroys the
        // object through the same path as any other last release.
        object->AddRef();
        object->Release();
        return false;
    }
    // This reference belongs to the caller, who gives it back through DestroyCdcSdk or by passing
    // the pointer to CreateCdcSdk again.
    object->AddRef();
    sdk = object;
    return true;
}

// Gives up the caller's reference only; the object lives on while others hold one. Clearing the
// pointer makes a second call return false instead of releasing twice.
bool DestroyCdcSdk(ITvCdcSdk*& sdk) {
    if (!sdk) return false;
    sdk->Release();
    sdk = nullptr;
    return true;
}

}  // namespace Torvan::TVQEL
