// The classic (MOF) ETW event provider of the ETW logging library: registers the application's
// provider on its first message, follows the session's enable notifications, and sends each
// message as one event of the layout in EtwEvent.h.
#pragma once

#include "etwlogging/ETWAppProperties.h"
#include "etwlogging/LoggingIf.h"
#include "etwlogging/TraceApi.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

namespace ETWLogging {

// Log calls, session notifications and configuration changes can meet here on different threads.
// The fields they share for quick checks (registered, enabled, threshold, session handle) are
// therefore atomics, while the strings and the registration handle are plain and need outside
// ordering.
class CETWLogging : public CLoggingIf_ex {
public:
    // Longest message text, terminator included.
    static constexpr std::size_t kMessageBuffer = 2080;

    // The API is held by reference and not owned, so an object passed here must outlive the
    // logger, its destructor included.
    explicit CETWLogging(ITraceApi& api = SystemTraceApi());
    ~CETWLogging() override;
    // A copy would be wrong twice over: a CRITICAL_SECTION may not be copied or moved, and the
    // control callback gets the logger's address as its context, so the object has to stay where
    // it was built.
    CETWLogging(const CETWLogging&) = delete;
    CETWLogging& operator=(const CETWLogging&) = delete;

    // CLoggingIf
    std::uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* suffix,
                             LoggingConfigListenerIf* listener) override;
    std::uint32_t Register() override;
    // Copies a plain string without a lock, so the call must not run while the name is being
    // rebuilt.
    void GetQualifiedName(std::wstring& out) override { out = m_qualifiedName; }
    void GetComponentName(std::wstring& out) override { out = m_component; }
    std::uint32_t Uninitialize() override;
    // Relaxed order is enough because the flag publishes no other data; a log call running at the
    // same moment may still see the old value.
    void SetEnabled(std::uint32_t enabled) override { m_enabled.store(enabled, std::memory_order_relaxed); }
    bool IsEnabled() override { return m_enabled.load(std::memory_order_relaxed) != 0; }
    std::uint32_t LogF(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                       const wchar_t* format, ...) override;
    std::uint32_t Log(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                      const wchar_t* text) override;
    bool IsLevelEnabled(std::uint32_t severity) override;
    // The size and entry limits belong to file logging. Here they are accepted and dropped, and
    // the getters answer 0.
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }
    void SetSeverity(std::uint32_t severity) override;
    std::uint32_t GetSeverity() override { return m_threshold.load(std::memory_order_relaxed); }
    // Reference counting is inert: Release deletes nothing and its 0 does not mean the object is
    // gone. The owner has to destroy the logger itself.
    std::int32_t AddRef() override { return 0; }
    std::int32_t Release() override { return 0; }

    // CLoggingIf_ex
    std::uint32_t InitializeEx(const wchar_t* appName, const wchar_t* component, HMODULE module,
                               const wchar_t* suffix, LoggingConfigListenerIf* listener) override;
    std::uint32_t LogText(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                          const wchar_t* text) override;
    std::uint32_t LogV(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                       const wchar_t* format, va_list args) override;
    std::uint32_t LogFormatted(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                               std::int32_t line, const wchar_t* format, ...) override;
    std::uint32_t OnControl(std::uint32_t requestCode, void* buffer) override;
    void SetEventClassGuid() override;
    std::wstring GetModuleName(HMODULE module, bool stripExtension) override;
    void BuildQualifiedName() override;
    std::uint32_t Unregister() override;
    void Shutdown() override;
    // Severity 6 lies outside the class levels 1 to 5 and is sent as 3; other values pass
    // unchanged, so 4 stays 4.
    std::uint32_t ToEventLevel(std::uint32_t severity) override { return severity == 6 ? 3 : severity; }
    void FillEventContext(const wchar_t* file, const wchar_t* function, std::int32_t line,
                          EventContext& record) override;

    const internal::ETWAppProperties& Properties() const { return m_properties; }
    // A snapshot: a notification may replace the handle right after it is read.
    TRACEHANDLE SessionHandle() const { return m_sessionHandle.load(); }
    bool IsRegistered() const { return m_registered.load(); }

    // The provider's control callback; the context is the logger.
    static ULONG WINAPI ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                        PVOID buffer);

private:
    ITraceApi& m_api;
    std::atomic<bool> m_registered{false};
    // A raw Windows object with no constructor of its own: it must be initialized before the first
    // Enter and deleted once no thread can use it.
    CRITICAL_SECTION m_lock;
    DWORD m_processId = 0;
    GUID m_eventClassGuid{};
    // This Windows structure holds a pointer to its GUID, not a copy, so the GUID it refers to
    // must stay in place while it is in use.
    TRACE_GUID_REGISTRATION m_eventClass{};
    // Owned: the listener is deleted with the logger, so no pointer to it may be used after that.
    std::unique_ptr<LoggingConfigListenerIf> m_listener;
    // Written by control notifications on system threads and by the listener.
    std::atomic<std::uint32_t> m_enabled{1};
    // Until a notification or the listener says otherwise, logging is on with threshold 3.
    std::atomic<std::uint32_t> m_threshold{3};
    std::wstring m_component;
    std::wstring m_suffix;
    std::wstring m_processImageName;
    std::wstring m_moduleName;
    std::wstring m_qualifiedName;
    std::wstring m_moduleFileName;
    std::wstring m_moduleVersion;
    std::atomic<TRACEHANDLE> m_sessionHandle{0};
    // Identifies the provider's registration, whereas m_sessionHandle identifies the session that
    // events go to; the two are not interchangeable. It is not atomic, so registering and
    // unregistering must not overlap.
    TRACEHANDLE m_registrationHandle = 0;
    internal::ETWAppProperties m_properties;
};

}  // namespace ETWLogging
