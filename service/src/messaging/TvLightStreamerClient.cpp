/*
 * Runs one push session from start to end and turns its updates into commands. Execute starts the
 * protocol client, creates or rebinds the session, subscribes and then stays in the event loop,
 * which reports the stream's lines back through the callbacks on the same thread. OnLS_Update
 * merges an update into the lasting m_command, drops duplicates through the message cache and
 * hands the result to the router. The session id is shared with the stopping thread under
 * m_sessionMutex; it outlives Execute, so a later run rebinds unless StopSession has cleared it.
 */
#include "messaging/TvLightStreamerClient.h"

#include "base/ITvQELMessagingCallback.h"
#include "base/ITvTaskScheduler.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/LSConnectedFlag.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvQELPendingCommandTask.h"
#include "security/TvSecurityContext.h"
#include "telemetrysession/SessionWrap.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kQualified[] = L"Torvan::TVQEL::CTvLightStreamerClient::";
constexpr const wchar_t kOnUpdate[] = L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_Update";
// The six schema fields named in Subscribe follow one leading value, which makes seven;
// command_params_json is therefore fields[6]. A change to the schema has to change this count and
// that index with it.
constexpr std::size_t kExpectedFields = 7;

// Keeps empty fields visible, so a short update can be read back position by position: "1", "" and
// "5" give "1||5".
std::wstring JoinFields(const std::vector<std::wstring>& fields) {
    std::wstring joined;
    for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? L"|" : L"") + fields[i];
    return joined;
}

void TrackLS(const std::wstring& reference, const std::wstring& context, const std::wstring& message) {
    Messaging::Track(kOnUpdate, Messaging::kChannelLS, reference, context, message);
}

}  // namespace

CTvLightStreamerClient::CTvLightStreamerClient() : TvComponent(L"lsclient", L"messaging", 0) {}

// Returns a copy made under the lock, because StopSession may clear the id from another thread
// while a request is being prepared.
std::wstring CTvLightStreamerClient::SessionId() {
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    return m_sessionId;
}

// The operation is appended to the class prefix, so the event's origin names the calling method.
// With withServer the event also carries the URL set by the current Execute.
void CTvLightStreamerClient::AddEvent(const wchar_t* operation, const std::wstring& type, const std::wstring& name,
                                      bool withServer) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", std::wstring(kQualified) + operation);
    Telemetry::DataList data;
    if (withServer) data.emplace_back(L"server", m_serverUrl);
    session.AddEvent(type, name, data);
}

bool CTvLightStreamerClient::Execute(const std::wstring& serverUrl) {
    m_serverUrl = serverUrl;
    m_ls.Init(serverUrl, this);
    // Checked after Init, not before: Init withdraws an earlier stop, so a StopSession that came
    // just before it would be lost. The owner's flag still shows that stop, provided it was set
    // before StopSession was called. A stop arriving after Init is kept by m_ls itself.
    if (m_abort && m_abort->load()) {
        m_ls.Reset();
        return false;
    }
    if (!CreateOrBindSession()) {
        AddEvent(L"Execute", L"error", L"LS Create/Bind Session failed", true);
        m_ls.Reset();
        return false;
    }
    // The connected state is announced only once the subscription is accepted, since a session
    // without it delivers no commands.
    if (Subscribe()) {
        NotifyLSStatus(true);
        // Blocks until the stream ends or a stop is requested, and resets the protocol client on
        // its way out, so this path needs no Reset of its own. Afterwards only the flag is
        // cleared; no disconnect event is sent and the scheduler is not woken.
        m_ls.RunEventLoop();
        LSConnectedFlag = false;
        return false;
    }
    AddEvent(L"Execute", L"error", L"Subscribe failed", true);
    m_ls.Reset();
    return false;
}

// A remembered session id selects a rebind, which sends no tokens; without one a new session is
// created with fresh tokens and its id is kept for OnLS_Loop and Subscribe.
bool CTvLightStreamerClient::CreateOrBindSession() {
    const std::wstring sessionId = SessionId();
    LSRequestParams params;
    if (!sessionId.empty()) {
        params.SetSession(sessionId);
        return m_ls.BindSessionId(params);
    }
    // The form body encodes the value itself.
    params.SetUser(TokenJson(L"POST"));
    params.SetAdapterSet(L"torvan");
    std::wstring created;
    const bool ok = m_ls.CreateSessionId(params, created);
    // Locked only after the request has finished, so that StopSession does not have to wait for
    // the network to get at the id.
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_sessionId = created;
    return ok;
}

