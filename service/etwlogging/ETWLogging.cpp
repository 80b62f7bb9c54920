/*
 * Sends log messages as ETW events and follows the sessions that switch the provider on and off.
 * InitializeEx loads the settings and sets up a listener; Register then announces the provider,
 * and ETW reports back through ControlCallback to OnControl, which stores the session handle and
 * lets the listener set the enabled state and the threshold. Log, LogF, LogText and LogFormatted
 * lead to LogV, which filters, formats, converts to UTF-8 and sends. The lock serialises
 * registering and unregistering; the logging path does not take it.
 */
#include "etwlogging/ETWLogging.h"

#include "etwlogging/ETWConfigurationListener.h"
#include "etwlogging/EtwEvent.h"
#include "etwlogging/ModuleInfo.h"
#include "etwlogging/TextFormat.h"

#include "Logging/PathUtils.h"

#include <memory>

namespace ETWLogging {

namespace {

constexpr std::uint32_t kEnableEvents = WMI_ENABLE_EVENTS;    // 4
constexpr std::uint32_t kDisableEvents = WMI_DISABLE_EVENTS;  // 5

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CriticalSectionLock() { LeaveCriticalSection(&m_cs); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

}  // namespace

CETWLogging::CETWLogging(ITraceApi& api) : m_api(api) { InitializeCriticalSectionAndSpinCount(&m_lock, 4000); }

CETWLogging::~CETWLogging() {
    // Unregistering comes first: it needs the lock, and it ends the callbacks that would use the
    // listener.
    if (m_registered.load()) Shutdown();
    m_listener.reset();
    DeleteCriticalSection(&m_lock);
}

std::uint32_t CETWLogging::Initialize(const wchar_t* component, HMODULE module, const wchar_t* suffix,
                                      LoggingConfigListenerIf* listener) {
    return InitializeEx(nullptr, component, module, suffix, listener);
}

std::uint32_t CETWLogging::InitializeEx(const wchar_t* appName, const wchar_t* component, HMODULE module,
                                        const wchar_t* suffix, LoggingConfigListenerIf* listener) {
    // Takes ownership at once, so the listener is freed on the early returns too.
    std::unique_ptr<LoggingConfigListenerIf> given(listener);
    if (m_registered.load()) return kErrorAlreadyInitialized;
    if ((component && !*component) || (suffix && !*suffix)) return ERROR_INVALID_PARAMETER;
    m_component = component ? component : L"";
    m_suffix = suffix ? suffix : L"";
    if (!m_properties.Load(appName)) return ERROR_INVALID_PARAMETER;

    m_processImageName = GetModuleName(nullptr, false);
    m_moduleName = GetModuleName(module, true);
    BuildQualifiedName();

    if (given) {
        m_listener = std::move(given);
    } else {
        auto own = std::make_unique<CETWConfigurationListener>(m_properties);
        own->Attach(this);
        m_listener = std::move(own);
    }
    // Applies the registry overrides before a session has enabled the provider. The built-in
    // listener asks for the component and qualified names, so both have to be set by now.
    m_listener->OnConfigurationChange(1, kSeverityInformation, 0);

    m_processId = GetCurrentProcessId();
    const ModuleInfo& info = ModuleInfo::Get();
    m_moduleFileName = info.fileName;
    m_moduleVersion = info.version;
    SetEventClassGuid();
    return 0;
}

std::uint32_t CETWLogging::Register() {
    if (m_registered.load()) return 0;
    CriticalSectionLock lock(m_lock);
    // Another thread may have registered while this one waited for the lock.
    if (m_registered.load()) return 0;
    // The structure keeps a pointer to m_eventClassGuid, which SetEventClassGuid must have filled
    // in already.
    m_eventClass = TRACE_GUID_REGISTRATION{&m_eventClassGuid, nullptr};
    TRACEHANDLE handle = 0;
    // ETW can call ControlCallback before this returns if a session has the provider enabled
    // already, so the listener has to be in place. OnControl does not take the lock itself.
    const ULONG result = m_api.RegisterGuids(&CETWLogging::ControlCallback, this, m_properties.providerGuid,
                                                  m_eventClass, handle);
    if (m_registrationHandle != 0 && m_registrationHandle != handle) m_api.UnregisterTraceGuids(m_registrationHandle);
    m_registrationHandle = handle;
    // A failed registration is reported once, with the first message, and not tried again.
    m_registered.store(true);
    return result;
}

std::uint32_t CETWLogging::Unregister() {
    CriticalSectionLock lock(m_lock);
    std::uint32_t result = 0;
    if (m_registrationHandle != 0) result = m_api.UnregisterTraceGuids(m_registrationHandle);
    m_registrationHandle = 0;
    m_registered.store(false);
    return result;
}

void CETWLogging::Shutdown() {
    // Switches logging off before the registration goes, so new messages stop at the test in LogV.
    SetEnabled(0);
    Unregister();
}

std::uint32_t CETWLogging::Uninitialize() {
    if (!m_registered.load()) return 0;
    Shutdown();
    return 0;
}

// ETW hands back as context the pointer given in Register, so the logger has to stay alive until
// Unregister has run.
ULONG WINAPI CETWLogging::ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG*, PVOID buffer) {
    auto* logger = static_cast<CETWLogging*>(context);
    if (!logger) return ERROR_INVALID_PARAMETER;
    return logger->OnControl(static_cast<std::uint32_t>(requestCode), buffer);
}

std::uint32_t CETWLogging::OnControl(std::uint32_t requestCode, void* buffer) {
    if (requestCode == kEnableEvents) {
        const TRACEHANDLE session = m_api.GetTraceLoggerHandle(buffer);
        if (session == static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE)))
            return GetLastError();
        // Stored before the listener switches logging on, so the first messages let through have a
        // session to go to. The disable branch goes the other way round for the same reason.
        m_sessionHandle.store(session);
        if (m_listener) {
            const UCHAR level = m_api.GetTraceEnableLevel(session);
            if (level == 0) return GetLastError();
            const ULONG flags = m_api.GetTraceEnableFlags(session);
            m_listener->OnConfigurationChange(1, level, flags);
        }
        return 0;
    }
    if (requestCode == kDisableEvents) {
        if (m_listener) m_listener->OnConfigurationChange(0, GetSeverity(), 0);
        m_sessionHandle.store(0);
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

bool CETWLogging::IsLevelEnabled(std::uint32_t severity) {
    // Relaxed access is enough, since the threshold guards no other data; a message logged during
    // a change may be judged by either value.
    return severity >= m_threshold.load(std::memory_order_relaxed) || severity == kSeverityInformation;
}

void CETWLogging::SetSeverity(std::uint32_t severity) {
    // Values out of range, as a session or the registry may supply, are pulled to the nearest
    // limit rather than refused.
    if (severity < kSeverityNormal) severity = kSeverityNormal;
    if (severity > kSeverityVerbose) severity = kSeverityVerbose;
    m_threshold.store(severity, std::memory_order_relaxed);
}

std::uint32_t CETWLogging::LogV(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                std::int32_t line, const wchar_t* format, va_list args) {
    if (!format) return ERROR_INVALID_PARAMETER;
    if (!IsEnabled() || !IsLevelEnabled(severity)) return 0;

    wchar_t text[kMessageBuffer];
    bool cut = false;
    std::size_t length = internal::FormatTruncated(text, kMessageBuffer, format, args, &cut);
    // A cut text is sent as the whole buffer, its terminator included.
    if (cut) length = kMessageBuffer;

    // The UTF-8 form goes into the unused tail of the wide buffer when it fits there.
    char* message = nullptr;
    std::unique_ptr<char[]> heap;
    int messageLength = 0;
    if (length > 0) {
        messageLength = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (messageLength < 0) messageLength = 0;
        // UTF-8 needs at most 3 bytes for one UTF-16 unit, so in a buffer of N units a text of L
        // units fits for certain while 3L <= 2(N - L), that is up to 2N/5. A cut text leaves a
        // tail of 0 and goes to the heap.
        const std::size_t tail = (kMessageBuffer - length) * sizeof(wchar_t);
        if (static_cast<std::size_t>(messageLength) <= tail) {
            // Overwrites the terminator, which is no longer needed because the lengths are passed
            // explicitly; source and target do not overlap.
            message = reinterpret_cast<char*>(text + length);
        } else {
            heap = std::make_unique<char[]>(static_cast<std::size_t>(messageLength));
            message = heap.get();
        }
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message, messageLength, nullptr, nullptr);
    }

    PayloadBuffer payload;
    EventPayload fields;
    fields.processId = m_processId;
    fields.threadId = GetCurrentThreadId();
    fields.processImageName = m_processImageName;
    fields.file = file ? file : L"";
    fields.function = function ? function : L"";
    fields.line = line;
    fields.moduleFileName = m_moduleFileName;
    fields.moduleVersion = m_moduleVersion;
    fields.component = m_component;
    fields.messageLength = static_cast<std::uint64_t>(messageLength);
    BuildPayload(fields, payload);

    TraceEventRecord record;
    // The message lies in text or heap, so both have to live until TraceEvent returns.
    FillEventRecord(record, ToEventLevel(severity), payload, message, static_cast<std::uint32_t>(messageLength));
    // Without a session that enabled the provider the event is simply lost.
    m_api.TraceEvent(m_sessionHandle.load(), &record.header);
    return 0;
}

