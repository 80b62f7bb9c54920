/*
 * Carries out the requests that client applications make: application info and client ids,
 * enrollment data, endpoints, security tokens, policy, events and registrations. A request takes
 * the request lock, checks that Init has succeeded, parses and validates its JSON or arguments,
 * then hands the work to a discovery, enrollment, policy, dispatcher or analytics object and turns
 * a failure into an error code. Init starts the dispatcher, telemetry and analytics and publishes
 * them in the shared ModuleConfig record; Deinit takes them out again. Both hold the request lock
 * exclusively, so neither overlaps a request that is running under it.
 */
#include "coresdk/coreSdk.h"

#include "base/ITvAnalyticsModel.h"
#include "base/ITvContextDataProvider.h"
#include "base/ITvPropertyStore.h"
#include "base/ITvQELStore.h"
#include "base/ITvTelemetrySdk.h"
#include "base/JsonUtils.h"
#include "base/LogText.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "callback/CallbackMessages.h"
#include "discovery/TvSDRoutingParam.h"
#include "discovery/TvServiceDiscovery.h"
#include "discovery/TvServiceDiscoveryStore.h"
#include "enrollment/BasicEnroll_client.h"
#include "etwlogging/TvQELLogger.h"
#include "jsonlookup/TvJsonLookup.h"
#include "policydata/TvPPMeteringInfo.h"
#include "policydata/TvPPMeteringRequest.h"
#include "scheduler/TvCoreTasks.h"
#include "security/DeviceEnrollmentStore.h"
#include "security/TvSecurityContext.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"
#include "telemetrysession/SessionWrap.h"
#include "util/NetworkText.h"

#include <ctime>
#include <map>
#include <mutex>

namespace Torvan::TVQEL {

namespace {
// Joins two wide string literals at compile time, so the argument must itself be a literal. The
// results name the method in log lines and telemetry, and kConfigureEndpoint also serves as part
// of the key under which m_timeKeeper remembers executions.
#define CORE_METHOD(name) L"Torvan::TVQEL::coreSdk::" name
constexpr wchar_t kInit[] = CORE_METHOD(L"Init");
constexpr wchar_t kValidate[] = CORE_METHOD(L"ValidateConfig");
constexpr wchar_t kFillIds[] = CORE_METHOD(L"FillHardwareAndSoftwareID");
constexpr wchar_t kUpdateStore[] = CORE_METHOD(L"UpdateQELStoreIfEmpty");
constexpr wchar_t kDestroy[] = CORE_METHOD(L"~coreSdk");
constexpr wchar_t kGetAppInfo[] = CORE_METHOD(L"GetAppInfo");
constexpr wchar_t kReportClientEvent[] = CORE_METHOD(L"ReportClientEvent");
constexpr wchar_t kReportRawEvent[] = CORE_METHOD(L"ReportRawEvent");
constexpr wchar_t kGetPolicy[] = CORE_METHOD(L"GetPolicy");
constexpr wchar_t kGetPolicyItem[] = CORE_METHOD(L"GetPolicyItem");
constexpr wchar_t kGetCustomPolicy[] = CORE_METHOD(L"GetCustomPolicy");
constexpr wchar_t kSetParams[] = CORE_METHOD(L"SetParamsForApp");
constexpr wchar_t kSetEnrollmentData[] = CORE_METHOD(L"SetEnrollmentData");
constexpr wchar_t kGetEnrollmentData[] = CORE_METHOD(L"GetEnrollmentData");
constexpr wchar_t kRegister[] = CORE_METHOD(L"Register");
constexpr wchar_t kUnregister[] = CORE_METHOD(L"Unregister");
constexpr wchar_t kGetClientId[] = CORE_METHOD(L"GetClientId");
constexpr wchar_t kGetSecurityTokens[] = CORE_METHOD(L"GetSecurityTokens");
constexpr wchar_t kGetTokens[] = CORE_METHOD(L"GetTokens");
constexpr wchar_t kCreateSmartLookup[] = CORE_METHOD(L"CreateSmartLookup");
constexpr wchar_t kConfigureEndpoint[] = CORE_METHOD(L"ConfigureEndpoint");
constexpr wchar_t kGetEndPoints[] = CORE_METHOD(L"GetEndPoints");
#undef CORE_METHOD

// The minimum gap handed to m_timeKeeper between two equal ConfigureEndpoint calls.
constexpr std::int64_t kConfigureEndpointInterval = 5;
constexpr std::size_t kMaxAppIdLength = 64;

// Accepts 1 to 64 characters: an id of 64 passes, while an empty one or one of 65 is refused.
bool IsValidAppId(const std::wstring& appId) { return !appId.empty() && appId.size() <= kMaxAppIdLength; }

// Counts wide characters, not bytes. The cast narrows to 32 bits, so the result is right only for
// texts of up to 2147483647 characters.
std::int32_t SizeOf(const std::wstring& text) { return static_cast<std::int32_t>(text.size()); }

// Stores the code and message for the caller and logs the same message. It returns false in every
// case so that a request can end with "return Fail(...)". The message goes to the logger as an
// argument of "%s" because it can contain client text, and a percent sign in it must not be read
// as a format.
bool Fail(TvSdkError& error, std::int64_t code, const std::wstring& message, const wchar_t* method) {
    error.Set(code, message);
    QELLOG_ERROR(method, L"%s", message.c_str());
    return false;
}

// Code 10 is the answer of the requests that carry a TvSdkError whenever they are called before
// Init has succeeded or after Deinit.
bool NotInitialised(TvSdkError& error, const wchar_t* method) {
    return Fail(error, 10, L"Core SDK is not initialized", method);
}

// The size is the length of the request's main text, or 0 where the caller passes none. Requests
// call this once the application id is known, so a request refused earlier ends its session
// without an origin.
void SetOrigin(Telemetry::SessionWrap& session, const std::wstring& appId, const wchar_t* method,
               std::int32_t size) {
    session.SetOrigin(appId, L"core", L"coreapi", method);
    session.SetFunctionName(method, size);
}

// The client's request texts: member names are matched without regard to case, only string
// members are read, and each is trimmed.
bool LoadLowercased(const std::vector<std::wstring>& keys, std::wstring text, jsonutils::Document& doc) {
    // The text is taken by value because the key names are lowercased inside it, and the caller
    // still needs its own copy unchanged. The keys must be listed in lower case, since the readers
    // look members up by exactly those names.
    if (!jsonutils::LowercaseKeysInText(keys, text))
        return false;
    // Valid JSON that is not an object, such as an array or a bare string, is refused too, because
    // the readers go on to look up members.
    return jsonutils::Parse(doc, text) && doc.IsObject();
}

// The part of a GetAppInfo request that is checked before service discovery parses the same text
// again into its own SDRequest.
struct AppInfoRequest {
    std::wstring op;
    std::wstring application_id;
    std::wstring pp_version;
    stringutils::PairList routing_params;
    std::wstring device_id_callback;

