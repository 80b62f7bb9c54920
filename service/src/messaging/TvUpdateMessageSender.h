// Status updates of server commands to the command tracker: an application's own update, the
// acknowledgement (status 3) of each received command, and batches of acknowledgements that
// could not be sent at the time.
#pragma once

#include "base/JsonUtils.h"
#include "base/TvErrorInfo.h"
#include "base/TvSdkError.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct CommandStatusRecord {
    std::wstring command_unique_id;
    std::wstring command_status;
    std::wstring command_status_blob;
    std::wstring key_type;
    std::wstring key_value;
    std::wstring client_id;
    std::wstring application_id;
    std::wstring group_id;

    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);
    // Keys in any letter case; the id and status are required. Statuses 1 and 2 are refused, and 3
    // unless `acknowledgement` is set (only the service acknowledges).
    bool Load(const std::wstring& text, bool acknowledgement);
    // With key_type "ClientId" and the core application's id when the record names none.
    std::wstring ToJsonText();
};

class CTvUpdateMessageSender {
public:
    static constexpr std::int32_t kStatusAcknowledged = 3;

    bool Send(const std::wstring& statusJson, bool acknowledgement, TvSdkError& error);
    // The acknowledgement path: builds the status text itself.
    bool Send(const std::wstring& commandId, std::int32_t status);
    // One POST of the body to "commands/updatecommandstatus" under the server URL.
    bool Send(const std::wstring& trackAppId, const std::wstring& serverUrl, const std::wstring& body);
    // The acknowledgement of one pulled command with the device id and tracker URLs its pull looked
    // up once for the round; quiet, since the pull sums its round up in one log line.
    bool SendQuietly(const std::wstring& commandId, std::int32_t status, const std::wstring& deviceId,
                     const std::vector<std::wstring>& urls);
    // One batch with the same status for every id; only an answer with HTTP status 200 takes it.
    bool SendBatch(const std::vector<std::wstring>& commandIds, std::int32_t status);
    bool GetLastMsgError(CTvErrorInfo& error) const;

private:
    CTvErrorInfo m_lastError;
    bool m_quiet = false;
};

}  // namespace Torvan::TVQEL
