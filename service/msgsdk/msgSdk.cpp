/*
 * Handles the messaging API calls of applications: registrations go to the registration store,
 * events and status reports to their sender classes, and pending commands come back as JSON. Init
 * must run first, because it picks the message service and publishes it in the active
 * configuration. After a registration is stored or deleted, the service is refreshed so that it
 * can start or stop to suit the new set of applications. The destroy function undoes this in
 * order: unpublish, stop, release.
 */
#include "msgsdk/msgSdk.h"

#include "base/ITvTaskScheduler.h"
#include "base/JsonUtils.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/TvCommandMessageSender.h"
#include "messaging/TvQELAckMessagesTask.h"
#include "messaging/TvQELPendingCommandWrap.h"
#include "messaging/TvQELRegistrationRequest.h"
#include "messaging/TvQELRegistrationStore.h"
#include "messaging/TvRegistrationTimeOutTask.h"
#include "messaging/TvUpdateChannelInfo.h"
#include "messaging/TvUpdateMessageSender.h"
#include "msgsdk/MsgService.h"
#include "telemetrysession/SessionWrap.h"

namespace Torvan::TVQEL {

namespace {

constexpr int kRegTimeoutTaskType = 3;
constexpr int kAckMessagesTaskType = 12;
constexpr std::size_t kMaxAppIdLength = 64;

// Puts the code and text in the caller's error and logs the same text; the caller still has to
// return false itself.
void Fail(const wchar_t* method, TvSdkError& error, std::int64_t code, const std::wstring& message) {
    error.code = code;
    error.message = message;
    QELLOG_ERROR(method, L"%s", message.c_str());
}

// Reads the pointer under the record lock. It is null while no scheduler is published, so callers
// test it before adding a task.
ITvTaskScheduler* Scheduler() {
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    std::lock_guard<std::mutex> lock(config.m_recordLock);
    return config.m_pTaskScheduler;
}

// The client shim passes the registration's JSON where a bare id is expected.
std::wstring AppIdOf(const std::wstring& text) {
    std::wstring trimmed = text;
    stringutils::Trim(trimmed);
    // Text that does not start with a brace after trimming, or does not parse as an object, comes
    // back exactly as passed, outer spaces included.
    if (trimmed.empty() || trimmed.front() != L'{') return text;
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, trimmed) || !doc.IsObject()) return text;
    std::wstring appId;
    // The key is compared in lower case, so "AppId" and "APPID" both match, and the last string
    // match wins. For example, {"AppId":" abc "} gives "abc" after the trim below, while an object
    // without such a string gives an empty id, which Unregister rejects.
    for (auto member = doc.MemberBegin(); member != doc.MemberEnd(); ++member)
        if (ToLower(std::wstring(member->name.GetString(), member->name.GetStringLength())) == L"appid" &&
            member->value.IsString())
            appId.assign(member->value.GetString(), member->value.GetStringLength());
    stringutils::Trim(appId);
    return appId;
}

// Telemetry for one API call. Result records the outcome and hands it back, so a return statement
// can do both at once.
class CallSession {
public:
    CallSession(const std::wstring& appId, const wchar_t* method, std::size_t length) {
        m_session.SetOrigin(appId, L"messaging", L"msgapi", method);
        m_session.SetFunctionName(method, static_cast<std::int32_t>(length));
    }
    Telemetry::SessionWrap& Session() { return m_session; }
    bool Result(bool result) {
        m_session.SetSuccess(result);
        return result;
    }

private:
    Telemetry::SessionWrap m_session;
};

}  // namespace

msgSdk::msgSdk() : TvComponent(L"msgapi", L"messaging", 0) {}

msgSdk::~msgSdk() {
    QELLOG_INFO(L"Torvan::TVQEL::msgSdk::~msgSdk", L"destroying msg sdk");
    m_service.Reset();
}

