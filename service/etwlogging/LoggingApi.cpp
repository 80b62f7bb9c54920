/*
 * Keeps the build parameters, builds one process-wide holder from them on first use, and passes
 * each message to whichever kind of logger the builder produced. Initialize and GetLogger share
 * one mutex, and parameters stored after a holder has been published are not read again. An
 * extended logger receives the format and its arguments from LogMessage, while a plain one
 * receives finished text. On every logging path Register must return 0 before the message goes on.
 */
#include "etwlogging/LoggingApi.h"

#include "etwlogging/DefaultLogBuilder.h"
#include "etwlogging/OstrelLogHandler.h"
#include "etwlogging/TextFormat.h"

#include <atomic>
#include <mutex>

namespace ETWLogging {

namespace {

constexpr std::size_t kLongText = 4160;
constexpr std::size_t kCutText = 2080;

InitParams& StoredParams() {
    static InitParams params;
    return params;
}

std::mutex& BuildMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built once and kept until the process ends: loggers of other static objects may still write
// while the process shuts down.
std::atomic<LoggerHolder*> g_holder{nullptr};

}  // namespace

namespace internal {

// The Ostrel bridge asks here instead of calling GetLogger: a message reported on the building
// thread would otherwise lock BuildMutex a second time. Until the build has finished this gives
// null and the bridge drops the message.
LoggerHolder* ExistingHolder() { return g_holder.load(std::memory_order_acquire); }

HMODULE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
    return module;
}

}  // namespace internal

// Clears the bridge's flag after taking it out, so that the bridge's own destructor does not
// unregister it again. This also runs when Init throws inside GetLogger and the unpublished holder
// is dropped.
LoggerHolder::~LoggerHolder() {
    if (m_bridge) {
        Ostrel::CLogger::UnregisterHandler(m_bridge);
        m_bridge->SetRegistered(false);
    }
}

void LoggerHolder::Init(const InitParams& params) {
    CDefaultLogBuilder& builder = CDefaultLogBuilder::Instance();
    const wchar_t* app = params.hasAppName ? params.appName.c_str() : nullptr;
    const wchar_t* component = params.hasComponent ? params.component.c_str() : nullptr;
    const wchar_t* suffix = params.hasSuffix ? params.suffix.c_str() : nullptr;
    std::unique_ptr<CLoggingIf> logger;
    // The second Build, without an app name, runs only when the first returns false. If both fail,
    // GetLogger still publishes the holder, so later messages get kErrorNoLogger and no further
    // build is tried.
    if (!builder.Build(app, component, params.module, suffix, params.flags, logger, nullptr) &&
        !static_cast<CLogBuilderIf&>(builder).Build(component, params.module, suffix, params.flags, logger,
                                                    nullptr)) {
        return;
    }
    m_logger = std::move(logger);

    COstrelLogHandler& bridge = COstrelLogHandler::Instance();
    if (Ostrel::CLogger::RegisterHandler(&bridge) == 0) {
        if (m_bridge && m_bridge != &bridge) Ostrel::CLogger::UnregisterHandler(m_bridge);
        m_bridge = &bridge;
        bridge.SetRegistered(true);
    }
}

std::uint32_t LoggerHolder::Log(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                std::uint32_t severity, const wchar_t* text) {
    if (!m_logger) return kErrorNoLogger;
    const std::uint32_t registered = m_logger->Register();
    if (registered != 0) return registered;
    // The two interfaces order their arguments differently: LogText takes the severity first, Log
    // takes it after the line.
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(m_logger.get()))
        return extended->LogText(severity, file, function, line, text);
    return m_logger->Log(file, function, line, severity, text);
}

void Initialize(const wchar_t* appName, const wchar_t* componentName, HMODULE module, const wchar_t* suffix,
                std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(BuildMutex());
    InitParams& params = StoredParams();
    // The flags keep null apart from an empty string, so Init can hand the builder the same null
    // the caller passed.
    params.hasAppName = appName != nullptr;
    params.appName = appName ? appName : L"";
    params.hasComponent = componentName != nullptr;
    params.component = componentName ? componentName : L"";
    params.module = module ? module : internal::OwnModule();
    params.hasSuffix = suffix != nullptr;
    params.suffix = suffix ? suffix : L"";
    params.flags = flags;
}

LoggerHolder* GetLogger() {
    if (LoggerHolder* holder = g_holder.load(std::memory_order_acquire)) return holder;
    std::lock_guard<std::mutex> lock(BuildMutex());
    // Looked up again under the lock, because another thread may have finished the build while
    // this one waited.
    if (LoggerHolder* holder = g_holder.load(std::memory_order_acquire)) return holder;
    auto holder = std::make_unique<LoggerHolder>();
    InitParams params = StoredParams();
    if (!params.module) params.module = internal::OwnModule();
    holder->Init(params);
    // Published last, so that a thread whose acquire load sees the pointer also sees a fully
    // initialised holder. If Init throws, g_holder stays null and the unique_ptr frees the
    // unfinished holder.
    g_holder.store(holder.get(), std::memory_order_release);
    return holder.release();
}

bool IsLevelEnabled(std::uint32_t severity) {
    LoggerHolder* holder = GetLogger();
    return holder && holder->Logger() && holder->Logger()->IsLevelEnabled(severity);
}

namespace {

std::wstring FormatForHolder(const wchar_t* format, va_list args) {
    std::wstring text = internal::FormatUnlimited(format, args);
    // For example, 4160 characters pass whole, while 4161 are cut to 2080.
    if (text.size() > kLongText) text.resize(kCutText);
    return text;
}

}  // namespace

std::uint32_t LogMessage(LoggerHolder* holder, std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                         std::int32_t line, const wchar_t* format, ...) {
    if (!holder || !holder->Logger()) return kErrorNoLogger;
    CLoggingIf* logger = holder->Logger();
    const std::uint32_t registered = logger->Register();
    if (registered != 0) return registered;
    va_list args;
    va_start(args, format);
    std::uint32_t result = 0;
    try {
        if (auto* extended = dynamic_cast<CLoggingIf_ex*>(logger)) {
            // The threshold is tested before LogV, so a message below it is never formatted. Only
            // one of the two branches runs, so args is walked once.
            if (extended->IsLevelEnabled(severity)) extended->LogV(severity, file, function, line, format, args);
        } else {
            const std::wstring text = FormatForHolder(format, args);
            result = logger->Log(file, function, line, severity, text.c_str());
        }
    } catch (...) {
        // va_end has to run in the function that called va_start, on the throwing path as well.
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

void LogMessageV(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                 const wchar_t* format, va_list args) {
    LoggerHolder* holder = GetLogger();
    if (!holder) return;
    const std::wstring text = FormatForHolder(format, args);
    holder->Log(file, function, line, severity, text.c_str());
}

void LogMessageF(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                 const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        LogMessageV(severity, file, function, line, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

}  // namespace ETWLogging
