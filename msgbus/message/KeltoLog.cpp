#include "msgbus/message/KeltoLog.h"

#include "etwlogging/LoggingApi.h"

#include <cstdarg>

namespace Kelto::internal {

bool isLogLevelEnabled(std::uint32_t severity) noexcept {
    try {
        return ETWLogging::IsLevelEnabled(severity);
    } catch (...) {
        // The logger could not be built; it is tried again on the next line.
        return false;
    }
}

void logMessage(std::uint32_t severity, const wchar_t* source, const wchar_t* method, int line,
                const wchar_t* format, ...) noexcept {
    if (!isLogLevelEnabled(severity)) return;
    va_list args;
    va_start(args, format);
    try {
        ETWLogging::LogMessageV(severity, source, method, line, format, args);
    } catch (...) {
    }
    va_end(args);
}

}  // namespace Kelto::internal
