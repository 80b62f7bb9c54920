// Where the scheduler draws the random moment of a long-overdue task's run from.
#pragma once

#include <cstdint>

namespace Torvan::TVQEL {

class ITvRandomSource {
public:
    virtual ~ITvRandomSource() = default;
    // A uniformly distributed integer in [low, high]; low <= high.
    virtual std::int64_t Draw(std::int64_t low, std::int64_t high) = 0;
};

// A Mersenne-Twister generator seeded from the system's random device for every draw, so that
// devices started at the same moment do not draw the same times.
class TvMt19937Random : public ITvRandomSource {
public:
    std::int64_t Draw(std::int64_t low, std::int64_t high) override;

    static TvMt19937Random& Instance();
};

}  // namespace Torvan::TVQEL
