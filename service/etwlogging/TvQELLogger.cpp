#include "etwlogging/TvQELLogger.h"

#include "base/EventRecord.h"
#include "base/TvErrorInfo.h"
#include "base/VersionText.h"
#include "etwlogging/LoggingApi.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "Logging/UniqueHandle.h"
#include "base/ITvAnalyticsModel.h"

#include <windows.h>

#include <cstdarg>
#include <ctime>

namespace Torvan::TVQEL {

namespace {

constexpr std::uint32_t kKeepFileLoggingWhenDisabled = 0x10;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kTicksFrom1601To1970 = 116444736000000000ULL;

std::uint64_t NowTicksSince1970() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return ticks - kTicksFrom1601To1970;
}

using Ostrel::UniqueFile;

const wchar_t* OrEmpty(const wchar_t* text) { return text ? text : L""; }

// ETW mode hands the bare text to the ETW logging library; without a logger there it goes
// nowhere. Nothing the library throws reaches the caller of Log.
void WriteToEtw(std::uint32_t severity, const wchar_t* sourceFile, const wchar_t* method, std::int32_t line,
                const std::wstring& text) {
    try {
        ETWLogging::LogMessageF(severity, sourceFile, method, line, L"%s", text.c_str());
    } catch (...) {
    }
}

}  // namespace

CTvQELLogger& CTvQELLogger::Instance() {
    static CTvQELLogger logger;
    return logger;
}

CTvQELLogger::CTvQELLogger()
    : m_levelMask(4),
      m_maxFileSize(10240),
      m_logFilePath(L"QELService.log"),
      m_enabled(true),
      m_etw(false),
      m_telemetryThreadId(0) {
    const ModuleConfig& config = ModuleConfigHolder::Instance().Get();
    m_levelMask = config.m_logLevelMask;
    if (config.m_logSize != 0) m_maxFileSize = config.m_logSize;
    if (!config.m_logFilePath.empty()) m_logFilePath = config.m_logFilePath;
}

void CTvQELLogger::Enable() {
    m_enabled = true;
    m_etw = false;
}

void CTvQELLogger::EnableETW() {
    m_enabled = true;
    m_etw = true;
}

void CTvQELLogger::Disable() { m_enabled = false; }

void CTvQELLogger::Resume() { m_enabled = true; }

void CTvQELLogger::SetConfig(std::uint32_t levelMask, const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    m_levelMask = levelMask;
    m_logFilePath = path;
}

void CTvQELLogger::SetTelemetryThread() { m_telemetryThreadId = GetCurrentThreadId(); }

const wchar_t* CTvQELLogger::LevelName(std::int32_t level) {
    switch (level) {
        case kLogInfo: return L"InfoLog";
        case kLogWarn: return L"WarnLog";
        case kLogError: return L"ErrrLog";
        case kLogTrack: return L"TrackLog";
        default: return L"NormalLog";
    }
}

const wchar_t* CTvQELLogger::EventType(std::int32_t level) {
    switch (level) {
        case kLogInfo: return L"log";
        case kLogWarn: return L"warning";
        case kLogError: return L"exception";
        case kLogTrack: return L"tracking";
        default: return L"genappevent";
    }
}

std::uint32_t CTvQELLogger::EtwSeverity(std::int32_t level) {
    switch (level) {
        case kLogInfo: return 6;
        case kLogError: return 5;
        default: return 1;
    }
}

void CTvQELLogger::Log(bool skipOnTelemetryThread, bool sendToTelemetry, std::int32_t level, const wchar_t* method,
                       const wchar_t* sourceFile, std::int32_t line, const wchar_t* errorId,
                       const wchar_t* component, const wchar_t* channel, const wchar_t* logReferenceId,
                       const wchar_t* responseContext, const wchar_t* format, ...) {
    const bool etw = m_etw;
    if (!(m_enabled || (!etw && (m_levelMask & kKeepFileLoggingWhenDisabled)))) return;
    if (!(etw || sendToTelemetry || (m_levelMask & static_cast<std::uint32_t>(level)))) return;

    std::wstring text;
    va_list args;
    va_start(args, format);
    try {
        text = stringutils::FormatV(format, args);
    } catch (const std::exception&) {
        text.clear();  // a broken format still leaves a line with its place and time
    }
    va_end(args);

    method = OrEmpty(method);
    sourceFile = OrEmpty(sourceFile);
    const std::wstring formatted = FormatLine(level, method, sourceFile, line, text);
    if (etw) {
        WriteToEtw(EtwSeverity(level), sourceFile, method, line, text);
        if (!m_etw) WriteToFile(formatted);
    } else {
        WriteToFile(formatted);
    }

    if (ForwardsFromThisThread(sendToTelemetry, skipOnTelemetryThread)) {
        SendToTelemetry(level, method, ForwardedMessage(level, text, formatted), errorId, component, channel,
                        logReferenceId, responseContext);
    }
}

bool CTvQELLogger::ForwardsFromThisThread(bool sendToTelemetry, bool skipOnTelemetryThread) const {
    return sendToTelemetry && (GetCurrentThreadId() != m_telemetryThreadId || !skipOnTelemetryThread);
}

const std::wstring& CTvQELLogger::ForwardedMessage(std::int32_t level, const std::wstring& text,
                                                   const std::wstring& line) {
    return level == kLogTrack ? text : line;
}

