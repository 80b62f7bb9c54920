// The commands received but not yet delivered (tb_messages in core.db): a command is stored before
// its callbacks run and deleted when a callback result says it is done, so that one kept by a
// failing callback survives a restart.
#pragma once

#include "messaging/CommandMessageRecord.h"

#include <cstdint>
#include <vector>

namespace Torvan::TVQEL {

class CTvMessageStore {
public:
    // `rowId` receives the new row's id; unchanged on failure.
    static bool Store(CommandMessageRecord& record, std::int64_t& rowId);
    static bool Delete(const CommandMessageRecord& record);
    // Appends every stored command (status 2, its row id set) in row order; a row that no longer
    // reads as a command is deleted. True when something was appended.
    static bool LoadAll(std::vector<CommandMessageRecord>& out);
};

}  // namespace Torvan::TVQEL
