/*
 * Pulls the commands waiting at the tracker, stores and acknowledges each, and hands the new ones
 * to the message handler. The first Execute works in rounds: it fetches an answer, checks its next
 * call time, then takes each command through the id check, the duplicate cache, the store and the
 * acknowledgement, in that order. The second Execute runs the first and delivers what it
 * collected. A failure in a later round does not undo earlier ones, so records can come back
 * together with false. m_nextCallOn carries the latest accepted call time between the two.
 */
#include "messaging/TvGetPendingCommand.h"

#include "base/LogText.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "messaging/MessagingSupport.h"
#include "messaging/TvMessageAcknowledgeStore.h"
#include "messaging/TvMessageStore.h"
#include "messaging/TvMessagesCache.h"
#include "messaging/TvUpdateMessageSender.h"
#include "telemetrysession/SessionWrap.h"
#include "web/TvQELBaseWebService.h"

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t kExecute[] = L"Torvan::TVQEL::CTvGetPendingCommand::Execute";
constexpr const wchar_t kGetPending[] = L"Torvan::TVQEL::CTvGetPendingCommand::GetPendingCommands";

void Track(const std::wstring& reference, const std::wstring& context, const std::wstring& message) {
    Messaging::Track(kExecute, Messaging::kChannelPending, reference, context, message);
}

// One round's acknowledgements, summed up in one log line when the round ends, however it ends:
// a large backlog would otherwise log every acknowledgement request in full.
struct AckRound {
    // `tried` counts the acknowledgement requests made and `taken` those that succeeded; the
    // difference is still owed.
    int tried = 0;
    int taken = 0;
    AckRound() = default;
    AckRound(const AckRound&) = delete;
    AckRound& operator=(const AckRound&) = delete;
    // Running in the destructor covers the early return on stopping as well as the normal end. A
    // round that tried none logs nothing.
    ~AckRound() {
        if (tried) QELLOG_INFO(kExecute, L"Acknowledged %d of %d commands of this round", taken, tried);
    }
};

}  // namespace

void PendingCommandsResponse::Serialize(jsonutils::Direction direction, jsonutils::Value& value,
                                        jsonutils::Allocator& allocator) {
    if (direction == jsonutils::Direction::Load) {
        if (!value.IsObject()) return;
        JsonReadBool(value, allocator, L"more_commands", more_commands);
        // Starts from the member's present value, so a read that leaves `next` alone keeps it.
        int next = next_call_on;
        JsonReadInt(value, allocator, L"next_call_on", next);
        next_call_on = next;
        const auto found = value.FindMember(L"pending_commands");
        // An absent or non-array value adds no commands. Elements are appended, so the response
        // should be a fresh one.
        if (found != value.MemberEnd() && found->value.IsArray()) {
            for (auto& element : found->value.GetArray()) {
                CommandMessageRecord record;
                record.m_status = 2;
                record.key_type_id = 0;
                record.IsRealTimeMsg = true;
                // An element that is not an object leaves the record at its defaults; its empty
                // type and id make Execute skip it later.
                record.Serialize(jsonutils::Direction::Load, element, allocator);
                pending_commands.push_back(std::move(record));
            }
        }
        return;
    }
    // Discards whatever the value held, unlike CommandMessageRecord::Serialize, which adds to an
    // existing object.
    value.SetObject();
    JsonWriteBool(value, allocator, L"more_commands", more_commands);
    JsonWriteInt(value, allocator, L"next_call_on", next_call_on, true);
    jsonutils::Value array(rapidjson::kArrayType);
    for (CommandMessageRecord& record : pending_commands) {
        jsonutils::Value item(rapidjson::kObjectType);
        record.Serialize(jsonutils::Direction::Save, item, allocator);
        array.PushBack(item, allocator);
    }
    jsonutils::SetMember(value, allocator, L"pending_commands", array);
}

bool PendingCommandsResponse::FromJson(const std::wstring& text) {
    jsonutils::Document doc = jsonutils::NewDocument();
    if (!jsonutils::Parse(doc, text)) return false;
    try {
        Serialize(jsonutils::Direction::Load, doc, doc.GetAllocator());
    } catch (const jsonutils::JsonError&) {
        return false;
    }
    return true;
}

std::wstring PendingCommandsResponse::ToJsonText() {
    jsonutils::Document doc = jsonutils::NewDocument();
    try {
        Serialize(jsonutils::Direction::Save, doc, doc.GetAllocator());
        return jsonutils::WritePretty(doc);
    } catch (const jsonutils::JsonError&) {
        return {};
    }
}

CTvGetPendingCommand::CTvGetPendingCommand(std::function<std::int64_t()> now)
    : TvComponent(L"getpendingcmd", L"unknown", 0),
      m_now(now ? std::move(now) : [] { return Messaging::Now(); }),
      m_stopping([] { return CTvQELBaseWebService::IsStopped(); }) {}

void CTvGetPendingCommand::SetParent(const TvComponent& parent) {
    m_module = parent.m_module;
    m_flag = parent.m_flag;
}

