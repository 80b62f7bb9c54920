#include "etwlogging/TvQELLogger.h"

#include "base/EventRecord.h"
#include "base/LogText.h"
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
#include <cwchar>
#include <ctime>

namespace Torvan::TVQEL {

namespace {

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
    // The file of the old path is let go at once, not at the next line.
    if (path != m_openPath) {
        m_file.Reset();
        m_openPath.clear();
    }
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
    const std::uint32_t mask = m_levelMask;
    if (!(m_enabled || (!etw && (mask & kKeepFileLoggingWhenDisabled)))) return;
    if (!(etw || sendToTelemetry || (mask & static_cast<std::uint32_t>(level)))) return;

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
    // No one line, whoever logs it, may by itself fill the file and so empty the history before
    // it: the file and ETW get the head of a longer text and its length. Analytics, which bounds
    // its events itself, still gets the text whole.
    const bool cut = text.size() > kMaxLineText;
    const std::wstring shortened = cut ? CappedText(text, kMaxLineText) : std::wstring();
    const std::wstring& logged = cut ? shortened : text;
    const std::wstring formatted = FormatLine(level, method, sourceFile, line, logged);
    if (etw) {
        WriteToEtw(EtwSeverity(level), sourceFile, method, line, logged);
        if (!m_etw) WriteToFile(formatted);
    } else {
        WriteToFile(formatted);
    }

    if (ForwardsFromThisThread(sendToTelemetry, skipOnTelemetryThread)) {
        const std::wstring whole = cut ? FormatLine(level, method, sourceFile, line, text) : std::wstring();
        SendToTelemetry(level, method, ForwardedMessage(level, text, cut ? whole : formatted), errorId, component,
                        channel, logReferenceId, responseContext);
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
    // "%02d/%02d/%04d %02d:%02d:%02d:%03d %s %u %u %s: %s %s:%d", with the fixed-width head formatted
    // once and the texts of any length appended as they are.
    wchar_t head[96] = {};
    const int headLength = _snwprintf(head, std::size(head) - 1, L"%02d/%02d/%04d %02d:%02d:%02d:%03d %s %u %u ",
                                      local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                                      local.tm_min, local.tm_sec, millis, LevelName(level),
                                      static_cast<unsigned>(GetCurrentProcessId()),
                                      static_cast<unsigned>(GetCurrentThreadId()));
    method = OrEmpty(method);
    sourceFile = OrEmpty(sourceFile);
    const std::size_t methodLength = wcslen(method), sourceLength = wcslen(sourceFile);
    std::wstring out;
    out.reserve(static_cast<std::size_t>(headLength > 0 ? headLength : 0) + methodLength + text.size() + sourceLength +
                16);
    if (headLength > 0) out.append(head, static_cast<std::size_t>(headLength));
    out.append(method, methodLength);
    out.append(L": ");
    out.append(text);
    out.push_back(L' ');
    out.append(sourceFile, sourceLength);
    out.push_back(L':');
    out.append(std::to_wstring(line));
    return out;
}

std::uint64_t CTvQELLogger::GetFileSize(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.Get(), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

// The file is text: every line break inside a message goes out as CR LF, like the one that ends
// the line. A CR LF that is already there stays one.
std::string ToFileText(const std::wstring& line) {
    std::string out;
    out.reserve(line.size() + 8);
    wchar_t previous = 0;
    for (const wchar_t c : line) {
        if (c >= 0x80) {
            out.clear();
            break;  // not plain ASCII: converted as a whole below
        }
        if (c == L'\n' && previous != L'\r') out.push_back('\r');
        out.push_back(static_cast<char>(c));
        previous = c;
    }
    if (out.empty() && !line.empty()) {
        // 8-bit text: ASCII as it is, anything else in UTF-8.
        const std::string utf8 = stringutils::ToUtf8(line);
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) out.push_back('\r');
            out.push_back(utf8[i]);
        }
    }
    out += "\r\n";
    return out;
}

}  // namespace

bool CTvQELLogger::EnsureFileOpen() {
    if (m_file && m_openPath == m_logFilePath) return true;
    m_file.Reset();
    m_openPath.clear();
    // Append-only, so every write lands at the file's end as it is at that moment; shared for
    // reading and writing, because the callback, report and other verb processes write the same
    // file, and may empty it, while this handle stays open.
    m_file.Reset(CreateFileW(m_logFilePath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!m_file) return false;
    m_openPath = m_logFilePath;
    return true;
}

bool CTvQELLogger::AppendToOpenFile(const std::string& bytes) {
    // The size comes from the file itself: another process may have written or emptied it since
    // the last line.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file.Get(), &size)) size.QuadPart = 0;
    if (static_cast<std::uint64_t>(size.QuadPart) > m_maxFileSize) {
        // An append-only handle cannot shorten the file; one opened for this alone empties it, and
        // the line that found it too long becomes its first line.
        Ostrel::UniqueFile truncating(CreateFileW(m_openPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        (void)truncating;
    }
    DWORD written = 0;
    return WriteFile(m_file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

void CTvQELLogger::WriteToFile(const std::wstring& line) {
    try {
        const std::string bytes = ToFileText(line);
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (m_logFilePath.empty()) return;
        if (!EnsureFileOpen()) return;  // the line is dropped
        if (AppendToOpenFile(bytes)) return;
        // A handle that stopped working is replaced once; the line is lost only if that fails too.
        m_file.Reset();
        m_openPath.clear();
        if (EnsureFileOpen() && !AppendToOpenFile(bytes)) {
            m_file.Reset();
            m_openPath.clear();
        }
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
