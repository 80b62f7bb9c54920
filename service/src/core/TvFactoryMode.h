// Whether Windows setup (OOBE) or factory imaging is still going on; the service must not start
// its work then, and the installation does not start the service.
#pragma once

#include <string>

namespace Torvan::TVQEL {

// Test seam: where the answer comes from. The default reads "OOBEComplete" of kernel32 and, on
// Windows without it, the setup image state in the registry.
struct TvSetupStateSource {
    // Null when the export does not exist (Windows before 10; Wine).
    using OobeCompleteFn = int(__stdcall*)(int* complete);
    OobeCompleteFn oobeComplete = nullptr;
    // The "ImageState" text; false when it cannot be read.
    bool (*readImageState)(std::wstring& state) = nullptr;
};

bool IsInOOBEOrFactoryMode();
bool IsInOOBEOrFactoryMode(const TvSetupStateSource& source);
TvSetupStateSource SystemSetupStateSource();

}  // namespace Torvan::TVQEL