// Gives the same text through out and as the result. When no token object could be made both are
// empty, and nothing is encoded.
std::wstring CTvLightStreamerClient::GenerateTokens(std::wstring& out, const std::wstring& method) {
    out = TokenJson(method);
    if (!out.empty()) out = stringutils::UrlEncode(out);
    return out;
}

// Collects the security context's name and value pairs for this HTTP method into one record and
// writes that as a single JSON object. Missing tokens and failed JSON writing are logged
// separately, but the caller sees an empty string for both.
std::wstring CTvLightStreamerClient::TokenJson(const std::wstring& method) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvLightStreamerClient::GenerateTokens";
    CTvSecurityContext context(false);
    NameValueRecord record;
    for (const auto& pair : context.GenerateTokens(Constants::CoreAppId, method, L"")) record.pairs.push_back(pair);
    if (record.pairs.empty()) {
        QELLOG_ERROR(kMethod, L"empty tokens for %s", method.c_str());
        return {};
    }
    std::wstring json;
    if (record.ToJson(json)) return json;
    QELLOG_ERROR(kMethod, L"json generation failed");
    return {};
}

// Adds this device's command item to the session. The device id is part of the item name, so a
// failed lookup ends the attempt before anything is sent; the id "D1" gives the item "4:D1:1". In
// MERGE mode the server sends an item's changes, which is why OnLS_Update builds on the previous
// state.
bool CTvLightStreamerClient::Subscribe() {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", std::wstring(kQualified) + L"Subscribe");
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(true, this, deviceId)) {
        session.AddEvent(L"error", L"Failed in device id lookup", {{L"server", m_serverUrl}});
        return false;
    }
    LSRequestParams params;
    params.SetSession(SessionId());
    params.SetOp(L"add");
    params.SetTable(L"1");
    params.SetId(L"4:" + deviceId + L":1");
    params.SetMode(L"MERGE");
    params.SetSchema(L"key_type_id key_value command_unique_id command_type error_code command_params_json");
    return m_ls.Subscribe(params);
}

// Besides recording the state, this brings the next pending-command request forward, so the
// backend learns of the change without waiting for the usual interval. During a stop the flag and
// the event are still set, but the scheduler is left alone.
void CTvLightStreamerClient::NotifyLSStatus(bool connected) {
    LSConnectedFlag = connected;
    AddEvent(L"NotifyLSStatus", L"log", connected ? L"LS Connected" : L"LS Disconnected", true);
    if (m_ls.IsStopping()) return;
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::NotifyLSStatus",
                L"NotifyLSStatus - Inform backend immediately about the LS connection status. So, setting frequency to 0");
    // Set before Wakeup, so that the woken scheduler already finds the frequency of 0.
    CTvQELPendingCommandTask::Instance().SetOverrideFrequency(0);
    ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    ITvTaskScheduler* scheduler = nullptr;
    {
        // The lock covers only the reading of the pointer; Wakeup runs outside it and so cannot
        // hold up other users of the configuration. Without a scheduler the override stays set and
        // nobody is woken.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        scheduler = config.m_pTaskScheduler;
    }
    if (scheduler) scheduler->Wakeup();
}

// Stop comes first, to end the current wait and the event loop; clearing the id then makes the
// next Execute create a session instead of rebinding this one.
void CTvLightStreamerClient::StopSession() {
    m_ls.Stop();
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    m_sessionId.clear();
}

