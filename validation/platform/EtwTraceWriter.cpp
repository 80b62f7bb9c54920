// Writes the library's trace texts as ETW string events of the provider "Torvan\TvnZkrDll".
#include <windows.h>

#include <evntprov.h>

#include <atomic>

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

// The provider's GUID, derived from its name "Torvan\TvnZkrDll" by the name hashing that ETW
// tools apply to provider names, so a session can enable it by name.
constexpr GUID kProviderId = {0x9657710a, 0xbf94, 0x5777, {0x61, 0x85, 0x69, 0x14, 0x2a, 0x72, 0xcc, 0xb3}};

std::atomic<REGHANDLE> g_provider{0};
std::atomic<bool> g_registered{false};

REGHANDLE Provider()
{
    if (!g_registered.load(std::memory_order_acquire)) {
        REGHANDLE handle = 0;
        if (EventRegister(&kProviderId, nullptr, nullptr, &handle) != ERROR_SUCCESS)
            handle = 0;
        REGHANDLE expected = 0;
        if (!g_provider.compare_exchange_strong(expected, handle) && handle != 0)
            EventUnregister(handle);
        g_registered.store(true, std::memory_order_release);
    }
    return g_provider.load();
}

}  // namespace

void WriteTraceText(TraceLevel level, const wchar_t* text)
{
    DWORD error = GetLastError();
    if (REGHANDLE provider = Provider())
        EventWriteString(provider, static_cast<UCHAR>(level), 0, text);
    // Tracing between a failed call and its caller's GetLastError must not change the answer.
    SetLastError(error);
}

}  // namespace validation