std::uint32_t CETWLogging::LogFormatted(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                        std::int32_t line, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::uint32_t result = LogV(severity, file, function, line, format, args);
    va_end(args);
    return result;
}

std::uint32_t CETWLogging::LogText(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                   std::int32_t line, const wchar_t* text) {
    try {
        // The text is passed as an argument, so a percent sign in it is not taken for a format.
        // Exceptions end here and become the result 1.
        return LogFormatted(severity, file, function, line, L"%s", text ? text : L"");
    } catch (...) {
        return 1;
    }
}

std::uint32_t CETWLogging::Log(const wchar_t* file, const wchar_t* function, std::int32_t line,
                               std::uint32_t severity, const wchar_t* text) {
    LogText(severity, file, function, line, text);
    return 0;
}

std::uint32_t CETWLogging::LogF(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                std::int32_t line, const wchar_t* format, ...) {
    // Tested here as well as in LogV, to spare the formatting of messages that would be dropped.
    if (!IsEnabled() || !IsLevelEnabled(severity) || !format || !*format) return 0;
    va_list args;
    va_start(args, format);
    std::wstring text;
    try {
        // Formats at full length, but LogV still cuts the result to kMessageBuffer.
        text = internal::FormatUnlimited(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return LogText(severity, file, function, line, text.c_str());
}

void CETWLogging::SetEventClassGuid() { m_eventClassGuid = kEventClassGuid; }

std::wstring CETWLogging::GetModuleName(HMODULE module, bool stripExtension) {
    std::wstring folder, name;
    Ostrel::SplitModulePath(module, folder, false, name);
    if (stripExtension) {
        // Only the last extension goes: core.v2.dll becomes core.v2.
        const std::size_t dot = name.find_last_of(L'.');
        if (dot != std::wstring::npos) name.resize(dot);
    }
    return name;
}

void CETWLogging::BuildQualifiedName() {
    // Component Core in module agent gives Core\agent, which the listener appends to the provider
    // key as a sub-key path.
    m_qualifiedName = m_moduleName.empty() ? m_component : m_component + L"\\" + m_moduleName;
}

void CETWLogging::FillEventContext(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                   EventContext& record) {
    record.processId = m_processId;
    record.threadId = GetCurrentThreadId();
    record.processImageName = m_processImageName;
    record.file = file ? file : L"";
    record.function = function ? function : L"";
    record.line = line;
    record.component = m_component;
    record.moduleVersion = m_moduleVersion;
    // A module file name set by the caller is kept, unlike the other fields, which are
    // overwritten.
    if (record.moduleFileName.empty()) record.moduleFileName = m_moduleFileName;
}

}  // namespace ETWLogging