// Replaces the current command's parameters only when the text parses and yields at least one
// pair. On failure, which includes a valid object without pairs, the earlier parameters stay
// untouched.
bool CTvLightStreamerClient::JSONToParams(const std::wstring& text) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvLightStreamerClient::JSONToParams";
    if (text.empty()) {
        QELLOG_WARN(kMethod, L"JSONToParams empty data passed");
        return false;
    }
    QELLOG_INFO(kMethod, L"JSONToParams input : %s", Messaging::ForLog(text).c_str());
    NameValueRecord record;
    if (record.FromJson(text) && !record.pairs.empty()) {
        m_command.params = record.pairs;
        return true;
    }
    QELLOG_WARN(kMethod, L"unable to unload JSON: %s", Messaging::ForLog(text).c_str());
    return false;
}

bool CTvLightStreamerClient::OnLS_Update(int, const std::vector<std::wstring>& fields) {
    Telemetry::SessionWrap session;
    session.SetOrigin(Constants::CoreAppId, L"messaging", L"lsclient", kOnUpdate);
    Telemetry::DataList server{{L"server", m_serverUrl}};
    QELLOG_INFO(kOnUpdate, L"Received %d tokens, expected %d.", static_cast<int>(fields.size()),
                static_cast<int>(kExpectedFields));
    // Needed before the access to fields[6] below. Five fields are refused and tracked as
    // "Received 5 tokens, expected 7"; more than seven pass.
    if (fields.size() < kExpectedFields) {
        TrackLS(L"", JoinFields(fields),
                stringutils::Format(L"#Error:Received %d tokens, expected %d", static_cast<int>(fields.size()),
                                    static_cast<int>(kExpectedFields)));
        return false;
    }
    // m_command carries over from one update to the next, so the copy must be taken before the
    // merge for a refused update to be undone completely.
    const CommandMessageRecord before = m_command;
    m_command.MergeUpdateFields(fields);
    std::wstring problem;
    if (!m_command.HasAcceptableIds(problem)) {
        // The item keeps its last acceptable state for the updates that follow.
        QELLOG_ERROR(kOnUpdate, L"Refusing the update: %s", problem.c_str());
        m_command = before;
        return false;
    }
    // A copy of its own, declared before the guard below: the guard refers to it and is destroyed
    // first, so the id is still valid when it is removed from the cache.
    const std::wstring id = m_command.command_unique_id;
    // A duplicate counts as handled and returns before the guard exists. Otherwise the guard would
    // remove the id that the first delivery still needs in the cache.
    if (!CTvMessagesCache::Instance().AddMessageId(id, m_command.command_type)) {
        TrackLS(id, L"", L"#Error:Recieved duplicate message");
        return true;
    }
    // Dropped updates (invalid parameters, the snapshot marker, no router) must not block a later
    // legitimate resend. A handed-over command keeps its id in the cache until the router has
    // stored and acknowledged it: until then the tracker still offers it to every pull.
    struct Forget {
        const std::wstring& id;
        bool handedOver = false;
        ~Forget() {
            if (!handedOver) CTvMessagesCache::Instance().RemoveMessageId(id);
        }
    } forget{id};

    const std::wstring& paramsField = fields[6];
    if (!paramsField.empty()) {
        QELLOG_INFO(kOnUpdate, L"CTvLightStreamerClient::OnLS_Update:Elem6 %s", Messaging::ForLog(paramsField).c_str());
        // Either marker stands for a value without content, so parameters left from an earlier
        // command are cleared. A field that is merely empty takes the last branch and leaves the
        // parameters as they are after the merge.
        if (paramsField == L"#" || paramsField == L"$") {
            QELLOG_INFO(kOnUpdate, L"This is empty message string.so clear");
            m_command.params.clear();
        } else if (!JSONToParams(paramsField)) {
            // The snapshot marker is not expected to carry usable parameters, so its failure is
            // neither tracked nor sent as an event. The update still ends here with false.
            if (id != L"_Init_") {
                TrackLS(id, paramsField, L"#Error:Json is invalid");
                session.AddEvent(L"error",
                                 stringutils::Format(L"elem[6] Json : '%s' is invalid, command_unique_id : '%s'",
                                                     Messaging::ForLog(paramsField).c_str(), id.c_str()),
                                 {});
            }
            QELLOG_ERROR(kOnUpdate, L"Parsing message as json failed,So cant proceed");
            return false;
        }
    } else {
        QELLOG_INFO(kOnUpdate, L"CTvLightStreamerClient::OnLS_Update: elems[6] is empty");
    }
    // The marker never reaches the router. Its id leaves the cache on return, so the marker of the
    // next session is not mistaken for a duplicate.
    if (id == L"_Init_") {
        session.AddEvent(L"log", L"_Init_ data received from LS.", server);
        return true;
    }
    const std::wstring json = m_command.ToJsonText();
    session.AddEvent(L"named", stringutils::Format(L"Message received : %s ,via LightStreamer", Messaging::CommandForLog(json).c_str()), {});
    TrackLS(id, json, L"#PushmsgRecieved:Message received");
    ITvQELMessagingCallback* router = nullptr;
    {
        ModuleConfig& config = ModuleConfigHolder::Instance().Get();
        // Only the pointer is read under the lock. Holding it across OnMessage would block the
        // configuration's other users for as long as the router works.
        std::lock_guard<std::mutex> lock(config.m_recordLock);
        router = config.m_pEventRouter;
    }
    if (!router) {
        TrackLS(id, L"", L"#Error:QEL Message handler not provided");
        return true;
    }
    // Set before the call, so the id stays in the cache even if OnMessage leaves by an exception.
    forget.handedOver = true;
    router->OnMessage(m_command);
    return true;
}