bool CTvGetPendingCommand::Execute(const std::wstring& serverUrl, std::vector<CommandMessageRecord>& out,
                                   const std::wstring& isClientConnected) {
    std::wstring deviceId;
    if (!Messaging::GetDeviceId(false, this, deviceId)) {
        QELLOG_ERROR(kExecute, L"GetPendingCommand failed while getting device id");
        return false;
    }
    // Every round asks the same URL. Progress comes from acknowledging commands, not from a
    // position in the request.
    const std::wstring requestUrl =
        stringutils::Format(L"%sCommands/Pending/Next/%s/ClientId(%s)/?isClientConnected=%s", serverUrl.c_str(),
                            Constants::CoreAppId, Messaging::EscapeId(deviceId).c_str(), isClientConnected.c_str());
    // The bound keeps a tracker that reports more commands every time from holding this call
    // forever.
    for (int round = 0; round < kMaxRounds; ++round) {
        Telemetry::SessionWrap session;
        session.SetOrigin(Constants::CoreAppId, m_module, m_name, kExecute);
        PendingCommandsResponse answer;
        if (!GetPendingCommands(requestUrl, answer)) {
            QELLOG_ERROR(kExecute, L"GetPendingCommands Failed: %s", MaskedUrl(requestUrl).c_str());
            // Records from earlier rounds stay in `out`, so the caller must look at them even
            // after false.
            return false;
        }
        std::wstring ids;
        for (CommandMessageRecord& record : answer.pending_commands) {
            // Pulled commands are marked as not real-time here, before they are copied, so both
            // the stored and the delivered record carry the mark.
            record.IsRealTimeMsg = false;
            std::wstring problem;
            if (!record.HasAcceptableIds(problem)) continue;  // refused below, never shown
            if (!ids.empty()) ids += L",";
            ids += record.command_unique_id;
        }
        const std::wstring count = std::to_wstring(answer.pending_commands.size());
        session.AddEvent(L"log", L"Successfully received getpending commands.",
                         {{L"commands", Messaging::ForLog(ids)}, {L"count", count}});
        QELLOG_INFO(kExecute, L"Successfully received %d pending commands. %s",
                    static_cast<int>(answer.pending_commands.size()), Messaging::ForLog(ids).c_str());

        const std::int64_t now = m_now();
        // Checked before any command is stored or acknowledged, so a refused answer leaves its
        // commands pending. With a clock of 1000, a value of 999 is refused and 1000 is accepted.
        if (answer.next_call_on < now) {
            Track(L"", answer.ToJsonText(),
                  stringutils::Format(L"#Error:Invalid TTL Received : '%s', current system time '%s'",
                                      std::to_wstring(answer.next_call_on).c_str(), std::to_wstring(now).c_str()));
            session.AddEvent(L"error", L"TTL received for GetPendingCommand is invalid", {});
            return false;
        }
        // Set before the test for an empty answer, so an answer without commands still moves the
        // next call time.
        m_nextCallOn = answer.next_call_on;
        // No commands ends the pull even if the answer says that more are waiting; another round
        // would have nothing to make progress on.
        if (answer.pending_commands.empty()) return true;

        bool more = answer.more_commands;
        if (answer.pending_commands.size() > kMaxCommandsPerAnswer) {
            QELLOG_INFO(kExecute, L"Taking %d of %d pending commands; the tracker keeps the rest",
                        static_cast<int>(kMaxCommandsPerAnswer), static_cast<int>(answer.pending_commands.size()));
            // The commands cut off are neither stored nor acknowledged. Setting `more` asks for
            // them in another round, even when the tracker itself reported no more.
            answer.pending_commands.resize(kMaxCommandsPerAnswer);
            more = true;
        }
        // The tracker's URLs are looked up once for the round's acknowledgements, which are summed
        // up in one log line.
        std::vector<std::wstring> ackUrls;
        // The result is not checked, because commands are worth storing even when no tracker URL
        // is found.
        Messaging::GetServiceUrls(Messaging::kCommandTracker, this, ackUrls);
        AckRound acks;
        for (const CommandMessageRecord& received : answer.pending_commands) {
            // Asked between commands, so one that has been started is finished first. What was
            // taken so far is returned as a success and still gets delivered.
            if (m_stopping && m_stopping()) {
                QELLOG_INFO(kExecute, L"Stopping: the commands not taken stay pending at the tracker");
                return true;
            }
            CommandMessageRecord record = received;
            // A reference into `record`, so it must not be used once the record has been moved
            // into `out`.
            const std::wstring& id = record.command_unique_id;
            std::wstring problem;
            // Comes before every line that logs or tracks the id. Empty values pass this check and
            // are caught by the next one.
            if (!record.HasAcceptableIds(problem)) {
                // Neither stored nor acknowledged: its id is not shown anywhere.
                QELLOG_ERROR(kExecute, L"Refusing a pending command: %s", problem.c_str());
                continue;
            }
            if (record.command_type.empty() || id.empty()) {
                Track(id, record.ToJsonText(),
                      stringutils::Format(L"#Error:command_type : %s or command_unique_id : %s is empty",
                                          record.command_type.c_str(), id.c_str()));
                continue;
            }
            // Claims the id before storing. When the cache refuses it, the command is skipped
            // without being stored or acknowledged here.
            if (!CTvMessagesCache::Instance().AddMessageId(id, record.command_type)) {
                Track(id, L"", L"#Error:Recieved duplicate message");
                continue;
            }
            std::int64_t rowId = 0;
            // Storing comes before acknowledging: once acknowledged, the tracker no longer offers
            // the command, so a failed store after that would lose it.
            const CTvMessageStore::StoreResult stored = CTvMessageStore::Store(record, rowId);
            if (stored == CTvMessageStore::StoreResult::Failed) {
                // Unacknowledged, so the tracker offers it again at the next pull.
                QELLOG_ERROR(kExecute, L"message %s could not be stored; left pending", id.c_str());
                // Gives the claim back; otherwise the next offer of this command would be dropped
                // as a duplicate.
                CTvMessagesCache::Instance().RemoveMessageId(id);
                continue;
            }
            CTvUpdateMessageSender sender;
            ++acks.tried;
            const bool acknowledged =
                sender.SendQuietly(id, CTvUpdateMessageSender::kStatusAcknowledged, deviceId, ackUrls);
            // Either outcome goes on to delivery: a command whose acknowledgement failed is stored
            // and must still reach its handler.
            if (acknowledged) {
                ++acks.taken;
                Track(id, L"", L"#PushmsgAck:Message is acknowledged");
                CTvMessagesCache::Instance().Settle(id);
                // Refused, the acknowledgement stays owed and the task sends it once more.
                CTvMessageAcknowledgeStore::Delete(id, CTvMessageAcknowledgeStore::kUpdateMessageSender, true);
            } else {
                // Owed since it was stored: the acknowledgement task sends it.
                session.AddEvent(L"error", L"Failed to update status of command", {{L"id", id}});
                Track(id, L"", L"#Error:Message is not acknowledged");
            }
            // Tested only after the acknowledgement, so a command the store already holds is
            // acknowledged again but not added to `out`.
            if (stored == CTvMessageStore::StoreResult::Held) {
                // Offered again because the tracker had no acknowledgement yet: the command is the
                // router's already, or delivered.
                QELLOG_INFO(kExecute, L"message %s is held already; not delivered again", id.c_str());
                CTvMessagesCache::Instance().Settle(id);
                continue;
            }
            // Stays at 2, the value set while parsing, when the acknowledgement failed.
            if (acknowledged) record.m_status = 3;
            Track(id, record.ToJsonText(), L"#PushmsgRecieved:Message received");
            // The row id exists only after the store, and Serialize does not write it, so the
            // tracking line above is the same with or without it.
            record.m_rowid = std::to_wstring(rowId);
            QELLOG_INFO(kExecute, L"New message received in get pending command");
            out.push_back(std::move(record));
        }
        // Ends after a round that announced nothing further and was not cut to the limit.
        if (!more) return true;
    }
    QELLOG_INFO(kExecute, L"More commands wait after %d rounds; the next pull takes them", kMaxRounds);
    return true;
}

