// Reports a registration's push channel (the "APN" channel and its data) to the messaging service.
#pragma once

#include "base/JsonUtils.h"
#include "base/StringUtils.h"
#include "base/TvErrorInfo.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

// The content of one update. Values are trimmed on writing only, and a Load leaves the record
// unchanged.
struct ChannelInfoRequest {
    std::wstring application_id;
    std::wstring client_id;
    std::wstring country_code;
    std::wstring os;
    std::wstring dev_type;
    std::wstring nonce;
    std::wstring product_key;  // always empty
    // Channel name first, channel data second; the name becomes the JSON key.
    stringutils::PairList channels;

    void Serialize(jsonutils::Direction direction, jsonutils::Value& value, jsonutils::Allocator& allocator);
    std::wstring ToJsonText();
};

class CTvUpdateChannelInfo {
public:
    bool UpdateChannelInfo(const std::wstring& channels, const std::wstring& channelData, CTvErrorInfo& error);
    bool PrepareUpdateQuery(ChannelInfoRequest& request, CTvErrorInfo& error);
    // A failed lookup is logged and described in error, and the list is still returned as the
    // lookup left it.
    std::vector<std::wstring> RetrieveServerInfo(CTvErrorInfo& error);
    bool Send(const std::wstring& trackAppId, const std::wstring& serverUrl, const std::wstring& body,
              CTvErrorInfo& error);
};

}  // namespace Torvan::TVQEL
