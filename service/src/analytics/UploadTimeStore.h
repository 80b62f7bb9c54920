// tb_eventupload: when each (application, event type) pair was last uploaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Torvan::TVQEL {

using AppEventPair = std::pair<std::wstring, std::wstring>;

class UploadTimeStore {
public:
    // True when the map is not empty afterwards; a later duplicate row wins.
    static bool LoadAll(std::map<AppEventPair, std::int64_t>& times);
    // Updates the pair's row, or inserts one when none changed.
    static bool Save(const std::wstring& appId, const std::wstring& eventType, std::int64_t seconds);
};

}  // namespace Torvan::TVQEL
