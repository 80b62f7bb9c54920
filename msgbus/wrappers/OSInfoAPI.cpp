/*
 * Reports the platform code and the WOW64 state, asking the system again on each call.
 */
#include "msgbus/wrappers/OSInfoAPI.h"

#include "Logging/OSInfo.h"

#include <windows.h>

namespace Kelto {

std::int32_t OSInfoAPI::platformCode() {
    SYSTEM_INFO info{};
    // The native variant reports x64 even to a 32-bit process under WOW64, so that process gets
    // kPlatformX64.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        return kPlatformWin32;
    case PROCESSOR_ARCHITECTURE_AMD64:
        return kPlatformX64;
    default:
        return kPlatformUnknown;
    }
}

bool OSInfoAPI::isWow64() { return Ostrel::internal::QueryIsWow64(); }

}  // namespace Kelto
