// The power status as the service reads it. Production asks Windows; a test puts in a source of
// its own, because the machines the tests run on report no battery and Wine sends no power events.
#pragma once

#include <windows.h>

namespace Torvan::TVQEL {

class ITvPowerStatusSource {
public:
    virtual BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS& status) = 0;

protected:
    ~ITvPowerStatusSource() = default;
};

ITvPowerStatusSource& CurrentPowerStatusSource();
// Test hook: `source` (null: the system's) becomes the one in use; returns the previous one.
ITvPowerStatusSource* ReplacePowerStatusSource(ITvPowerStatusSource* source);

}  // namespace Torvan::TVQEL