std::wstring CTvQELLogger::FormatLine(std::int32_t level, const wchar_t* method, const wchar_t* sourceFile,
                                      std::int32_t line, const std::wstring& text) const {
    const std::uint64_t ticks = NowTicksSince1970();
    const std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond);
    const unsigned millis = static_cast<unsigned>((ticks - static_cast<std::uint64_t>(seconds) * kTicksPerSecond) / 10000);
    std::tm local{};
    localtime_s(&local, &seconds);
    return stringutils::Format(L"%02d/%02d/%04d %02d:%02d:%02d:%03d %s %u %u %s: %s %s:%d", local.tm_mon + 1,
                               local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, millis,
                               LevelName(level), GetCurrentProcessId(), GetCurrentThreadId(), OrEmpty(method),
                               text.c_str(), OrEmpty(sourceFile), line);
}

std::uint64_t CTvQELLogger::GetFileSize(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.Get(), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

void CTvQELLogger::WriteToFile(const std::wstring& line) {
    try {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (m_logFilePath.empty()) return;
        const bool truncate = GetFileSize(m_logFilePath) > m_maxFileSize;
        UniqueFile file(CreateFileW(m_logFilePath.c_str(), truncate ? GENERIC_WRITE : FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return;  // the line is dropped
        // 8-bit text: ASCII as it is, anything else in UTF-8.
        const std::string bytes = stringutils::ToUtf8(line) + "\r\n";
        DWORD written = 0;
        WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    } catch (const std::exception&) {
        // Logging never takes the caller down; the line is lost.
    }
}

AppEventRecord CTvQELLogger::BuildAppEvent(std::int32_t level, const wchar_t* method, const std::wstring& message,
                                           const wchar_t* errorId, const wchar_t* component, const wchar_t* channel,
                                           const wchar_t* logReferenceId, const wchar_t* responseContext) {
    AppEventRecord record;
    const std::time_t now = std::time(nullptr);
    record.applicationid = Constants::CoreAppId;
    record.eventtype = EventType(level);
    record.sourceid = L"NULL";
    record.timestamp = std::to_wstring(static_cast<long long>(now));
    record.qel_evtcr_time = std::to_wstring(static_cast<long long>(stringutils::LocalTimeAsEpoch(now)));
    record.machinename = ModuleConfigHolder::Instance().Get().m_computerName;
    record.message = message;
    record.methodname = OrEmpty(method);
    record.severity = L"critical";
    record.errorid = OrEmpty(errorId);
    if (level == kLogTrack) {
        record.component = OrEmpty(component);
        record.logreferenceid = OrEmpty(logReferenceId);
        record.responsecontext = OrEmpty(responseContext);
        record.additionalinfo = std::wstring(L"&Channel=") + OrEmpty(channel);
    } else {
        record.component = OrEmpty(method);
    }
    return record;
}

bool CTvQELLogger::SendToTelemetry(std::int32_t level, const wchar_t* method, const std::wstring& message,
                                   const wchar_t* errorId, const wchar_t* component, const wchar_t* channel,
                                   const wchar_t* logReferenceId, const wchar_t* responseContext) {
    const AppEventRecord record =
        BuildAppEvent(level, method, message, errorId, component, channel, logReferenceId, responseContext);
    ITvAnalyticsModel* model = ModuleConfigHolder::Instance().Get().m_pAnalyticsModel;
    if (!model) return false;
    EventRecord event;
    record.ToEventRecord(event);
    return model->Report(event);
}

void AppEventRecord::ToEventRecord(EventRecord& out) const {
    out = EventRecord(EventRecord::kFormatJson, 0);
    out.m_marker = 1;

    out.SetValue(L"applicationid", applicationid);
    out.SetValue(L"eventtype", eventtype);
    out.SetValue(L"timestamp", timestamp);
    if (!sourceid.empty()) out.SetValue(L"sourceid", sourceid);
    out.SetValue(L"qel_evtcr_time", qel_evtcr_time);

    const std::pair<const wchar_t*, const std::wstring*> fields[] = {
        {L"datacenter", &datacenter},
        {L"machinename", &machinename},
        {L"component", &component},
        {L"methodname", &methodname},
        {L"appdomainname", &appdomainname},
        {L"callduration", &callduration},
        {L"callingapplication", &callingapplication},
        {L"createdby", &createdby},
        {L"errorid", &errorid},
        {L"logreferenceid", &logreferenceid},
        {L"logtype", &logtype},
        {L"message", &message},
        {L"priority", &priority},
        {L"requestcontext", &requestcontext},
        {L"responsecontext", &responsecontext},
        {L"severity", &severity},
        {L"stacktrace", &stacktrace},
        {L"statedata", &statedata},
        {L"url", &url},
    };
    for (const auto& [key, value] : fields)
        if (!value->empty()) out.SetEventDataValue(key, *value);

    std::wstring info = additionalinfo + L" qel_version=" + NormalizeVersionString(kProductVersion);
    ModuleConfigHolder& holder = ModuleConfigHolder::Instance();
    if (holder.IsActive()) info += L" platform=" + holder.Get().m_osName;
    out.SetEventDataValue(L"additionalinfo", info);
}

}  // namespace Torvan::TVQEL
