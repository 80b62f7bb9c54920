// New messages from applications to a client (another device or this one), posted to the
// notification service under the target client's id.
#pragma once

#include "base/JsonUtils.h"
#include "base/StringUtils.h"
#include "base/TvErrorInfo.h"
#include "base/TvSdkError.h"

#include <string>

namespace Torvan::TVQEL {

struct NewMessageRecord {
    std::wstring command_string;
    std::wstring reply_to_id;
    std::wstring command_source;
    std::wstring command_source_type;
    std::wstring command_type;
    std::wstring application_id;
    std::wstring ack_required;
    std::wstring client_id;
    std::wstring group_id;
    std::wstring command_validity;
    stringutils::PairList delivery_options;
    std::wstring deviceId;  // never written

    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);
    // Keys in any letter case; client_id, command_string and command_type are required.
    bool Load(const std::wstring& text, const std::wstring& deviceId);
    // Completes the record with this device's identity and renders it.
    std::wstring ToJsonText();
};

class CTvCommandMessageSender {
public:
    bool Send(const std::wstring& messageJson, TvSdkError& error);
    bool Send(const std::wstring& serverUrl, const std::wstring& clientId, const std::wstring& body,
              const std::wstring& trackAppId);
    bool GetLastMsgError(CTvErrorInfo& error) const;

private:
    CTvErrorInfo m_lastError;
};

}  // namespace Torvan::TVQEL
