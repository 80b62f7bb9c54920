// Keeps the WMI support library loaded while the service runs, so that WMI clients of the service
// know they may ask WMI.
#pragma once

#include <windows.h>

namespace Torvan::TVQEL {

class CTvWbemMgr {
public:
    static void LoadWmiLibrary();
    static void UnLoadWmiLibrary();
    static bool IsWmiLoaded();
};

}  // namespace Torvan::TVQEL