// Fails only for an unknown messaging type, and then before any service is published or the object
// counts as initialised. A missing scheduler is no failure; the tasks are simply not added.
bool msgSdk::Init(ModuleConfig& config) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::msgSdk::Init";
    ModuleConfigHolder::Instance().Set(&config, false);
    // A repeated Init keeps the service it already has and only publishes it again.
    if (!m_service) {
        switch (config.m_messagingType) {
        case 0: m_service = new msgService(); break;
        case 1:
        case 2: m_service = new dummyMsgService(); break;
        default: QELLOG_ERROR(kMethod, L"unknown messaging type passed"); return false;
        }
    }
    {
        ModuleConfig& active = ModuleConfigHolder::Instance().Get();
        std::lock_guard<std::mutex> lock(active.m_recordLock);
        // The configuration gets a plain pointer while m_service keeps the reference, so
        // DestroyMsgSdk must clear this entry before it releases the service.
        active.m_pMessageService = m_service.Get();
    }
    m_initialised = true;
    ITvTaskScheduler* scheduler = Scheduler();
    const std::int64_t timed = CTvQELRegistrationStore::GetTimedRegistrationCount();
    if (!scheduler) return true;
    scheduler->AddTask(kAckMessagesTaskType, new CTvQELAckMessagesTask());
    // The store may already hold registrations with a timeout, and these need the task without a
    // new Register call.
    if (timed > 0) {
        QELLOG_INFO(kMethod, L"adding timeout task as there are pending apps");
        scheduler->AddTask(kRegTimeoutTaskType, new CTvRegistrationTimeOutTask());
    }
    return true;
}

bool msgSdk::Register(const std::wstring& registrationJson, TvSdkError& error) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::msgSdk::Register";
    if (registrationJson.empty()) {
        Fail(kMethod, error, 1, L"szRegistrationInfo: empty");
        return false;
    }
    CTvQELRegistrationRequest request;
    if (!request.Load(registrationJson)) {
        Fail(kMethod, error, 2, L"CTvQELRegistrationRequest::Load() Failed");
        return false;
    }
    // The session needs the application id, so an empty or unloadable registration fails before
    // one is opened.
    CallSession call(request.appid, kMethod, registrationJson.size());
    call.Session().AddEvent(L"error", stringutils::Format(L"msgSdk::Register called with %s", registrationJson.c_str()),
                            {});
    // Storing comes before Refresh, because the service's start check counts the stored
    // applications; the other way round, a first registration would not start the worker.
    if (!CTvQELRegistrationStore::Store(request)) {
        Fail(kMethod, error, 7, L"CTvQELRegistrationStore::Store() Failed.");
        return call.Result(false);
    }
    QELLOG_INFO(kMethod, L"Calling NotifyMessaging().");
    if (m_service) m_service->Refresh();
    // A timeout of zero means that this registration needs no timeout task.
    if (request.timeout != 0) {
        QELLOG_INFO(kMethod, L"Calling NotifyScheduler()");
        if (ITvTaskScheduler* scheduler = Scheduler())
            scheduler->AddTask(kRegTimeoutTaskType, new CTvRegistrationTimeOutTask());
    }
    // Only this exact channel name leads to a channel update. If that fails, the channel error's
    // own text reaches the caller under code 26.
    if (request.channels == L"APN") {
        CTvErrorInfo channelError;
        CTvUpdateChannelInfo channelInfo;
        if (!channelInfo.UpdateChannelInfo(request.channels, request.channeldata, channelError)) {
            Fail(kMethod, error, 26, channelError.ToClientString());
            return call.Result(false);
        }
    }
    QELLOG_INFO(kMethod, L"registering app '%s' for messaging.", request.appid.c_str());
    return call.Result(true);
}