// The server has ended this answer but not the session. The finished request is reset before the
// same session id is bound to a new one; the subscription belongs to the session, so it is not
// sent again.
bool CTvLightStreamerClient::OnLS_Loop(int holdingTime) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_Loop", L"LS Loop: holding_time=%d", holdingTime);
    m_ls.Reset();
    LSRequestParams params;
    params.SetSession(SessionId());
    if (m_ls.BindSessionId(params)) return true;
    AddEvent(L"OnLS_Loop", L"error", L"BindSessionId Failed.", true);
    // Nothing else would end the loop: the messaging thread reconnects instead.
    m_ls.Stop();
    return false;
}

// Only logged: the end of a snapshot changes neither the command state nor the session.
bool CTvLightStreamerClient::OnLS_EndOfSnapshot(int table, int item) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_EndOfSnapshot", L"LS EndOfSnapshot: table=%d, item=%d",
                table, item);
    return true;
}

bool CTvLightStreamerClient::OnLS_MessageOverflow(int table, int item, int overflowSize) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_MessageOverflow",
                L"LS MessageOverflow: table=%d, item=%d, overflowSize=%d", table, item, overflowSize);
    return true;
}

bool CTvLightStreamerClient::OnLS_AsynchronousSendMessageOutcome(int sequence, int prog, int errorCode,
                                                                 const std::wstring& errorMessage) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_AsynchronousSendMessageOutcome",
                L"LS AsynchronousSendMessageOutcome: sequence=%d, prog=%d, err_code=%d, err_msg=%s", sequence, prog,
                errorCode, Messaging::ForLog(errorMessage).c_str());
    return true;
}

bool CTvLightStreamerClient::OnLS_Probe() {
    QELLOG_TRACK(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_Probe", L"LS PROBE");
    return true;
}

// Leaves the session id and the loop alone; the telemetry event for an ended session comes from
// OnError_LSEnd.
bool CTvLightStreamerClient::OnLS_End(int causeCode) {
    QELLOG_INFO(L"Torvan::TVQEL::CTvLightStreamerClient::OnLS_End", L"LS End: cause_code=%d", causeCode);
    return true;
}

void CTvLightStreamerClient::OnError_LSEnd(int causeCode) {
    AddEvent(L"OnError_LSEnd", L"error", stringutils::Format(L"LS End: cause_code=%d ", causeCode), true);
}

void CTvLightStreamerClient::OnError_LSSyncError() { AddEvent(L"OnError_LSSyncError", L"error", L"LS SyncError", true); }

// The server's message goes through ForLog before it enters the event, as other text from the
// stream does.
void CTvLightStreamerClient::OnError_LSError(int errorCode, const std::wstring& errorMessage) {
    AddEvent(L"OnError_LSError", L"error",
             stringutils::Format(L"LS Error: err_code=%d, err_msg=%s", errorCode, Messaging::ForLog(errorMessage).c_str()), true);
}

}  // namespace Torvan::TVQEL