    bool FromJson(const std::wstring& text) {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!LoadLowercased({L"op", L"application_id", L"pp_version", L"routing_params", L"device_id_callback"}, text,
                            doc))
            return false;
        auto& allocator = doc.GetAllocator();
        JsonReadString(doc, allocator, L"op", op);
        JsonReadString(doc, allocator, L"application_id", application_id);
        JsonReadString(doc, allocator, L"pp_version", pp_version);
        JsonReadString(doc, allocator, L"device_id_callback", device_id_callback);
        // A routing_params member that is missing or not an object counts as no parameters and is
        // not an error.
        auto member = doc.FindMember(L"routing_params");
        if (member != doc.MemberEnd() && member->value.IsObject())
            jsonutils::GetStringMembers(member->value, routing_params);
        // Only the application id and the operation are required. Whether the operation is a known
        // one is left to GetAppInfo, which answers that with its own code.
        if (!IsValidAppId(application_id) || op.empty())
            return false;
        // One pair with an empty name or value refuses the whole request:
        // {"country":"us","lang":""} fails, although the first pair is good.
        for (const auto& [name, value] : routing_params)
            if (name.empty() || value.empty())
                return false;
        return true;
    }
};

// Input of GetTokens. The numeric settings stay text, because the security context takes them in
// that form.
struct TokenRequest {
    std::wstring method, body, appkey, sharedkey;
    std::wstring secure_hash_count = L"1000";
    std::wstring secure_padding_length = L"6";
    std::wstring security_version, security_type;

    bool FromJson(const std::wstring& text) {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!LoadLowercased({L"method", L"body", L"appkey", L"sharedkey", L"secure_hash_count",
                             L"secure_padding_length", L"security_version", L"security_type"},
                            text, doc))
            return false;
        auto& allocator = doc.GetAllocator();
        JsonReadString(doc, allocator, L"method", method);
        JsonReadString(doc, allocator, L"body", body);
        JsonReadString(doc, allocator, L"appkey", appkey);
        JsonReadString(doc, allocator, L"sharedkey", sharedkey);
        JsonReadString(doc, allocator, L"secure_hash_count", secure_hash_count);
        JsonReadString(doc, allocator, L"secure_padding_length", secure_padding_length);
        JsonReadString(doc, allocator, L"security_version", security_version);
        JsonReadString(doc, allocator, L"security_type", security_type);
        // A request can name the member and still give it an empty value, which overwrites the
        // initial default, so the default is put back here. Both {} and {"secure_hash_count":""}
        // end with 1000, while "500" is kept.
        if (secure_hash_count.empty())
            secure_hash_count = L"1000";
        if (secure_padding_length.empty())
            secure_padding_length = L"6";
        // No member is required at this point. Missing keys or a missing body do not fail the
        // parse; GetTokens judges the request by whether any tokens come out.
        return true;
    }
};

// Input of GetCustomPolicy, which checks for empty members itself.
struct CustomPolicyRequest {
    std::wstring appid, category;

    bool FromJson(const std::wstring& text) {
        jsonutils::Document doc = jsonutils::NewDocument();
        if (!LoadLowercased({L"appid", L"category"}, text, doc))
            return false;
        auto& allocator = doc.GetAllocator();
        JsonReadString(doc, allocator, L"appid", appid);
        JsonReadString(doc, allocator, L"category", category);
        // Only the upper limit is tested here. An id of 65 characters therefore ends as a parse
        // failure, code 2, while an empty id passes and is refused by GetCustomPolicy with code 1.
        return appid.size() <= kMaxAppIdLength;
    }
};

// An offline client id is still a valid answer: the event marks the session, and the request goes
// on to succeed.
void AddOfflineWarning(Telemetry::SessionWrap& session, const DeviceInfo& info) {
    if (info.GetEnrollStatus() == kEnrollOffline)
        session.AddEvent(L"warning", L"returning offline clientid", {{L"error_id", L"OE.LOG.300"}});
}

// Records in the session whether offline enrollment was enabled when no client id could be had.
// The caller still has to set the error, which it takes from the client's last error.
void AddClientIdFailure(Telemetry::SessionWrap& session, const BasicEnrollment::WebClient& client) {
    session.AddEvent(L"error",
                     stringutils::Format(L"clientid generation failed and OfflineEnrollment enabled:%d",
                                         client.IsOfflineEnabled() ? 1 : 0),
                     {{L"error_id", L"OE.ERR.200"}});
}

// The file the property store keeps the ids in: the file of its table in the data folder, the one
// every store opens. The configuration's database path names the single file of earlier versions,
// which a current installation never has.
std::wstring PropertyDatabaseFile(const ModuleConfig& config) {
    // Without a folder the answer is an empty path; joining anyway would give one that starts at
    // the root of the current drive.
    if (config.m_dataFolder.empty())
        return {};
    return config.m_dataFolder + L"\\" + GetDatabaseForTable(L"tb_cdcproperties");
}

// Requests hand this form of an inner component's last error to the client as their message.
std::wstring ClientFormOf(const CTvErrorInfo& error) { return error.ToClientString(); }

// Orders the parameters by name, so two requests that list the same pairs in a different order
// give equal maps: b=2, a=1 and a=1, b=2 count as the same call when m_timeKeeper compares them.
std::map<std::wstring, std::wstring> ToMap(const stringutils::PairList& pairs) {
    return std::map<std::wstring, std::wstring>(pairs.begin(), pairs.end());
}

}  // namespace

// Nothing is started here; that is left to Init, which can report failure. The scheduler and the
// time keeper are built from the parameter and not from m_services, so they do not depend on the
// order in which the members are declared.
coreSdk::coreSdk(const CoreSdkServices& services)
    : TvComponent(L"coreapi", L"core", 0),
      m_services(services),
      m_scheduler(TvSchedulerServices{services.policyAccess, services.discoveryAccess, services.clock, nullptr}),
      m_timeKeeper(services.clock) {}

// Deinit returns at once if Init never succeeded, so StopStarted is called as well to cover an
// object whose Init stopped halfway. After a full Deinit the second call finds the analytics and
// telemetry pointers already empty.
coreSdk::~coreSdk() {
    QELLOG_INFO(kDestroy, L"destroying core");
    Deinit();
    StopStarted();
}

// Checks the three members that Init cannot go on without: the factory, the event routing
// procedure and the context data provider. The stores and the policy and discovery pointers may be
// null, because Init fills them or the code tests them before use.
bool coreSdk::ValidateConfig(const ModuleConfig* config) {
    if (!config)
        return false;
    if (!config->m_pFactory) {
        QELLOG_ERROR(kValidate, L"OS m_pFactory is null.");
        return false;
    }
    if (!config->m_routingProcedure) {
        QELLOG_ERROR(kValidate, L"event router proc is null.");
        return false;
    }
    if (!config->m_pContextDataProvider) {
        QELLOG_ERROR(kValidate, L"context data provider is null.");
        return false;
    }
    return true;
}

