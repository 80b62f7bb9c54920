// The commands received but not yet delivered (tb_messages in core.db): a command is stored before
// its callbacks run and deleted when a callback result says it is done, so that one kept by a
// failing callback survives a restart. Storing a command also records its acknowledgement as owed
// (tb_retrymessages), in the same transaction, until the tracker has taken it: a command is never
// known without its acknowledgement being owed or sent, and one the tracker offers again while it
// is stored or owed is recognised as held already.
#pragma once

#include "messaging/CommandMessageRecord.h"

#include <cstdint>
#include <vector>

namespace Torvan::TVQEL {

class CTvMessageStore {
public:
    enum class StoreResult {
        Stored,  // a new row, its acknowledgement owed
        Held,    // stored or owed already: this copy is the same command again
        Failed,  // nothing written; the command stays the tracker's
    };
    // `rowId` receives the new row's id (Stored), or the stored row's when the command is held in
    // one (Held; 0 when only its acknowledgement is owed); unchanged on failure.
    static StoreResult Store(CommandMessageRecord& record, std::int64_t& rowId);
    // A command that is done with. A delete the file refuses is retried by later store calls, and
    // until it succeeds the row is left out of every load in this process, so the command is not
    // delivered again; false then, with the refusal logged.
    static bool Delete(const CommandMessageRecord& record);
    // Appends every stored command (status 2, its row id set) in row order; a row that no longer
    // reads as a command is deleted. False when the table could not be read whole (nothing is
    // appended then); true otherwise, also when there is nothing stored.
    static bool LoadAll(std::vector<CommandMessageRecord>& out);
    // Whether the command's row is still stored, holding that command (row ids are taken again
    // once a row is deleted) and not delivered already. False when the table could not be read.
    static bool IsStored(const CommandMessageRecord& record, bool& stored);
    // Tries the deletes the file refused before; true when none is left waiting.
    static bool RetryDeletes();
};

}  // namespace Torvan::TVQEL
