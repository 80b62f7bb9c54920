// Where received server commands go, by push or by the pending-command pull: the command
// router while the messaging thread runs.
#pragma once

namespace Torvan {
namespace TVQEL {

struct CommandMessageRecord;

class ITvQELMessagingCallback {
public:
    virtual ~ITvQELMessagingCallback() = default;
    // Copies the command and returns at once; callable from any thread.
    virtual void OnMessage(const CommandMessageRecord& command) = 0;
};

}  // namespace TVQEL
}  // namespace Torvan
