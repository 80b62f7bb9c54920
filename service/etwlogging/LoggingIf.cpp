/*
 * Turns severities into the names used in log lines and gives the fixed-severity calls their
 * common body. Each generated call collects its variable arguments and passes them to LogFixed,
 * which formats them on the stack and hands the text to the virtual Log of the concrete logger.
 * Register is not called on this path.
 */
#include "etwlogging/LoggingIf.h"

#include "etwlogging/TextFormat.h"

namespace ETWLogging {

namespace {
constexpr std::size_t kFixedSeverityBuffer = 4160;
}

// The names are string literals, so callers must not free them. Severities 3 and 6 share one name,
// so a written line does not tell them apart.
const wchar_t* SeverityName(std::uint32_t severity) {
    switch (severity) {
        case kSeverityNormal: return L"Normal";
        case kSeverityWarning: return L"Warning";
        case kSeverityInformation: return L"Information";
        case kSeverityError: return L"Error";
        case kSeverityCritical: return L"Critical";
        case kSeverityVerbose: return L"Information";
        default: return L"";
    }
}

std::uint32_t CLoggingIf::LogFixed(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                   std::int32_t line, const wchar_t* format, va_list args) {
    // With Windows' two-byte wchar_t this takes 8320 bytes of the caller's stack per call, but
    // needs no heap allocation.
    wchar_t text[kFixedSeverityBuffer];
    internal::FormatTruncated(text, kFixedSeverityBuffer, format, args);
    return Log(file, function, line, severity, text);
}

// A variadic function cannot pass its "..." on to another one, so each generated body makes its
// own va_list and ends it after LogFixed returns.
#define ETWLOGGING_FIXED_SEVERITY(name, severity)                                                            \
    std::uint32_t CLoggingIf::name(const wchar_t* file, const wchar_t* function, std::int32_t line,          \
                                   const wchar_t* format, ...) {                                             \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        const std::uint32_t result = LogFixed((severity), file, function, line, format, args);               \
        va_end(args);                                                                                        \
        return result;                                                                                       \
    }

ETWLOGGING_FIXED_SEVERITY(LogNormal, kSeverityNormal)
ETWLOGGING_FIXED_SEVERITY(LogError, kSeverityError)
ETWLOGGING_FIXED_SEVERITY(LogWarning, kSeverityWarning)
ETWLOGGING_FIXED_SEVERITY(LogCritical, kSeverityCritical)
ETWLOGGING_FIXED_SEVERITY(LogInformation, kSeverityInformation)

#undef ETWLOGGING_FIXED_SEVERITY

}  // namespace ETWLogging