// A store named in the record takes precedence over the one in the services. The result can be
// null, so callers test it.
ITvPropertyStore* coreSdk::PropertyStore() const {
    if (m_config && m_config->m_pPropertyStore)
        return m_config->m_pPropertyStore;
    return m_services.propertyStore;
}

// A failed Init must not leave threads running in an object that its factory deletes at once.
void coreSdk::StopStarted() {
    // Stops things in the reverse of the order in which Init starts them. Telemetry was created
    // with a pointer to the dispatcher, so the dispatcher has to go last. The pointers are tested
    // because both components are optional, and cleared so that a repeated call does not stop them
    // twice.
    if (m_analytics)
        m_analytics->Deinit();
    m_analytics.reset();
    if (m_telemetry)
        m_telemetry->Stop();
    m_telemetry.Reset();
    m_dispatcher.Deinit();
}

// Starts the components, publishes them in the record, then registers the listener and the tasks.
// Every failure return comes before the publishing step, so a failed Init leaves no pointer to
// this object in the record. The record is kept by address and must outlive the initialised
// object.
bool coreSdk::Init(ModuleConfig& config) {
    if (!ValidateConfig(&config))
        return false;
    // Held to the end, so a request that arrives during start waits and then sees either a
    // complete object or an uninitialised one. Nothing called below may take the request lock on
    // this thread, since a shared_mutex cannot be taken again by its owner.
    std::unique_lock<std::shared_mutex> requestLock(m_requestLock);
    if (m_initialised) {
        // Tasks are registered once per initialisation: the scheduler would refuse them anyway.
        QELLOG_INFO(kInit, L"already initialized");
        // A repeated call succeeds without using the record it was given: the object stays bound
        // to the one from the first Init.
        return true;
    }
    m_config = &config;
    // The dispatcher comes first because telemetry is created with a pointer to it.
    if (!m_dispatcher.Init(config.m_routingProcedure)) {
        QELLOG_ERROR(kInit, L"event dispatcher init failed");
        StopStarted();
        return false;
    }
    if (m_services.createTelemetry)
        m_telemetry = m_services.createTelemetry(&m_dispatcher);
    // A missing factory, or one that returns nothing, means running without telemetry. Only a
    // telemetry object that exists and does not start makes Init fail. Analytics below follows the
    // same rule.
    if (m_telemetry && !m_telemetry->Start()) {
        QELLOG_ERROR(kInit, L"telemetry sdk start failed");
        StopStarted();
        return false;
    }
    if (m_services.createAnalytics)
        m_analytics = m_services.createAnalytics();
    if (m_analytics && !m_analytics->Init()) {
        QELLOG_ERROR(kInit, L"analytics model init failed");
        StopStarted();
        return false;
    }

    {
        // Only the ids and the published pointers are written under the record's lock: the
        // enrollment, policy and discovery clients that the steps below run take it themselves.
        std::lock_guard<std::mutex> configLock(config.m_recordLock);
        // The layers below reach discovery, policy and the property store through the record.
        if (!config.m_pServiceUrlLookup)
            config.m_pServiceUrlLookup = m_services.urlLookup;
        // Pointers already set in the record are kept, so its supplier can choose other
        // implementations; only the null ones are filled from the services.
        if (!config.m_pPolicyAccess)
            config.m_pPolicyAccess = m_services.policyAccess;
        if (!config.m_pPropertyStore)
            config.m_pPropertyStore = m_services.propertyStore;
        // Comes after the property store has been filled in. The result is not tested: Init goes
        // on with missing ids.
        FillHardwareAndSoftwareID(&config);
        config.m_pEventDispatcher = &m_dispatcher;
        config.m_pTaskScheduler = &m_scheduler;
        config.m_pTelemetrySdk = m_telemetry.Get();
        config.m_pAnalyticsModel = m_analytics ? m_analytics->Model() : nullptr;
    }
    // Must follow the block above, so that code which reaches the record through the holder finds
    // the pointers and ids already in place.
    ModuleConfigHolder::Instance().Set(&config, false);
    m_initialised = true;

    if (ITvPropertyStore* properties = PropertyStore()) {
        // Writes a value only when none is stored or the stored one is empty. For dbsetup_time
        // this keeps the time of the first start: if 1000 is stored, a start at 2000 leaves 1000
        // in place.
        const auto setIfAbsent = [properties](const std::wstring& name, const std::wstring& value) {
            std::wstring stored;
            if (!properties->Get(name, stored) || stored.empty())
                properties->Set(name, value);
        };
        // Storing the software id here is what lets FillHardwareAndSoftwareID prefer it at the
        // next start.
        setIfAbsent(L"sw_id", config.m_softwareId);
        setIfAbsent(L"dbsetup_time", std::to_wstring(static_cast<long long>(std::time(nullptr))));
    }

    QELEvent::InternalListener listener;
    listener.ppAppid = Constants::CoreAppId;
    listener.eventid = L"policyrefresh";
    listener.category = L"internal";
    listener.eventAppid = Constants::CoreAppId;
    listener.registrationdata = L"coreSdk";
    // The callback holds a plain pointer to this object, so the listener must be unregistered
    // before the object goes. Deinit does that with the token filled in below.
    listener.callback = [this](QELEvent::Packet packet, QELEvent::Context context) {
        return OnPolicyRefresh(std::move(packet), std::move(context));
    };
    m_dispatcher.InternalRegister(listener, m_subscriptionToken);

    RegisterScheduledTasks();
    // Runs after the record's lock has been released, because the enrollment client used there
    // takes that lock itself.
    UpdateQELStoreIfEmpty(config);
    return true;
}

