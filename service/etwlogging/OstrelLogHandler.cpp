#include "etwlogging/OstrelLogHandler.h"

#include "etwlogging/LoggingApi.h"

namespace ETWLogging {

COstrelLogHandler& COstrelLogHandler::Instance() {
    static COstrelLogHandler handler;
    return handler;
}

COstrelLogHandler::~COstrelLogHandler() {
    if (m_registered) Ostrel::CLogger::UnregisterHandler(this);
}

std::uint32_t COstrelLogHandler::SeverityForType(int type) {
    if (type == 0 || type == 1) return kSeverityNormal;
    if (type == 2) return kSeverityError;
    return kSeverityWarning;
}

int COstrelLogHandler::Log(int type, const wchar_t* file, const wchar_t* function, unsigned int line,
                           const wchar_t* text) {
    LoggerHolder* holder = internal::ExistingHolder();
    if (!holder) return 0;
    // The loggers call into Ostrel themselves; a message Ostrel reports while one of them is
    // writing is dropped instead of being written from inside that write.
    static thread_local bool inside = false;
    if (inside) return 0;
    struct Inside {
        Inside() { inside = true; }
        ~Inside() { inside = false; }
    } scope;
    return static_cast<int>(holder->Log(file, function, static_cast<std::int32_t>(line), SeverityForType(type), text));
}

}  // namespace ETWLogging
