// The export of tvqelver.dll, which installers bind by name.
#include "installer/TvQELUpdateCheck.h"

#include <cstdint>

extern "C" int32_t IsQELUpdateAvailable(const wchar_t* version, const wchar_t* path)
{
    return Torvan::TVQEL::Installer::IsUpdateAvailable(version, path);
}