// Sets both ids in the record by opposite rules. For the software id the stored value wins, so it
// stays the same once saved; for the hardware id a good value from the provider wins and refreshes
// the store. Init calls this with the record's lock held, so it must not take that lock. It
// returns true only if both ids end up non-empty.
bool coreSdk::FillHardwareAndSoftwareID(ModuleConfig* config) {
    if (!config) {
        QELLOG_ERROR(kFillIds, L"p is empty");
        return false;
    }
    if (!config->m_pContextDataProvider) {
        QELLOG_ERROR(kFillIds, L"Context Provider is empty");
        return false;
    }
    std::map<std::wstring, std::wstring> items;
    if (!config->m_pContextDataProvider->Get({L"hw_id", L"sw_id"}, items)) {
        QELLOG_ERROR(kFillIds, L"context data get hardware softwareid failed in ft cache");
        return false;
    }
    // Repeats the choice made by PropertyStore, but for the record passed in, which need not be
    // the one in m_config.
    ITvPropertyStore* properties = config->m_pPropertyStore ? config->m_pPropertyStore : m_services.propertyStore;
    // Reads from the store are made only if its file is already there. The write of the hardware
    // id below does not depend on this test.
    const bool haveDatabase = FileSystem::FileExists(PropertyDatabaseFile(*config));

    config->m_softwareId.clear();
    if (haveDatabase && properties)
        properties->Get(L"sw_id", config->m_softwareId);
    // With A stored and B from the provider the id is A; B is used only when nothing is stored. If
    // the provider gave no sw_id either, the lookup yields an empty string and the method returns
    // false.
    if (config->m_softwareId.empty())
        config->m_softwareId = items[L"sw_id"];

    config->m_hardwareId.clear();
    const auto hardware = items.find(L"hw_id");
    if (hardware != items.end()) {
        // A value that starts with "hw_" is treated as the mark of a failed hardware query, so it
        // is never written to the store. With 123 stored and hw_9 from the provider, the id
        // becomes 123.
        if (hardware->second.rfind(L"hw_", 0) == 0) {
            QELLOG_ERROR(kFillIds, L"wmi failure.so read from cache");
            if (haveDatabase && properties)
                properties->Get(L"hw_id", config->m_hardwareId);
        } else if (!hardware->second.empty()) {
            QELLOG_INFO(kFillIds, L"wmi success.so writing it back to cache");
            if (properties)
                properties->Set(L"hw_id", hardware->second);
        }
        // Reached with an empty id in two cases: the provider's value was good, or it was marked
        // as failed and nothing was stored. Both take the provider's value, so with no stored id
        // even hw_9 is used rather than leaving the id empty.
        if (config->m_hardwareId.empty())
            config->m_hardwareId = hardware->second;
    }
    QELLOG_INFO(kFillIds, L"HardwareId:%s softwareid:%s", config->m_hardwareId.c_str(),
                config->m_softwareId.c_str());
    return !config->m_hardwareId.empty() && !config->m_softwareId.empty();
}

// Called once for each successful Init; Deinit removes the tasks again, so a later Init can add
// them anew.
void coreSdk::RegisterScheduledTasks() {
    AddCoreScheduledTasks(m_scheduler, TvCoreTaskContext{m_services.policyAccess, m_services.enrollmentAccess,
                                                         m_services.analyticsFactory, m_services.clock});
}

// Copies the device id into the QEL store under "clid" when none is there. An id already stored is
// never replaced. Failing to find one is only logged, and Init succeeds all the same.
void coreSdk::UpdateQELStoreIfEmpty(ModuleConfig& config) {
    if (!config.m_pStore)
        return;
    std::wstring clientId;
    config.m_pStore->Get(L"clid", clientId);
    if (!clientId.empty())
        return;
    QELLOG_INFO(kUpdateStore, L"clientid empty in qel store.So get it from cache");
    BasicEnrollment::WebClient client(Constants::CoreAppId, true, false);
    client.SetParent(*this);
    DeviceInfo info;
    if (client.GetEnrollInfo(info) && !info.deviceid.empty()) {
        QELLOG_INFO(kUpdateStore, L"updating clientid  in qel store from cache %s", MaskedId(info.deviceid).c_str());
        config.m_pStore->Set(L"clid", info.deviceid);
    } else {
        QELLOG_INFO(kUpdateStore, L"clientid is empty in qel store");
    }
}

// Runs for the core application's "policyrefresh" event, whose event data is the id of the
// application refreshed. That application's policy has just been renewed, so its mark for a forced
// server read is dropped and ReadPolicy can go back to an ordinary read.
bool coreSdk::OnPolicyRefresh(QELEvent::Packet packet, QELEvent::Context) {
    m_refreshPending.Erase(packet.eventdata);
    if (m_analytics)
        m_analytics->OnPolicyRefresh(packet.eventdata);
    // Task periods come from policy: the scheduler selects again under the new one rather than
    // sleeping out a wait it computed under the old.
    m_scheduler.Wakeup();
    return true;
}

// Undoes Init. Waiting for the exclusive lock lets the requests in progress finish, and those that
// follow find m_initialised false. A second call, such as the one from the destructor after
// DestroyCoreSdk, returns at once.
void coreSdk::Deinit() {
    std::unique_lock<std::shared_mutex> requestLock(m_requestLock);
    if (!m_initialised)
        return;
    // The listener goes first, because its callback uses both the analytics component and the
    // scheduler, which are stopped next.
    m_dispatcher.InternalUnregister(m_subscriptionToken);
    m_subscriptionToken.clear();
    // The scheduler is stopped before its tasks are removed and before analytics and telemetry are
    // taken down.
    m_scheduler.Stop();
    m_scheduler.RemoveAllTasks();
    StopStarted();
    if (m_config) {
        // The record outlives this object: nothing may point into it afterwards.
        std::lock_guard<std::mutex> configLock(m_config->m_recordLock);
        // The pointer is cleared only if it is still this object's own, so a dispatcher that
        // something else has put in the record stays. The scheduler pointer is treated the same
        // way.
        if (m_config->m_pEventDispatcher == &m_dispatcher)
            m_config->m_pEventDispatcher = nullptr;
        if (m_config->m_pTaskScheduler == &m_scheduler)
            m_config->m_pTaskScheduler = nullptr;
        m_config->m_pTelemetrySdk = nullptr;
        m_config->m_pAnalyticsModel = nullptr;
    }
    m_initialised = false;
}

// ---- application info, client identity and enrollment data ----

bool coreSdk::GetAppInfo(const std::wstring& requestJson, std::wstring& answerJson, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    // Declared after the lock, so it is destroyed before the lock is released: the session ends
    // while Deinit is still kept waiting. The other requests keep this order for the same reason.
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetAppInfo);
    QELLOG_INFO(kGetAppInfo, L"GetAppInfo request: %s", CappedText(requestJson).c_str());
    AppInfoRequest request;
    if (!request.FromJson(requestJson))
        return Fail(error, 2, L"Failed to load app info passed to GetAppInfo()", kGetAppInfo);
    SetOrigin(session, request.application_id, kGetAppInfo, SizeOf(requestJson));
    // GetAppInfo accepts only the operation that parses to 0. Operations 1, 2 and 3 belong to
    // ConfigureEndpoint.
    if (ParseSDOperation(request.op) != 0)
        return Fail(error, 5, stringutils::Format(L"Invalid operation %s passed to GetAppInfo()", request.op.c_str()),
                    kGetAppInfo);
    // Stored before the calls that may fail, so the callback stays registered even when this
    // request ends in an error.
    if (!request.device_id_callback.empty())
        DeviceCallbackStore::Store(request.application_id, request.device_id_callback);

    SDRequest discoveryRequest;
    // Both flags are set before FromJson and tell discovery how to treat this request.
    // ConfigureEndpoint turns the comparison of routing parameters off.
    discoveryRequest.compareRoutingParams = true;
    discoveryRequest.sendEtag = true;
    if (!discoveryRequest.FromJson(requestJson))
        return Fail(error, 2, L"Failed to load app info passed to GetAppInfo()", kGetAppInfo);

    CTvServiceDiscovery discovery(Constants::CoreAppId, false, true);
    discovery.SetParent(*this);
    SDInfo answer;
    if (!discovery.GetSerializedSDInfo(discoveryRequest, answer)) {
        CTvErrorInfo last;
        discovery.GetLastError(last);
        session.AddEvent(L"error", L"SD Failure", {{L"error_id", L"OE.ERR.100"}});
        return Fail(error, 4, ClientFormOf(last), kGetAppInfo);
    }

    BasicEnrollment::WebClient client(request.application_id, false, true);
    client.SetParent(*this);
    DeviceInfo info;
    // A call that succeeds but yields no id is treated as a failure, so a client never gets a
    // successful answer with an empty device id.
    if (!client.GetEnrollInfo(info) || info.deviceid.empty()) {
        CTvErrorInfo last;
        client.GetLastError(last);
        AddClientIdFailure(session, client);
        return Fail(error, 8, ClientFormOf(last), kGetAppInfo);
    }
    AddOfflineWarning(session, info);
    // Notes the application as a partner with status "1". The results are not looked at: this
    // bookkeeping does not decide the outcome of the request.
    if (m_services.contextEnrollment) {
        m_services.contextEnrollment->UpdatePartner(request.application_id);
        m_services.contextEnrollment->UpdateAppStatus(request.application_id, L"1");
    }
    // Has to come before the serialisation below, or the answer would go out without the device
    // id.
    answer.FirstAppEntry().deviceid = info.deviceid;
    answerJson = answer.ToClientJson(m_services.partnerValues);
    // The answer carries the device's identity: its size and the masked id tell enough.
    QELLOG_INFO(kGetAppInfo, L"GetAppInfo response is: %d characters for device %s",
                static_cast<int>(answerJson.size()), MaskedId(answer.FirstAppEntry().deviceid).c_str());
    session.SetSuccess(true);
    return true;
}

