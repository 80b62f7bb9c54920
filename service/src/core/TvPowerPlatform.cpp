/*
 * Power readings come through g_current, or from Windows while it is null; the pointer is atomic,
 * so threads can read it during a swap.
 */
#include "core/TvPowerPlatform.h"

#include <atomic>

namespace Torvan::TVQEL {

namespace {

class SystemPowerStatusSource final : public ITvPowerStatusSource {
public:
    BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS& status) override { return ::GetSystemPowerStatus(&status); }
};

SystemPowerStatusSource g_system;
std::atomic<ITvPowerStatusSource*> g_current{nullptr};

}  // namespace

ITvPowerStatusSource& CurrentPowerStatusSource() {
    ITvPowerStatusSource* source = g_current.load();
    return source ? *source : g_system;
}

// The caller keeps ownership, and `source` must outlive its use.
ITvPowerStatusSource* ReplacePowerStatusSource(ITvPowerStatusSource* source) { return g_current.exchange(source); }

}  // namespace Torvan::TVQEL