bool msgSdk::Unregister(const std::wstring& appIdText, TvSdkError& error) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::msgSdk::Unregister";
    const std::wstring appId = AppIdOf(appIdText);
    // An id of 64 characters passes and one of 65 is refused. A bare id is measured with its
    // spaces, since only an id taken from JSON is trimmed.
    if (appId.empty() || appId.size() > kMaxAppIdLength) {
        Fail(kMethod, error, 1, L"Appid is invalid");
        return false;
    }
    CallSession call(appId, kMethod, 0);
    call.Session().AddEvent(L"error", stringutils::Format(L"msgSdk::Unregister called for App : %s", appId.c_str()),
                            {});
    if (CTvQELRegistrationStore::DeleteApp(appId)) {
        QELLOG_INFO(kMethod, L"unregistering app '%s' from messaging.", appId.c_str());
        // Refreshed only after the deletion, so that removing the last application leaves an empty
        // list and stops the worker.
        if (m_service) m_service->Refresh();
        return call.Result(true);
    }
    Fail(kMethod, error, 7, L"Failed during unregister");
    return call.Result(false);
}

// The session runs under the core application id because the message is not parsed here; checking
// it, even for empty text, is left to the sender.
bool msgSdk::SendEvent(const std::wstring& messageJson, TvSdkError& error) {
    CallSession call(Constants::CoreAppId, L"Torvan::TVQEL::msgSdk::SendEvent", messageJson.size());
    CTvCommandMessageSender sender;
    return call.Result(sender.Send(messageJson, error));
}

bool msgSdk::UpdateEvent(const std::wstring& statusJson, int internalFlag, TvSdkError& error) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::msgSdk::UpdateEvent";
    if (statusJson.empty()) {
        Fail(kMethod, error, 1, L"szEvent: empty");
        return false;
    }
    CallSession call(Constants::CoreAppId, kMethod, statusJson.size());
    CTvUpdateMessageSender sender;
    return call.Result(sender.Send(statusJson, internalFlag != 0, error));
}

// Only messaging type 2 pulls its commands; other types get false. Records are appended, so
// entries already in the vector stay, and true with nothing added means that no command is
// pending.
bool msgSdk::GetPendingCommands(std::vector<std::wstring>& commands) {
    if (ModuleConfigHolder::Instance().Get().m_messagingType != 2) return false;
    std::vector<CommandMessageRecord> records;
    if (!CTvQELPendingCommandWrap::GetPendingCommands(records)) return false;
    for (CommandMessageRecord& record : records) commands.push_back(record.ToJsonText());
    return true;
}

bool CreateMsgSdk(ModuleConfig& config, TSafePtr<ITvMsgSdk>& out) {
    // Emptied first, so a failed creation leaves the caller with no object.
    out.Reset();
    msgSdk* sdk = new msgSdk();
    if (!sdk->Init(config)) {
        // No smart pointer holds the object yet, so it is deleted directly.
        delete sdk;
        return false;
    }
    out = sdk;  // the one reference
    return true;
}

bool DestroyMsgSdk(TSafePtr<ITvMsgSdk>& sdk) {
    if (!sdk) return false;
    // An object of another class, or one whose Init did not succeed, has no service to take down
    // here and just loses the caller's reference.
    if (auto* object = dynamic_cast<msgSdk*>(sdk.Get()); object && object->m_initialised) {
        {
            // Nobody may reach the router or the service once they are going.
            ModuleConfig& config = ModuleConfigHolder::Instance().Get();
            std::lock_guard<std::mutex> lock(config.m_recordLock);
            config.m_pEventRouter = nullptr;
            // Cleared only if it is this object's own service, so one published by another object
            // stays in place.
            if (config.m_pMessageService == object->m_service.Get()) config.m_pMessageService = nullptr;
        }
        // The record lock has been released by now, so a stop that takes time does not hold up
        // readers of the configuration.
        if (object->m_service) object->m_service->Stop();
        object->m_service.Reset();
        object->m_initialised = false;
    }
    sdk.Reset();
    return true;
}

}  // namespace Torvan::TVQEL