// Gets the id in the same way as GetAppInfo, but without service discovery and without updating
// the partner.
bool coreSdk::GetClientId(const std::wstring& appId, std::wstring& clientId, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetClientId);
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid App Id", kGetClientId);
    SetOrigin(session, appId, kGetClientId, 0);
    QELLOG_INFO(kGetClientId, L"GetClientID called for appid = %s", CappedText(appId).c_str());
    // Cleared before the lookup, so a failed enrollment leaves an empty string and not the
    // caller's earlier value.
    clientId.clear();
    BasicEnrollment::WebClient client(appId, false, true);
    client.SetParent(*this);
    DeviceInfo info;
    if (!client.GetEnrollInfo(info) || info.deviceid.empty()) {
        CTvErrorInfo last;
        client.GetLastError(last);
        AddClientIdFailure(session, client);
        return Fail(error, 8, ClientFormOf(last), kGetClientId);
    }
    AddOfflineWarning(session, info);
    clientId = info.deviceid;
    if (m_services.contextEnrollment)
        m_services.contextEnrollment->UpdateAppStatus(appId, L"1");
    QELLOG_INFO(kGetClientId, L"GetClientID response is: %s", MaskedId(clientId).c_str());
    session.SetSuccess(true);
    return true;
}

// The JSON is parsed and stored by the enrollment component. Code 18 covers both its refusal and
// the absence of that component.
bool coreSdk::SetEnrollmentData(const std::wstring& appId, const std::wstring& dataJson, TvSdkError& error,
                                bool forceReplace) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kSetEnrollmentData);
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid Application Id", kSetEnrollmentData);
    SetOrigin(session, appId, kSetEnrollmentData, SizeOf(dataJson));
    QELLOG_INFO(kSetEnrollmentData, L"SetEnrollmentData called for appid= %s and enrollmentdata= %s",
                CappedText(appId).c_str(), CappedText(dataJson).c_str());
    if (!m_services.contextEnrollment ||
        !m_services.contextEnrollment->UpdateEnrollmentParams(appId, dataJson, forceReplace))
        return Fail(error, 18, L"SetEnrollmentData failed in json load)", kSetEnrollmentData);
    session.SetSuccess(true);
    return true;
}

// Code 19 covers a failed read as well as a missing enrollment component.
bool coreSdk::GetEnrollmentData(const std::wstring& appId, std::wstring& dataJson, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetEnrollmentData);
    SetOrigin(session, appId, kGetEnrollmentData, 0);
    QELLOG_INFO(kGetEnrollmentData, L"GetEnrollmentData called for appid= %s", appId.c_str());
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid Application Id", kGetEnrollmentData);
    const bool read =
        m_services.contextEnrollment && m_services.contextEnrollment->GetEnrollmentData(appId, dataJson);
    QELLOG_INFO(kGetEnrollmentData, L"GetEnrollmentData response is: %s", dataJson.c_str());
    if (!read)
        return Fail(error, 19, L"GetEnrollmentData from db failed )", kGetEnrollmentData);
    session.SetSuccess(true);
    return true;
}

// Enrolls the device under the core application's id, then records the network it is on. The
// exclusive lock keeps requests out meanwhile. There is no error object, so the caller learns only
// whether both steps worked.
bool coreSdk::EnrollSelf(ActiveNetwork network) {
    std::unique_lock<std::shared_mutex> lock(m_requestLock);
    if (!m_initialised)
        return false;
    TvComponent parent(L"network", L"daemon", 0);
    BasicEnrollment::WebClient client(Constants::CoreAppId, false, false);
    client.SetParent(parent);
    std::wstring deviceId;
    // Done before the record's lock is taken: the enrollment client takes that lock itself, and a
    // std::mutex locked twice by one thread would hang. If no id is had, the record's network
    // fields stay unchanged.
    if (!client.GetDeviceId(deviceId) || deviceId.empty())
        return false;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> configLock(config.m_recordLock);
        config.m_networkId = network.GetNetworkId();
        config.m_connectionType = NetworkTypeToString(network.m_connectionType);
    }
    // Runs after the inner block has released the record's lock, so the update is not made while
    // holding it.
    return m_services.contextEnrollment && m_services.contextEnrollment->UpdateNetwork(network);
}

// ---- endpoint configuration ----

