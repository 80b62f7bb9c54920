// The pull of pending commands for the client-driven messaging type: the commands are returned to
// the caller instead of going to the router.
#pragma once

#include "messaging/CommandMessageRecord.h"

#include <vector>

namespace Torvan::TVQEL {

class CTvQELPendingCommandWrap {
public:
    // Tries each command-tracker URL until one pull succeeds; commands of a failed attempt stay
    // in `out`.
    static bool GetPendingCommands(std::vector<CommandMessageRecord>& out);
};

}  // namespace Torvan::TVQEL
