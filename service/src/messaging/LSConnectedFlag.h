// Whether a push subscription is active right now: the session handler writes it, the
// pending-command pull tells the command tracker.
#pragma once

#include <atomic>

namespace Torvan::TVQEL {

inline std::atomic<bool> LSConnectedFlag{false};

}  // namespace Torvan::TVQEL
