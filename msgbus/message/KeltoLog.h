// Log lines of the message-bus library, through the ETW logging library it is linked with.
// Severities are that library's: 1 normal, 5 critical, 6 verbose.
#pragma once

#include <cstdint>

namespace Kelto::internal {

inline constexpr std::uint32_t kLogInfo = 1;
inline constexpr std::uint32_t kLogError = 5;
inline constexpr std::uint32_t kLogVerbose = 6;

bool isLogLevelEnabled(std::uint32_t severity) noexcept;
// Writes one line when the severity is enabled; never throws, never fails towards the caller.
void logMessage(std::uint32_t severity, const wchar_t* source, const wchar_t* method, int line,
                const wchar_t* format, ...) noexcept;

}  // namespace Kelto::internal

#define KELTO_LOG(severity, source, method, ...) \
    ::Kelto::internal::logMessage((severity), (source), (method), __LINE__, __VA_ARGS__)