bool CTvGetPendingCommand::Execute(const std::wstring& serverUrl, ITvQELMessagingCallback* handler,
                                   const std::wstring& isClientConnected, std::int32_t& nextCallOn) {
    std::vector<CommandMessageRecord> records;
    const bool pulled = Execute(serverUrl, records, isClientConnected);
    // On a failed pull the caller's value is left alone, even if an earlier round had accepted a
    // new time.
    if (pulled) nextCallOn = m_nextCallOn;
    if (records.empty()) return pulled;
    if (!handler) {
        Track(records.front().command_unique_id, L"", L"#Error:QEL Message handler not provided");
        // Without a handler the result is false even after a successful pull, and nextCallOn may
        // already have been updated.
        return false;
    }
    // Stored and acknowledged, so the tracker will not offer them again: they are the router's
    // whatever a later round did.
    for (const CommandMessageRecord& record : records) handler->OnMessage(record);
    // False does not mean that nothing was delivered: if round one yields three commands and round
    // two fails, the handler gets all three and the caller gets false.
    return pulled;
}

bool CTvGetPendingCommand::GetPendingCommands(const std::wstring& requestUrl, PendingCommandsResponse& answer) {
    CTvQELBaseWebService request(Constants::CoreAppId, Messaging::kCommandTracker, L"");
    request.m_module = m_module;
    request.m_flag = m_flag;
    try {
        const std::wstring body = request.Get(requestUrl).body;
        // Copied before the body is parsed, so an answer with invalid JSON returns false while
        // m_lastError holds the request's own state, not a parse error.
        m_lastError = request.GetLastError();
        if (answer.FromJson(body)) return true;
        Messaging::Track(kGetPending, Messaging::kChannelPending, L"", body, L"#ErrorRespone:Invalid JSON received");
        return false;
    } catch (const CTvErrorInfo& failure) {
        QELLOG_ERROR(kGetPending, L"REST call failed, %s", failure.ToLogString().c_str());
        m_lastError = failure;
        return false;
    }
}

}  // namespace Torvan::TVQEL