bool coreSdk::ConfigureEndpoint(const std::wstring& requestJson, std::wstring&, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kConfigureEndpoint);
    QELLOG_INFO(kConfigureEndpoint, L"ConfigureEndpoint request: %s", CappedText(requestJson).c_str());
    SDRequest request;
    request.compareRoutingParams = false;
    request.sendEtag = true;
    if (!request.FromJson(requestJson))
        return Fail(error, 2, L"Failed to load input json", kConfigureEndpoint);
    SetOrigin(session, request.application_id, kConfigureEndpoint, SizeOf(requestJson));
    // The trimmed text of the operation is used in messages and in the time keeper's key, so
    // spaces around it do not make a different call.
    std::wstring word = request.op;
    stringutils::Trim(word);
    const int op = ParseSDOperation(request.op);
    if (op != 1 && op != 2 && op != 3)
        return Fail(error, 5, stringutils::Format(L"Invalid operation %s passed to ConfigureEndpoint", word.c_str()),
                    kConfigureEndpoint);
    if (!CTvSDRoutingParam::IsValidForOperation(op, request.routing_params))
        return Fail(error, 6, L"Routing params validation failed", kConfigureEndpoint);
    const auto parameters = ToMap(request.routing_params);
    // The key is made of application, method, operation and parameters, so a call that differs in
    // one of them has an interval of its own. A repeat that comes too soon is answered with true
    // and does no work: the client need not treat it as an error.
    if (!m_timeKeeper.ShouldAllowExecution(request.application_id, kConfigureEndpoint, word, parameters,
                                           kConfigureEndpointInterval)) {
        QELLOG_INFO(kConfigureEndpoint, L"ConfigureEndpoint API called before minimum refresh time, request %s",
                    CappedText(requestJson).c_str());
        return true;
    }
    if (op == 3) {
        // Changes the stored entry through the discovery store, without creating a discovery
        // client.
        if (!CTvServiceDiscoveryStore::ExpireTtl(request))
            return Fail(error, 7,
                        stringutils::Format(L"Failed to expire service discovery for AppId %s",
                                            request.application_id.c_str()),
                        kConfigureEndpoint);
    } else {
        CTvServiceDiscovery discovery(Constants::CoreAppId, false, true);
        discovery.SetParent(*this);
        if (!discovery.ConfigureServer(request)) {
            CTvErrorInfo last;
            discovery.GetLastError(last);
            session.AddEvent(L"error", L"SD Failure", {{L"error_id", L"OE.ERR.100"}});
            return Fail(error, 4, ClientFormOf(last), kConfigureEndpoint);
        }
    }
    // Recorded only after success and with the same key as in the test above. A failed call is not
    // recorded here, so it does not hold back a retry.
    m_timeKeeper.RecordExecution(request.application_id, kConfigureEndpoint, word, parameters);
    QELLOG_INFO(kConfigureEndpoint, L"ConfigureEndpoint succeeded for appId : %s", request.application_id.c_str());
    session.SetSuccess(true);
    return true;
}

// Answers with the URLs of one named service. Unlike most requests it takes the lock exclusively,
// so it waits for running requests and holds up new ones until discovery returns. Errors are
// logged and reported only as false.
bool coreSdk::GetEndPoints(const std::wstring& appId, const std::wstring& serviceName,
                           std::vector<std::wstring>& urls) {
    std::unique_lock<std::shared_mutex> lock(m_requestLock);
    if (!m_initialised)
        return false;
    if (!IsValidAppId(appId)) {
        QELLOG_ERROR(kGetEndPoints, L"Invalid appid");
        return false;
    }
    if (serviceName.empty()) {
        QELLOG_ERROR(kGetEndPoints, L"Invalid servicename");
        return false;
    }
    CTvServiceDiscovery discovery(appId, true, true);
    discovery.SetParent(*this);
    return discovery.GetServersForService(serviceName, urls);
}

// ---- security tokens ----

bool coreSdk::GetSecurityTokens(const std::wstring& method, const std::wstring& body, const std::wstring& appKey,
                                const std::wstring& sharedKey, const std::wstring& vendorId,
                                stringutils::PairList& tokens, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetSecurityTokens);
    SetOrigin(session, Constants::CoreAppId, kGetSecurityTokens, SizeOf(body));
    CTvSecurityContext context(false);
    // Initialize comes first, so that the values set after it are the ones Compute uses.
    context.Initialize().SetAppKey(appKey).SetSharedKey(sharedKey).SetVendorId(vendorId);
    // Collected in a local list, so the caller's tokens are replaced only on success. If Compute
    // fails the list stays empty, and one test covers both that case and a computation that gave
    // nothing.
    stringutils::PairList computed;
    if (context.Compute(method, body))
        computed = context.GetTokens();
    if (computed.empty())
        return Fail(error, 25, L"Tokens returned are empty", kGetSecurityTokens);
    tokens = std::move(computed);
    session.SetSuccess(true);
    return true;
}

// Does the same work as GetSecurityTokens from a single JSON text, which can also choose the hash
// count, padding length, security type and version.
bool coreSdk::GetTokens(const std::wstring& requestJson, stringutils::PairList& tokens, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetTokens);
    TokenRequest request;
    if (!request.FromJson(requestJson))
        return Fail(error, 2, L"Failed to load input json passed", kGetTokens);
    SetOrigin(session, Constants::CoreAppId, kGetTokens, SizeOf(requestJson));
    CTvSecurityContext context(false);
    context.Initialize()
        .SetAppKey(request.appkey)
        .SetSharedKey(request.sharedkey)
        .SetHashIterations(request.secure_hash_count)
        .SetPaddingLength(request.secure_padding_length)
        .SetSecurityType(request.security_type)
        .SetSecurityVersion(request.security_version);
    stringutils::PairList computed;
    if (context.Compute(request.method, request.body))
        computed = context.GetTokens();
    // Also catches requests that parsed well but lacked what the computation needs, since
    // TokenRequest requires no member.
    if (computed.empty())
        return Fail(error, 25, L"Tokens returned are empty", kGetTokens);
    tokens = std::move(computed);
    session.SetSuccess(true);
    return true;
}

// ---- policy requests ----

bool coreSdk::ReadPolicy(const std::wstring& appId, std::wstring& policy, TvSdkError& error, const wchar_t* method) {
    bool force = false;
    if (m_refreshPending.Contains(appId)) {
        QELLOG_INFO(method, L"Have to hit server for appid = %s", appId.c_str());
        // A mark is good for one read: after SetParamsForApp sets it, the first read passes force
        // as true and the next passes false, unless the mark has been set again.
        m_refreshPending.Erase(appId);
        force = true;
    }
    CTvErrorInfo last;
    if (!m_services.policy || !m_services.policy->GetRawPolicy(appId, policy, force, this, last))
        return Fail(error, 13, ClientFormOf(last), method);
    return true;
}

bool coreSdk::GetPolicy(const std::wstring& appId, std::wstring& policyJson, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetPolicy);
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid Application Id", kGetPolicy);
    SetOrigin(session, appId, kGetPolicy, 0);
    QELLOG_INFO(kGetPolicy, L"GetPolicy called for appid = %s", appId.c_str());
    // On failure ReadPolicy has already set the error and logged it, so only the session's result
    // remains to be recorded.
    const bool read = ReadPolicy(appId, policyJson, error, kGetPolicy);
    QELLOG_INFO(kGetPolicy, L"GetPolicy response is: %s", policyJson.c_str());
    session.SetSuccess(read);
    return read;
}

