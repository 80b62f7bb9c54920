// The bounds every answer from the cloud is held to, whichever client asked: the size of its body
// and of its header block, and the total time of the request. They come from the build settings;
// a test may set shorter ones for its process.
#pragma once

#include <cstdint>

namespace Torvan::TVQEL {

struct ResponseLimits {
    std::uint64_t bodyBytes = 0;
    std::uint32_t headerBytes = 0;
    std::uint32_t deadlineMs = 0;

    // The limits in force: the build settings unless Set gave others.
    static ResponseLimits Current();
    // For the whole process; a member left 0 keeps the build setting.
    static void Set(const ResponseLimits& limits);
};

}  // namespace Torvan::TVQEL
