// The exports of TvQELInstall.dll, which an installer binds by name around the removal of an
// earlier version. They take no arguments, so the calling convention does not matter to callers.
#include "installer/TvOldServiceStopper.h"

extern "C" bool PreUninstallOldversion()
{
    Torvan::TVQEL::Installer::TvSleepWaiter waiter;
    return Torvan::TVQEL::Installer::DisableAndStopService(Torvan::TVQEL::Installer::kOldServiceName, waiter);
}

// The removal leaves nothing to undo: the service went with the earlier version.
extern "C" bool PostUninstallOldversion()
{
    return true;
}