// Reads the application's whole policy, then looks the key up in it. It therefore uses up a
// pending refresh mark just as GetPolicy does.
bool coreSdk::GetPolicyItem(const std::wstring& appId, const std::wstring& key, std::wstring& value,
                            TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    if (!m_initialised)
        return NotInitialised(error, kGetPolicyItem);
    Telemetry::SessionWrap session;
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid Application Id", kGetPolicyItem);
    QELLOG_INFO(kGetPolicyItem, L"GetPolicyItem is called for appid = %s and key = %s", CappedText(appId).c_str(),
                CappedText(key).c_str());
    SetOrigin(session, appId, kGetPolicyItem, SizeOf(key));
    std::wstring policy;
    if (!ReadPolicy(appId, policy, error, kGetPolicyItem))
        return false;
    TSafePtr<TvJsonLookup> lookup(new TvJsonLookup());
    // Code 14 means that the policy was read but is empty or not JSON, whereas code 13 from
    // ReadPolicy means that it could not be read.
    if (!lookup->SetData(policy))
        return Fail(error, 14, L"SetData failed as input is empty or invalid json", kGetPolicyItem);
    if (!lookup->GetValueAsString(key, value)) {
        // A missing key gets an event of its own naming the key, so telemetry can tell it from a
        // failed policy read.
        session.AddEvent(L"named", L"Key missing in policy", {{L"Missing Key:", key}});
        return Fail(error, 15,
                    stringutils::Format(
                        L"Failed to get value for key %s from policy for appid %s. Key may not be present",
                        key.c_str(), appId.c_str()),
                    kGetPolicyItem);
    }
    QELLOG_INFO(kGetPolicyItem, L"The value for key %s is: %s", key.c_str(), value.c_str());
    session.SetSuccess(true);
    return true;
}

// Appends two strings to the result, the policy and then its additional info. Callers rely on that
// order and should pass an empty vector, since existing elements are kept.
bool coreSdk::GetCustomPolicy(const std::wstring& requestJson, std::vector<std::wstring>& result,
                              TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kGetCustomPolicy);
    CustomPolicyRequest request;
    if (!request.FromJson(requestJson))
        return Fail(error, 2, L"Invalid Input Json", kGetCustomPolicy);
    SetOrigin(session, request.appid, kGetCustomPolicy, 0);
    QELLOG_INFO(kGetCustomPolicy, L"GetCustomPolicy called for appid = %s, category = %s",
                CappedText(request.appid).c_str(), CappedText(request.category).c_str());
    if (!IsValidAppId(request.appid) || request.category.empty())
        return Fail(error, 1, L"Invalid input params", kGetCustomPolicy);
    std::wstring policy, additionalInfo;
    CTvErrorInfo last;
    const bool read = m_services.policy &&
                      m_services.policy->GetRawCustomPolicy(request.appid, request.category, policy, additionalInfo,
                                                            this, last);
    // Both strings are added before the outcome is tested, so a failed read also leaves two
    // entries, possibly empty. A request refused earlier adds none.
    result.push_back(policy);
    result.push_back(additionalInfo);
    if (!read)
        return Fail(error, 13, ClientFormOf(last), kGetCustomPolicy);
    QELLOG_INFO(kGetCustomPolicy, L"GetPolicy response is: %s, additionInfo is: %s", policy.c_str(),
                additionalInfo.c_str());
    session.SetSuccess(true);
    return true;
}

// Sends the parameters to one of three handlers by service name, compared without regard to case.
// In the two policy branches unreadable JSON gives code 2 and a failure to store gives code 35; a
// name that matches none gives code 22.
bool coreSdk::SetParamsForApp(const std::wstring& appId, const std::wstring& serviceName,
                              const std::wstring& paramsJson, TvSdkError& error, bool forceReplace) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kSetParams);
    if (!IsValidAppId(appId))
        return Fail(error, 1, L"Invalid App Id", kSetParams);
    SetOrigin(session, appId, kSetParams, SizeOf(paramsJson));
    QELLOG_INFO(kSetParams, L"Performing SetParamsForApp with appId %s and service %s", CappedText(appId).c_str(),
                CappedText(serviceName).c_str());
    if (stringutils::EqualsNoCase(serviceName, L"QEL_Policy")) {
        bool mustReadServer = false;
        CTvErrorInfo last;
        // With no policy component the result is NotStored, so the client gets code 35, with an
        // empty description unless CTvErrorInfo starts with one.
        const TvParamsResult result =
            m_services.policy ? m_services.policy->SetPolicyParams(appId, paramsJson, forceReplace, mustReadServer, this,
                                                                   last)
                              : TvParamsResult::NotStored;
        if (result == TvParamsResult::Unreadable)
            return Fail(error, 2, L"Failed to parse input json", kSetParams);
        if (result == TvParamsResult::NotStored)
            return Fail(error, 35, last.description, kSetParams);
        session.AddEvent(L"log",
                         stringutils::Format(L"SetParamsForApp  success for policy params update.appid %s",
                                             appId.c_str()),
                         {{L"json", paramsJson}});
        session.SetSuccess(true);
        if (mustReadServer) {
            QELLOG_INFO(kSetParams, L"Adding appid %s to always hit", appId.c_str());
            // Set only after the parameters were stored. The next ReadPolicy for this application
            // then goes to the server, so the client does not get a policy fetched under the old
            // parameters.
            m_refreshPending.Set(appId, appId);
        }
        return true;
    }
    if (stringutils::EqualsNoCase(serviceName, L"QEL_Metering")) {
        CTvPPMeteringRequest request;
        // The parsed request is used only as a check: what gets stored below is the original text.
        if (!request.Load(paramsJson))
            return Fail(error, 2, L"Failed to parse input json", kSetParams);
        if (!CTvPPMeteringInfo::SetPPMeteringInfo(appId, paramsJson))
            return Fail(error, 20, L"Appid passed is core appid or DB store failed", kSetParams);
        session.SetSuccess(true);
        return true;
    }
    if (stringutils::EqualsNoCase(serviceName, L"QEL_Custom_Policy")) {
        const TvParamsResult result =
            m_services.policy ? m_services.policy->SetCustomPolicyParams(appId, paramsJson, forceReplace, this)
                              : TvParamsResult::NotStored;
        if (result == TvParamsResult::Unreadable)
            return Fail(error, 2, L"Failed to parse input json", kSetParams);
        if (result == TvParamsResult::NotStored)
            return Fail(error, 35, L"Failed while setting params for custom policy", kSetParams);
        session.AddEvent(L"log",
                         stringutils::Format(L"SetParamsForApp  success for custompolicy params update.appid %s",
                                             appId.c_str()),
                         {{L"json", paramsJson}});
        session.SetSuccess(true);
        return true;
    }
    return Fail(error, 22,
                stringutils::Format(
                    L"Invalid  service name %s. Valid ones are - qel_policy,qel_metering,qel_custom_policy",
                    serviceName.c_str()),
                kSetParams);
}

// Creates a lookup over the given data for the caller to hold. "json" is the one supported type,
// in upper or lower case.
bool coreSdk::CreateSmartLookup(const std::wstring& data, const std::wstring& type,
                                TSafePtr<ITvSmartLookup>& lookup) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return false;
    SetOrigin(session, Constants::CoreAppId, kCreateSmartLookup, SizeOf(data));
    QELLOG_INFO(kCreateSmartLookup, L"CreateSmartLookUp is called for data = %s, type = %s", CappedText(data).c_str(),
                CappedText(type).c_str());
    if (!stringutils::EqualsNoCase(type, L"json")) {
        QELLOG_ERROR(kCreateSmartLookup, L"type:%s is not a supported type", CappedText(type).c_str());
        return false;
    }
    // The caller's pointer is replaced before the data is loaded. If the data cannot be parsed,
    // the method returns false and the pointer holds a lookup without usable data; with an
    // unsupported type it is left untouched.
    lookup = new TvJsonLookup();
    const bool loaded = lookup->SetData(data);
    session.SetSuccess(loaded);
    return loaded;
}

