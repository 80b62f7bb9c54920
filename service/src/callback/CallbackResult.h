// Exit codes of the callback process, which CTvEventDelegator::CallMethod hands back to its caller.
// Consumers keep their data on anything but 0 and 4..7 (a code outside the table, such as the
// exception code of a crashed callback process, counts like kCallbackInternalError).
#pragma once

#include <cstdint>

namespace Torvan::TVQEL {

enum CallbackResult : std::int32_t {
    kCallbackInternalError = -1,    // no section, host not trusted or not started, or an early failure
    kCallbackSucceeded = 0,         // the export was called
    kCallbackInvalidCommandline = 1,
    kCallbackSharedMemoryError = 2,
    kCallbackInvalidCommandJson = 3,
    kCallbackUnsignedLib = 4,
    kCallbackLibNotPresent = 5,
    kCallbackLibLoadFailed = 6,
    kCallbackLibMethodNotExported = 7,
    // The callback process outlived the time limit and was ended.
    kCallbackTimedOut = -2,
};

// The types of call (the "id" of the callback message).
enum CallbackType : std::int32_t {
    kCallbackTypeCommand = 0,   // a server command, the export takes the command text
    kCallbackTypeDeviceId = 1,  // "QELDeviceIdChanged", the export takes the new device id
    kCallbackTypeEvent = 2,     // "onQELEvent", the export takes eventid, category, data, context
};

// Results after which the registration that named the library is of no further use.
inline bool IsLibraryUnusable(std::int32_t result) {
    return result >= kCallbackUnsignedLib && result <= kCallbackLibMethodNotExported;
}

// The most bytes of callback message the callback process accepts.
inline constexpr std::uint32_t kMaxCallbackMessageBytes = 51200;

}  // namespace Torvan::TVQEL
