/*
 * Each draw builds its own generator, so calls share no state; a low above high would break the
 * distribution's precondition.
 */
#include "scheduler/TvSchedulerRandom.h"

#include <random>

namespace Torvan::TVQEL {

std::int64_t TvMt19937Random::Draw(std::int64_t low, std::int64_t high)
{
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<std::int64_t> distribution(low, high);
    return distribution(generator);
}

TvMt19937Random& TvMt19937Random::Instance()
{
    static TvMt19937Random random;
    return random;
}

}  // namespace Torvan::TVQEL
