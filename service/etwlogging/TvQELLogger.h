// The service library's one logger: filters each message by its enable flags and level mask and
// writes it as one line to "QELService.log" or, in ETW mode, to the ETW logging library; on
// request it also forwards the message to analytics.
#pragma once

#include "etwlogging/SourcePath.h"
#include "Logging/UniqueHandle.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

struct EventRecord;

enum TvLogLevel : std::int32_t {
    kLogInfo = 1,
    kLogWarn = 2,
    kLogError = 4,
    kLogTrack = 8,
};

// An application event as the logger reports it to analytics; every field is named by the key
// under which it is emitted, and empty fields are skipped when it becomes an EventRecord.
struct AppEventRecord {
    std::wstring applicationid, eventtype, sourceid, timestamp, qel_evtcr_time, datacenter, machinename, component,
        methodname, additionalinfo, appdomainname, callduration, callingapplication, createdby, errorid,
        logreferenceid, logtype, message, priority, requestcontext, responsecontext, severity, stacktrace, statedata,
        url;

    // A JSON analytics event (marked as coming from the service's log) of the non-empty fields.
    void ToEventRecord(EventRecord& out) const;
};

class CTvQELLogger {
public:
    static CTvQELLogger& Instance() {
        static CTvQELLogger logger;
        return logger;
    }

    // The two gates of Log, so that a call site decides before any call whether a message goes
    // anywhere: enabled, or file mode with mask bit 0x10; then ETW mode, a forwarded message, or a
    // level in the mask.
    bool WouldLog(std::int32_t level, bool sendToTelemetry) const noexcept {
        const std::uint32_t mask = m_levelMask.load(std::memory_order_relaxed);
        const bool etw = m_etw.load(std::memory_order_relaxed);
        if (!(m_enabled.load(std::memory_order_relaxed) || (!etw && (mask & kKeepFileLoggingWhenDisabled))))
            return false;
        return etw || sendToTelemetry || (mask & static_cast<std::uint32_t>(level)) != 0;
    }

    void Log(bool skipOnTelemetryThread, bool sendToTelemetry, std::int32_t level, const wchar_t* method,
             const wchar_t* sourceFile, std::int32_t line, const wchar_t* errorId, const wchar_t* component,
             const wchar_t* channel, const wchar_t* logReferenceId, const wchar_t* responseContext,
             const wchar_t* format, ...);

    void Enable();     // file mode
    void EnableETW();  // ETW mode, every level
    void Disable();
    void Resume();
    void SetConfig(std::uint32_t levelMask, const std::wstring& path);
    void SetTelemetryThread();

    // The steps of Log, open for the tests.
    std::wstring FormatLine(std::int32_t level, const wchar_t* method, const wchar_t* sourceFile, std::int32_t line,
                            const std::wstring& text) const;
    void WriteToFile(const std::wstring& line);
    static std::uint64_t GetFileSize(const std::wstring& path);
    static AppEventRecord BuildAppEvent(std::int32_t level, const wchar_t* method, const std::wstring& message,
                                        const wchar_t* errorId, const wchar_t* component, const wchar_t* channel,
                                        const wchar_t* logReferenceId, const wchar_t* responseContext);
    bool SendToTelemetry(std::int32_t level, const wchar_t* method, const std::wstring& message, const wchar_t* errorId,
                         const wchar_t* component, const wchar_t* channel, const wchar_t* logReferenceId,
                         const wchar_t* responseContext);

    // Whether a call with these flags is forwarded from the calling thread, and with which text.
    bool ForwardsFromThisThread(bool sendToTelemetry, bool skipOnTelemetryThread) const;
    static const std::wstring& ForwardedMessage(std::int32_t level, const std::wstring& text,
                                                const std::wstring& line);

    static const wchar_t* LevelName(std::int32_t level);
    static const wchar_t* EventType(std::int32_t level);
    static std::uint32_t EtwSeverity(std::int32_t level);

    std::uint32_t LevelMask() const { return m_levelMask.load(std::memory_order_relaxed); }
    std::uint32_t MaxFileSize() const { return m_maxFileSize; }
    const std::wstring& LogFilePath() const { return m_logFilePath; }
    void SetMaxFileSize(std::uint32_t bytes) { m_maxFileSize = bytes; }

    // A message text longer than this is logged by its head and its length.
    static constexpr std::size_t kMaxLineText = 8 * 1024;

private:
    static constexpr std::uint32_t kKeepFileLoggingWhenDisabled = 0x10;

    CTvQELLogger();
    // Under the write mutex: the kept handle of the current path, opened when missing.
    bool EnsureFileOpen();
    bool AppendToOpenFile(const std::string& bytes);

    // Read without a lock on every call; start, stop, power and scheduler code write them.
    std::atomic<std::uint32_t> m_levelMask;
    std::uint32_t m_maxFileSize;
    std::wstring m_logFilePath;
    std::mutex m_writeMutex;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_etw;
    std::atomic<std::uint32_t> m_telemetryThreadId;
    // The log file, kept open between lines, and the path it was opened for.
    Ostrel::UniqueFile m_file;
    std::wstring m_openPath;
};

}  // namespace Torvan::TVQEL

// One log call per event; the method is the qualified name ("Torvan::TVQEL::CTvFoo::Bar").
// A message the gates filter out costs the two flag tests here and nothing else: no call, and its
// arguments are not evaluated.
#define QELLOG(level, method, ...)                                                                           \
    (::Torvan::TVQEL::CTvQELLogger::Instance().WouldLog((level), false)                                      \
         ? ::Torvan::TVQEL::CTvQELLogger::Instance().Log(true, false, (level), (method), QEL_WFILE, __LINE__, \
                                                         L"", L"", L"", L"", L"", __VA_ARGS__)                \
         : void())
#define QELLOG_INFO(method, ...) QELLOG(::Torvan::TVQEL::kLogInfo, method, __VA_ARGS__)
#define QELLOG_WARN(method, ...) QELLOG(::Torvan::TVQEL::kLogWarn, method, __VA_ARGS__)
#define QELLOG_ERROR(method, ...) QELLOG(::Torvan::TVQEL::kLogError, method, __VA_ARGS__)
#define QELLOG_TRACK(method, ...) QELLOG(::Torvan::TVQEL::kLogTrack, method, __VA_ARGS__)
