// One pull of the commands that wait for this device at the command tracker: GET requests as long
// as the answer says more wait (at most a bounded number of rounds per pull), every command stored
// and acknowledged, then handed on or returned.
#pragma once

#include "base/ITvQELMessagingCallback.h"
#include "base/JsonUtils.h"
#include "base/TvErrorInfo.h"
#include "messaging/CommandMessageRecord.h"
#include "runtime/TvComponent.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef QEL_PENDING_COMMAND_ROUNDS
#define QEL_PENDING_COMMAND_ROUNDS 10
#endif
#ifndef QEL_PENDING_COMMANDS_PER_ANSWER
#define QEL_PENDING_COMMANDS_PER_ANSWER 100
#endif

namespace Torvan::TVQEL {

struct PendingCommandsResponse {
    bool more_commands = false;
    std::int32_t next_call_on = 0;
    std::vector<CommandMessageRecord> pending_commands;

    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);
    bool FromJson(const std::wstring& text);
    std::wstring ToJsonText();
};

class CTvGetPendingCommand : public TvComponent {
public:
    // GET rounds of one pull; the rest waits for the next pull.
    static constexpr int kMaxRounds = QEL_PENDING_COMMAND_ROUNDS;
    // Commands taken from one answer; the tracker keeps the others pending for the next round.
    static constexpr std::size_t kMaxCommandsPerAnswer = QEL_PENDING_COMMANDS_PER_ANSWER;

    // `now` gives seconds since 1970; the calendar clock unless a test gives its own.
    explicit CTvGetPendingCommand(std::function<std::int64_t()> now = {});

    // Asked before each command: true ends the pull there, leaving the rest pending at the tracker.
    // By default the web layer's stop.
    void SetStopCheck(std::function<bool()> stopping) { m_stopping = std::move(stopping); }

    bool Execute(const std::wstring& serverUrl, std::vector<CommandMessageRecord>& out,
                 const std::wstring& isClientConnected);
    // Hands the router every command stored and acknowledged, also when a later round fails.
    bool Execute(const std::wstring& serverUrl, ITvQELMessagingCallback* handler, const std::wstring& isClientConnected,
                 std::int32_t& nextCallOn);
    bool GetPendingCommands(const std::wstring& requestUrl, PendingCommandsResponse& answer);
    void GetLastError(CTvErrorInfo& error) const { error = m_lastError; }
    void SetParent(const TvComponent& parent);

private:
    std::function<std::int64_t()> m_now;
    std::function<bool()> m_stopping;
    std::int32_t m_nextCallOn = 0;
    CTvErrorInfo m_lastError;
};

}  // namespace Torvan::TVQEL
