// The log controller of one process: owns the ETW trace session an application's provider writes
// into, starts it with the application's settings, keeps a bounded set of rotated trace files,
// follows the application's logging keys, suspends logging through connected standby, and stops,
// restarts or flushes the session on request.
#pragma once

#include "logcontroller/CSMonitor.h"
#include "logcontroller/LogControllerIf.h"
#include "logcontroller/Registry/MonitoredRegKey.h"
#include "logcontroller/TraceSessionApi.h"

#include "etwlogging/ETWAppProperties.h"

#include "Logging/UniqueHandle.h"

#include <windows.h>
#include <wmistr.h>
#include <evntrace.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ETWLogging {

// The session properties record: the system's structure followed by the session name and the
// trace file name, 1024 characters each.
struct SessionProperties {
    EVENT_TRACE_PROPERTIES header;
    wchar_t loggerName[1024];
    wchar_t logFileName[1024];
};
static_assert(sizeof(SessionProperties) == 4216, "the record's layout is fixed");

struct ControllerSettings {
    DWORD bufferSize = 9;
    DWORD maxBuffers = 256;
    DWORD minBuffers = static_cast<DWORD>(-1);  // -1: twice the number of processors
    DWORD flushTimer = 0;
    DWORD fileMode = EVENT_TRACE_USE_PAGED_MEMORY | EVENT_TRACE_FILE_MODE_CIRCULAR;
    DWORD fileSize = 16;
    DWORD filesToKeep = 10;
    DWORD severity = 4;
};

struct BackupFile {
    FILETIME lastWrite{};
    std::wstring path;
};

class CLogController : public CLogControllerIf, public ICStandbyListener {
public:
    explicit CLogController(ITraceSessionApi& traceApi = SystemTraceSessionApi());
    CLogController(const CLogController&) = delete;
    CLogController& operator=(const CLogController&) = delete;
    ~CLogController() override;

    DWORD Start() override;
    DWORD Stop(bool stopSession) override;
    DWORD RestartSession() override;
    DWORD FlushBuffers() override;
    DWORD Init(const wchar_t* appId) override;
    void Describe(std::wstring& out) override;

    void OnConnectedStandby(bool entering) override;

    const ControllerSettings& Settings() const { return m_settings; }
    const internal::ETWAppProperties& Properties() const { return m_properties; }
    bool OwnsSession() const { return static_cast<bool>(m_ownershipMutex); }
    bool InStandby() const { return m_standby; }
    TRACEHANDLE SessionHandle() const { return m_sessionHandle; }
    bool HasStandbyMonitor() const { return static_cast<bool>(m_monitor); }

protected:
    virtual bool LoadAppProperties(const wchar_t* appId);
    virtual DWORD PrepareLogFolder();
    virtual bool BuildSessionProperties(std::unique_ptr<SessionProperties>& out);
    virtual DWORD AcquireSessionMutex();
    virtual HANDLE CreateSessionMutex();
    virtual bool BuildMutexSecurity(SECURITY_ATTRIBUTES& attributes, std::vector<std::uint8_t>& storage);
    virtual bool QuerySession(SessionProperties& properties);
    virtual DWORD StartSession(bool rotate);
    virtual DWORD StartController();
    virtual DWORD StopController(bool stopSession);
    virtual DWORD FlushSession();
    virtual DWORD StopSession();
    virtual DWORD RotateLogFile();
    virtual DWORD BackupLogFile();
    virtual void ListBackupFiles(std::vector<BackupFile>& out);
    virtual DWORD DeleteOldBackups(std::vector<BackupFile>& files);
    virtual DWORD WatchLoggingKey();
    virtual DWORD OnLoggingKeyChanged();
    virtual void MigrateLoggingSettings();
    virtual bool IsShutdownRequested();
    virtual void ReadControllerSettings();
    virtual void ReadSeverity();
    // Only Windows 8 and later have connected standby; null elsewhere.
    virtual std::unique_ptr<CCSMonitor> MakeStandbyMonitor();

private:
    ITraceSessionApi& m_trace;
    bool m_initialised = false;
    std::atomic<std::uint32_t> m_backupCounter{0};
    // Also written by the key watcher and the standby monitor threads.
    std::atomic<TRACEHANDLE> m_sessionHandle{0};
    Ostrel::UniqueKernelHandle m_ownershipMutex;
    Ostrel::monitored_reg_key m_keyWatcher;
    internal::ETWAppProperties m_properties;
    ControllerSettings m_settings;
    std::atomic<bool> m_standby{false};
    std::unique_ptr<CCSMonitor> m_monitor;
};

}  // namespace ETWLogging