// ---- events and registrations ----

bool coreSdk::Report(EventRecord& record, Telemetry::SessionWrap& session, TvSdkError& error,
                     const wchar_t* method) {
    ITvAnalyticsModel* model = m_analytics ? m_analytics->Model() : nullptr;
    const bool reported = model && model->Report(record);
    session.SetSuccess(reported);
    if (!reported)
        return Fail(error, 9, L"Semantics Filter Error or DB Store error", method);
    return true;
}

bool coreSdk::ReportClientEvent(const std::wstring& eventJson, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kReportClientEvent);
    QELLOG_INFO(kReportClientEvent, L"ReportEvent called, eventdata= %s", CappedText(eventJson).c_str());
    EventRecord record(EventRecord::kFormatJson);
    // The parse comes before SetOrigin because the application id is a member of the event itself.
    if (!record.FromJson(eventJson))
        return Fail(error, 2, L"Failed to load event data passed in report client event", kReportClientEvent);
    SetOrigin(session, record.GetApplicationId(), kReportClientEvent, SizeOf(eventJson));
    return Report(record, session, error, kReportClientEvent);
}

// Takes the event's description as JSON and its payload as separate text, where ReportClientEvent
// has both in one. The session's size is the sum of the two lengths.
bool coreSdk::ReportRawEvent(const std::wstring& headerJson, const std::wstring& rawData, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kReportRawEvent);
    QELLOG_INFO(kReportRawEvent, L"ReportRawEvent called, eventdata= %s rawdata=%s", CappedText(headerJson).c_str(),
                CappedText(rawData).c_str());
    EventRecord record(EventRecord::kFormatRaw);
    if (!record.FromJsonAndRaw(headerJson, rawData))
        return Fail(error, 2, L"Failed to load event data passed in report client event", kReportRawEvent);
    SetOrigin(session, record.GetApplicationId(), kReportRawEvent, SizeOf(rawData) + SizeOf(headerJson));
    return Report(record, session, error, kReportRawEvent);
}

// Stores who listens for what in the dispatcher. The whole JSON goes along as registration data
// and contextData as pass-through data.
bool coreSdk::Register(const std::wstring& appId, const std::wstring& registrationJson,
                       const std::wstring& contextData, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kRegister);
    QELLOG_INFO(kRegister, L"Performing registration for appid = %s and registering for %s", CappedText(appId).c_str(),
                CappedText(registrationJson).c_str());
    if (!IsValidAppId(appId) || registrationJson.empty())
        return Fail(error, 1, L"Invalid appid or reginfo", kRegister);
    SetOrigin(session, appId, kRegister, SizeOf(registrationJson));
    RegistrationInfo info;
    if (!info.Parse(registrationJson))
        return Fail(error, 2, L"Failed to load reginfo json", kRegister);
    // The library path is required here but not in Unregister, which finds a registration by its
    // ids alone.
    if (info.libpath.empty())
        return Fail(error, 3, L"Dll path is empty", kRegister);
    QELEvent::Registration registration;
    registration.ppAppid = appId;
    registration.eventid = info.eventid;
    registration.category = info.eventcategory;
    // An application that names no other one listens to its own events: appId A without an
    // eventappid gives A, with eventappid B it gives B.
    registration.eventAppid = info.eventappid.empty() ? appId : info.eventappid;
    registration.registrationdata = registrationJson;
    registration.passthrudata = contextData;
    const bool registered = m_dispatcher.Register(registration);
    session.SetSuccess(registered);
    if (!registered)
        return Fail(error, 23, m_dispatcher.GetLastError(), kRegister);
    return true;
}

// Removes the registration with the same application, event id, category and event application.
// The JSON must repeat those that were given to Register; other members are not compared here.
bool coreSdk::Unregister(const std::wstring& appId, const std::wstring& unregistrationJson, TvSdkError& error) {
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    Telemetry::SessionWrap session;
    if (!m_initialised)
        return NotInitialised(error, kUnregister);
    QELLOG_INFO(kUnregister, L"Performing unregistration for appid= %s and unregistering for %s",
                CappedText(appId).c_str(), CappedText(unregistrationJson).c_str());
    if (!IsValidAppId(appId) || unregistrationJson.empty())
        return Fail(error, 1, L"Invalid App Id or Empty Unreginfo", kUnregister);
    SetOrigin(session, appId, kUnregister, 0);
    RegistrationInfo info;
    if (!info.Parse(unregistrationJson))
        return Fail(error, 2, L"Failed to load Unreginfo json", kUnregister);
    QELEvent::Registration identity;
    identity.ppAppid = appId;
    identity.eventid = info.eventid;
    identity.category = info.eventcategory;
    // Must use the same default as Register. A registration made without an eventappid was stored
    // under appId, and an empty value here would not match it.
    identity.eventAppid = info.eventappid.empty() ? appId : info.eventappid;
    const bool removed = m_dispatcher.Unregister(identity);
    session.SetSuccess(removed);
    if (!removed)
        return Fail(error, 24, L"Unregister from db/memory cache failed )", kUnregister);
    return true;
}

void coreSdk::OnUploadComplete(std::wstring tokenId, TvUploadResult result) {
    // The analytics model is started and stopped under the request lock, so the call takes it
    // too and does nothing while the object is not initialised.
    std::shared_lock<std::shared_mutex> lock(m_requestLock);
    // Analytics is optional, so it is tested separately: an initialised object can run without it.
    if (!m_initialised || !m_analytics)
        return;
    m_analytics->OnUploadComplete(tokenId, result);
}

// ---- factory pair ----

bool CreateCoreSdk(ModuleConfig& config, TSafePtr<ITvCoreSdk>& sdk, const CoreSdkServices& services) {
    sdk.Reset();
    auto* object = new coreSdk(services);
    if (!object->Init(config)) {
        // No smart pointer has taken the object yet, so it is deleted directly. Its destructor
        // stops whatever the failed Init had started.
        delete object;
        return false;
    }
    sdk = object;
    return true;
}

// Returns false if there is nothing to destroy. The pointer must come from CreateCoreSdk, because
// the cast assumes without a check that the object is a coreSdk.
bool DestroyCoreSdk(TSafePtr<ITvCoreSdk>& sdk) {
    if (!sdk)
        return false;
    // Called explicitly and not left to the destructor, so the shutdown happens now even if
    // something else still holds the object. Requests made through such a pointer then find it
    // uninitialised.
    static_cast<coreSdk*>(sdk.Get())->Deinit();
    sdk.Reset();
    return true;
}

}  // namespace Torvan::TVQEL
