// The logger interfaces of the ETW logging library: the one logger behind the call API (either
// the ETW event provider or the rotating file logger), its configuration listener and the
// builder that chooses and makes it.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace Ostrel {
class CRegKey;
}

namespace ETWLogging {

// A severity passes a logger whose threshold it reaches; the log controller filters on the
// same scale.
enum Severity : std::uint32_t {
    kSeverityNormal = 1,
    kSeverityWarning = 2,
    kSeverityInformation = 3,
    kSeverityError = 4,
    kSeverityCritical = 5,
    kSeverityVerbose = 6,
};

// The names the file logger writes; empty outside 1..6.
const wchar_t* SeverityName(std::uint32_t severity);

// Results of the library besides the Win32 codes it passes on.
constexpr std::uint32_t kErrorAlreadyInitialized = 20001;
constexpr std::uint32_t kErrorNotInitialized = 20002;

class LoggingConfigListenerIf {
public:
    virtual void OnConfigurationChange(std::uint32_t enabled, std::uint32_t severity, std::uint32_t flags) = 0;
    virtual ~LoggingConfigListenerIf() = default;
};

class CLoggingIf {
public:
    virtual ~CLoggingIf() = default;
    // The listener, when given, is taken over by the logger.
    virtual std::uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* suffix,
                                     LoggingConfigListenerIf* listener) = 0;
    // Makes the logger ready before a message; 0 = ready.
    virtual std::uint32_t Register() = 0;
    virtual void GetQualifiedName(std::wstring& out) = 0;
    virtual void GetComponentName(std::wstring& out) = 0;
    virtual std::uint32_t Uninitialize() = 0;
    virtual void SetEnabled(std::uint32_t enabled) = 0;
    virtual bool IsEnabled() = 0;
    virtual std::uint32_t LogF(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                               const wchar_t* format, ...) = 0;
    virtual std::uint32_t Log(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                              const wchar_t* text) = 0;
    virtual bool IsLevelEnabled(std::uint32_t severity) = 0;
    virtual void SetMaxEntries(std::uint32_t count) = 0;
    virtual std::uint32_t GetMaxEntries() = 0;
    virtual void SetMaxSize(std::uint32_t bytes) = 0;
    virtual std::uint32_t GetMaxSize() = 0;
    virtual void SetSeverity(std::uint32_t severity) = 0;
    virtual std::uint32_t GetSeverity() = 0;
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;
    // Fixed severities 1, 4, 2, 5 and 3; they do not test the threshold.
    virtual std::uint32_t LogNormal(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                    const wchar_t* format, ...);
    virtual std::uint32_t LogError(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                   const wchar_t* format, ...);
    virtual std::uint32_t LogWarning(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                     const wchar_t* format, ...);
    virtual std::uint32_t LogCritical(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                      const wchar_t* format, ...);
    virtual std::uint32_t LogInformation(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                         const wchar_t* format, ...);

protected:
    // The shared body of the five fixed-severity calls: at most 4159 characters are kept.
    std::uint32_t LogFixed(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                           const wchar_t* format, va_list args);
};

// What an event carries besides its message, for callers that keep their own records.
struct EventContext {
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::wstring processImageName;
    std::wstring file;
    std::wstring function;
    std::int32_t line = 0;
    std::wstring component;
    std::wstring moduleVersion;
    std::wstring moduleFileName;
};

class CLoggingIf_ex : public CLoggingIf {
public:
    virtual std::uint32_t InitializeEx(const wchar_t* appName, const wchar_t* component, HMODULE module,
                                       const wchar_t* suffix, LoggingConfigListenerIf* listener) = 0;
    virtual std::uint32_t LogText(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                  std::int32_t line, const wchar_t* text) = 0;
    virtual std::uint32_t LogV(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                               std::int32_t line, const wchar_t* format, va_list args) = 0;
    virtual std::uint32_t LogFormatted(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                       std::int32_t line, const wchar_t* format, ...) = 0;
    // An ETW enable (4) or disable (5) request; the buffer is the system's.
    virtual std::uint32_t OnControl(std::uint32_t requestCode, void* buffer) = 0;
    virtual void SetEventClassGuid() = 0;
    // The file name of a module (none: the process's executable), optionally without its extension.
    virtual std::wstring GetModuleName(HMODULE module, bool stripExtension) = 0;
    virtual void BuildQualifiedName() = 0;
    virtual std::uint32_t Unregister() = 0;
    virtual void Shutdown() = 0;
    virtual std::uint32_t ToEventLevel(std::uint32_t severity) = 0;
    virtual void FillEventContext(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                  EventContext& record) = 0;
};

class CLogBuilderIf {
public:
    virtual ~CLogBuilderIf() = default;
    virtual bool Build(const wchar_t* component, HMODULE module, const wchar_t* suffix, std::uint32_t flags,
                       std::unique_ptr<CLoggingIf>& out, Ostrel::CRegKey* configKey) = 0;
};

class CLogBuilderIf_ex : public CLogBuilderIf {
public:
    using CLogBuilderIf::Build;
    virtual bool Build(const wchar_t* appName, const wchar_t* component, HMODULE module, const wchar_t* suffix,
                       std::uint32_t flags, std::unique_ptr<CLoggingIf>& out, Ostrel::CRegKey* configKey) = 0;
};

}  // namespace ETWLogging
