// Every network the device was context-enrolled on (tb_networkinfo in core.db), with when it was
// enrolled there and last seen, behind a process-wide cache that the first full read loads.
#pragma once

#include "network/ActiveNetwork.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

// The number of a connection type text ("wifi" 1 ... "firewire" 7); 0 for any other text.
std::int32_t NetworkTypeFromString(const std::wstring& text);

class NetworkInfoStore {
public:
    // Network id -> record; from the cache once it is loaded, unless "disabledbcache" is on.
    static std::map<std::wstring, ActiveNetwork> GetAll();
    // The `count` most recently seen networks, newest first; false for a count below 1 or none.
    static bool GetRecent(std::int32_t count, std::vector<ActiveNetwork>& out);
    // A known network gets its two times; a new one is inserted. False when a time is missing.
    static bool Store(ActiveNetwork network);
};

}  // namespace Torvan::TVQEL
