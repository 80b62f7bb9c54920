// The call API of the ETW logging library: initialise once, test a severity, log a formatted
// message. Behind it one process-wide logger, built on first use, which also receives what the
// in-house library reports.
#pragma once

#include "etwlogging/LoggingIf.h"

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <memory>

namespace ETWLogging {

class COstrelLogHandler;

// Result when there is no logger behind the holder.
constexpr std::uint32_t kErrorNoLogger = ERROR_FUNCTION_FAILED;
static_assert(kErrorNoLogger == 1627, "no logger behind the holder");

struct InitParams {
    std::wstring appName;
    bool hasAppName = false;
    std::wstring component;
    bool hasComponent = false;
    HMODULE module = nullptr;
    std::wstring suffix;
    bool hasSuffix = false;
    std::uint32_t flags = 0;
};

// The process-wide record behind the call API.
class LoggerHolder {
public:
    LoggerHolder() = default;
    LoggerHolder(const LoggerHolder&) = delete;
    LoggerHolder& operator=(const LoggerHolder&) = delete;
    ~LoggerHolder();

    // Builds the logger and registers the bridge of the in-house library's logger; a failure
    // to build leaves no logger. May throw.
    void Init(const InitParams& params);
    std::uint32_t Log(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                      const wchar_t* text);
    CLoggingIf* Logger() const { return m_logger.get(); }
    bool HasBridge() const { return m_bridge != nullptr; }

private:
    std::unique_ptr<CLoggingIf> m_logger;
    COstrelLogHandler* m_bridge = nullptr;
};

// Stores the parameters the logger is built with; they count only when set before the first use.
// A null module means the module the library is linked into.
void Initialize(const wchar_t* appName, const wchar_t* componentName, HMODULE module, const wchar_t* suffix,
                std::uint32_t flags);

// The holder, built on first use; a failure while building is thrown and tried again next time.
LoggerHolder* GetLogger();

bool IsLevelEnabled(std::uint32_t severity);

std::uint32_t LogMessage(LoggerHolder* holder, std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                         std::int32_t line, const wchar_t* format, ...);

// A text longer than 4160 characters is cut to its first 2080.
void LogMessageV(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                 const wchar_t* format, va_list args);
void LogMessageF(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                 const wchar_t* format, ...);

namespace internal {
// The holder when it has been built, without building it.
LoggerHolder* ExistingHolder();
// The module the library is linked into.
HMODULE OwnModule();
}  // namespace internal

}  // namespace ETWLogging
