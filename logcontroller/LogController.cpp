/*
 * Runs an application's ETW trace session under a named mutex whose existence marks the owner.
 * Init comes first, because the session name, paths and registry keys used by the other operations
 * are loaded there. Start takes the mutex, loads the settings from the registry, moves the old
 * trace file aside and begins tracing; Stop gives the mutex up and ends the session if asked. The
 * registry watch and the standby monitor call in on their own threads, sharing the settings, the
 * session handle and the standby flag with the caller.
 */
#include "logcontroller/LogController.h"

#include "Logging/OSInfo.h"
#include "Logging/ObfuscatedRegKey.h"
#include "Logging/PathUtils.h"
#include "Logging/ProtectedFolders.h"
#include "Logging/RegKey.h"

#include <aclapi.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <new>

namespace ETWLogging {

namespace {

// READ_CONTROL with query, set, create-subkey, enumerate and notify rights.
constexpr REGSAM kKeyAccess = 0x2001F;
constexpr DWORD kMaxFilesToKeep = 50;
// Must match the array lengths in SessionProperties, since CopyTruncated relies on it and is not
// given the target's size.
constexpr size_t kNameCapacity = 1024;
// Result codes of the controller beyond the system's usual names.
constexpr DWORD kAlreadyInitialised = 4055;
// Returned when this object itself holds the mutex; another holder gives ERROR_NOT_OWNER instead.
constexpr DWORD kAlreadyOwned = 1307;

// A failed mutex creation must never read as success, even when the failing step left no error.
DWORD LastErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

// FindFirstFileW reports failure as INVALID_HANDLE_VALUE, not null, and its handles are closed
// with FindClose, so the kernel handle wrapper does not fit.
struct FindHandleTraits {
    static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) noexcept { FindClose(h); }
};

std::wstring GuidText(const GUID& g) {
    wchar_t text[64] = {};
    swprintf(text, 64, L"{%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return text;
}

DWORD ProcessorCount() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

// Copies at most 1023 characters, so the terminator has room even when the name is cut.
void CopyTruncated(wchar_t* target, const std::wstring& source) {
    const size_t n = std::min(source.size(), kNameCapacity - 1);
    wmemcpy(target, source.c_str(), n);
    target[n] = L'\0';
}

// A missing or unreadable value leaves the setting as it was. After a value is deleted from the
// registry, the last one read therefore stays in force, not the default.
void ReadDword(Ostrel::CRegKey& key, const wchar_t* name, DWORD& setting) {
    DWORD value = 0;
    if (key.QueryDWORDValue(name, value) == ERROR_SUCCESS) setting = value;
}

}  // namespace

CLogController::CLogController(ITraceSessionApi& traceApi) : m_trace(traceApi) {}

// Virtual calls made here reach this class's own versions, not a derived class's overrides.
CLogController::~CLogController() {
    // The session keeps running: only the key watch and the ownership end here.
    if (OwnsSession()) {
        StopController(false);
    } else if (m_initialised && AcquireSessionMutex() == ERROR_SUCCESS) {
        StopController(false);
    }
    // The monitor thread calls back into this object, so it has to be gone before the members it
    // uses are destroyed.
    m_monitor.reset();
    m_keyWatcher.stop_and_close();
}

// A failed step leaves m_initialised false, so Init can be called again. The monitor starts only
// after the properties are loaded, because its Start may call OnConnectedStandby at once, and that
// reads the severity key and stops the session by name.
DWORD CLogController::Init(const wchar_t* appId) {
    if (m_initialised) return kAlreadyInitialised;
    if (!appId || !LoadAppProperties(appId)) return ERROR_INVALID_PARAMETER;
    const DWORD folder = PrepareLogFolder();
    if (folder != ERROR_SUCCESS) return folder;
    m_monitor = MakeStandbyMonitor();
    // Without the monitor the controller simply never suspends for standby.
    if (m_monitor) m_monitor->Start(this);
    m_initialised = true;
    return ERROR_SUCCESS;
}

std::unique_ptr<CCSMonitor> CLogController::MakeStandbyMonitor() {
    Ostrel::internal::OSInfoProxy<Ostrel::WinOSVersionAPI> os;
    // The comparison relies on the system identifiers rising with the Windows version. A failed
    // allocation also gives null, which Init treats like a system without standby.
    if (os.GetOSId() <= Ostrel::kOSWindows7) return nullptr;
    return std::unique_ptr<CCSMonitor>(new (std::nothrow) CCSMonitor());
}

DWORD CLogController::Start() {
    if (IsShutdownRequested()) return ERROR_INVALID_STATE;
    const DWORD acquired = AcquireSessionMutex();
    if (acquired != ERROR_SUCCESS) return acquired;
    return StartController();
}

// A controller that does not own the session may still stop it if nobody else does: it takes the
// mutex first, and StopController releases it again. While another controller holds the mutex, the
// result is ERROR_NOT_OWNER and nothing is stopped.
DWORD CLogController::Stop(bool stopSession) {
    if (!OwnsSession()) {
        const DWORD acquired = AcquireSessionMutex();
        if (acquired != ERROR_SUCCESS) return acquired;
    }
    return StopController(stopSession);
}

DWORD CLogController::RestartSession() {
    // Keeps the mutex object alive for the call, whether or not this process owns the session.
    SetLastError(ERROR_SUCCESS);
    Ostrel::UniqueKernelHandle keepAlive(CreateSessionMutex());
    if (!keepAlive) return LastErrorOr(ERROR_FUNCTION_FAILED);
    // The start depends on a successful stop: if no session of this name is running, StopSession
    // gives ERROR_FILE_NOT_FOUND, and that is returned without starting one.
    DWORD result = StopController(true);
    if (result == ERROR_SUCCESS) result = StartController();
    return result;
}

// Ownership is not required: the session is found by name, so one started by another process can
// be flushed too.
DWORD CLogController::FlushBuffers() {
    SetLastError(ERROR_SUCCESS);
    Ostrel::UniqueKernelHandle keepAlive(CreateSessionMutex());
    if (!keepAlive) return LastErrorOr(ERROR_FUNCTION_FAILED);
    return FlushSession();
}

void CLogController::Describe(std::wstring& out) {
    out = L"App ID: " + m_properties.applicationName + L"\nSession name: " + m_properties.sessionName +
          L"\nSession ID: " + GuidText(m_properties.sessionId) + L"\nLog Path: " + m_properties.logPath +
          L"\nETL Path: " + m_properties.etlPath + L"\nETL File Name: " + m_properties.etlFile +
          L"\nProvider GUID: " + GuidText(m_properties.providerGuid) + L"\n";
}

bool CLogController::LoadAppProperties(const wchar_t* appId) { return m_properties.Load(appId); }

DWORD CLogController::PrepareLogFolder() {
    // The trace files' folder under ProgramData is checked and protected like every data tree of
    // the product: the session writes through none that a user planted or may write in.
    const std::wstring& root = m_properties.commonDataFolder;
    const std::wstring& path = m_properties.etlPath;
    // Takes the protected route only for a path truly below the root. With root C:\ProgramData,
    // the path C:\ProgramData\A\B passes on "A\B", while C:\ProgramDataX\A fails the separator
    // test. The length test rules out an empty remainder. The comparison is case-sensitive, and
    // paths that do not match are created as plain folders below.
    if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == L'\\') {
        Ostrel::FolderRefusal refusal;
        if (Ostrel::MakeProtectedFolders(root, path.substr(root.size() + 1), &refusal)) return ERROR_SUCCESS;
        return refusal.error != 0 ? refusal.error : ERROR_ACCESS_DENIED;
    }
    DWORD error = 0;
    if (Ostrel::CreateDirectoryTree(m_properties.etlPath.c_str(), &error)) return ERROR_SUCCESS;
    return error != 0 ? error : ERROR_INVALID_PARAMETER;
}

// Builds a fresh record for each operation, because the system writes its answers into the one it
// is given. BufferSize in Wnode covers the whole record, including both name arrays, and the two
// offsets tell the system where the names lie.
bool CLogController::BuildSessionProperties(std::unique_ptr<SessionProperties>& out) {
    out.reset(new (std::nothrow) SessionProperties());
    if (!out) return false;
    EVENT_TRACE_PROPERTIES& p = out->header;
    const DWORD processors = ProcessorCount();
    p.Wnode.BufferSize = sizeof(SessionProperties);
    p.Wnode.Guid = m_properties.sessionId;
    p.Wnode.ClientContext = 2;  // system time stamps
    p.Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p.BufferSize = m_settings.bufferSize;
    // With 4 processors, the -1 default becomes 8 minimum buffers; any other value is used as it
    // stands.
    p.MinimumBuffers = m_settings.minBuffers == static_cast<DWORD>(-1) ? 2 * processors : m_settings.minBuffers;
    p.MaximumBuffers = m_settings.maxBuffers;
    p.MaximumFileSize = m_settings.fileSize;
    p.LogFileMode = m_settings.fileMode;
    p.FlushTimer = m_settings.flushTimer;
    p.NumberOfBuffers = 2 * processors;
    p.LoggerNameOffset = offsetof(SessionProperties, loggerName);
    p.LogFileNameOffset = offsetof(SessionProperties, logFileName);
    CopyTruncated(out->loggerName, m_properties.sessionName);
    CopyTruncated(out->logFileName, m_properties.etlFile);
    return true;
}

// The mutex is never waited on or locked. Ownership means having created the named object, and
// closing the last handle to it frees the name for the next controller.
DWORD CLogController::AcquireSessionMutex() {
    if (OwnsSession()) return kAlreadyOwned;
    SetLastError(ERROR_SUCCESS);
    Ostrel::UniqueKernelHandle mutex(CreateSessionMutex());
    if (!mutex) return LastErrorOr(ERROR_FUNCTION_FAILED);
    // CreateMutexW also succeeds when the name exists, so only the last error tells creating from
    // opening. Nothing that could change that error may come between the two. On this return the
    // local handle closes, leaving the real owner undisturbed.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return ERROR_NOT_OWNER;  // another controller was first
    m_ownershipMutex = std::move(mutex);
    return ERROR_SUCCESS;
}

HANDLE CLogController::CreateSessionMutex() {
    SECURITY_ATTRIBUTES attributes{};
    std::vector<std::uint8_t> storage;
    if (!BuildMutexSecurity(attributes, storage)) return nullptr;
    return CreateMutexW(&attributes, FALSE, m_properties.ownerMutexName.c_str());
}

// Fills attributes with pointers into storage, so the caller must keep storage alive and unresized
// until the mutex has been created. The access list has a single entry, full access for
// administrators; other accounts cannot open an existing mutex through it.
bool CLogController::BuildMutexSecurity(SECURITY_ATTRIBUTES& attributes, std::vector<std::uint8_t>& storage) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return false;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(administrators);
    PACL acl = nullptr;
    const DWORD made = SetEntriesInAclW(1, &access, nullptr, &acl);
    FreeSid(administrators);
    if (made != ERROR_SUCCESS || !acl) {
        // SetEntriesInAclW returns its error instead of setting the last error, which is where the
        // callers look for the reason.
        SetLastError(made != ERROR_SUCCESS ? made : ERROR_FUNCTION_FAILED);
        return false;
    }

    // One block holds the descriptor and a copy of the ACL, so nothing outlives the caller's storage.
    const DWORD aclSize = acl->AclSize;
    storage.assign(SECURITY_DESCRIPTOR_MIN_LENGTH + aclSize, 0);
    auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(storage.data());
    auto* aclCopy = reinterpret_cast<PACL>(storage.data() + SECURITY_DESCRIPTOR_MIN_LENGTH);
    memcpy(aclCopy, acl, aclSize);
    LocalFree(acl);
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor, TRUE, aclCopy, FALSE))
        return false;
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

// Looks the session up by name, passing 0 as the handle. On success the system puts the session's
// handle in HistoricalContext, and keeping it lets this object control a session that it did not
// start itself.
bool CLogController::QuerySession(SessionProperties& properties) {
    const ULONG result = m_trace.Control(0, m_properties.sessionName.c_str(), &properties.header,
                                              EVENT_TRACE_CONTROL_QUERY);
    if (result != ERROR_SUCCESS || properties.header.Wnode.HistoricalContext == 0) return false;
    m_sessionHandle = properties.header.Wnode.HistoricalContext;
    return true;
}

DWORD CLogController::StartSession(bool rotate) {
    std::unique_ptr<SessionProperties> properties;
    if (!BuildSessionProperties(properties)) return ERROR_FUNCTION_FAILED;
    // A session of the same name left over from before would make the start fail.
    StopSession();
    // Rotation follows the stop, because a running session still holds the trace file open. Its
    // result is ignored: a missing file, as on a first run, must not prevent the start.
    if (rotate) RotateLogFile();
    TRACEHANDLE session = 0;
    const ULONG started = m_trace.Start(&session, m_properties.sessionName.c_str(), &properties->header);
    if (started != ERROR_SUCCESS) return started;
    m_sessionHandle = session;
    // The severity goes in as the enable level. If enabling fails, the error is returned, but the
    // session is already running and its handle is stored, so StopSession can still end it.
    return m_trace.Enable(TRUE, 0, m_settings.severity, m_properties.providerGuid, m_sessionHandle);
}

DWORD CLogController::StopSession() {
    std::unique_ptr<SessionProperties> properties;
    if (!BuildSessionProperties(properties)) return ERROR_FUNCTION_FAILED;
    if (!QuerySession(*properties)) return ERROR_FILE_NOT_FOUND;
    // The provider is switched off before its session goes away. The result is ignored so that the
    // stop is attempted in any case.
    m_trace.Enable(FALSE, 0, 0, m_properties.providerGuid, m_sessionHandle);
    const ULONG stopped = m_trace.Control(m_sessionHandle, m_properties.sessionName.c_str(),
                                               &properties->header, EVENT_TRACE_CONTROL_STOP);
    // Cleared even if the stop failed; the next QuerySession finds the handle again by name.
    m_sessionHandle = 0;
    return stopped;
}

DWORD CLogController::FlushSession() {
    std::unique_ptr<SessionProperties> properties;
    if (!BuildSessionProperties(properties)) return ERROR_FUNCTION_FAILED;
    if (!QuerySession(*properties)) return ERROR_FILE_NOT_FOUND;
    return m_trace.Control(m_sessionHandle, m_properties.sessionName.c_str(), &properties->header,
                                EVENT_TRACE_CONTROL_FLUSH);
}

// The order matters. Migration writes to the logging key, so it runs before the watch and does not
// trigger it. The watch in turn loads the settings that StartSession needs for its record.
DWORD CLogController::StartController() {
    MigrateLoggingSettings();
    const DWORD watching = WatchLoggingKey();
    if (watching != ERROR_SUCCESS) return watching;
    if (!m_standby) return StartSession(true);
    // In connected standby the session starts when standby ends.
    RotateLogFile();
    return ERROR_SUCCESS;
}

DWORD CLogController::StopController(bool stopSession) {
    // The watch ends before the session does, so that a registry change cannot enable the provider
    // again during the stop. The mutex goes last, which keeps other controllers out until the
    // session is dealt with.
    m_keyWatcher.stop_and_close();
    const DWORD result = stopSession ? StopSession() : ERROR_SUCCESS;
    m_ownershipMutex.Reset();
    return result;
}

DWORD CLogController::RotateLogFile() {
    // Returns the C runtime's errno when the file cannot be reached. Backups are then not trimmed
    // either, since trimming only follows a successful move.
    if (_waccess(m_properties.etlFile.c_str(), 0) != 0) return static_cast<DWORD>(errno);
    const DWORD moved = BackupLogFile();
    if (moved != ERROR_SUCCESS) return moved;
    std::vector<BackupFile> files;
    ListBackupFiles(files);
    return files.empty() ? ERROR_SUCCESS : DeleteOldBackups(files);
}

DWORD CLogController::BackupLogFile() {
    const std::uint32_t number = ++m_backupCounter;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    wchar_t name[64] = {};
    // The counter starts again with each controller object, so the time stamp keeps names from
    // different runs apart. The first backup is 00000001, then 16 hexadecimal digits of time, then
    // .etl.bak.
    swprintf(name, 64, L"%08u%08x%08x.etl.bak", static_cast<unsigned>(number),
             static_cast<unsigned>(now.dwHighDateTime), static_cast<unsigned>(now.dwLowDateTime));
    const std::wstring backup = m_properties.etlPath + L"\\" + name;
    if (!MoveFileW(m_properties.etlFile.c_str(), backup.c_str())) return GetLastError();
    return ERROR_SUCCESS;
}

void CLogController::ListBackupFiles(std::vector<BackupFile>& out) {
    out.clear();
    WIN32_FIND_DATAW found{};
    Ostrel::UniqueAny<HANDLE, FindHandleTraits> search(
        FindFirstFileW((m_properties.etlPath + L"\\*.bak").c_str(), &found));
    if (!search) return;
    do {
        // In a do-while loop, continue jumps to the condition, so the search still advances past a
        // folder.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        out.push_back({found.ftLastWriteTime, m_properties.etlPath + L"\\" + found.cFileName});
    } while (FindNextFileW(search.Get(), &found));
}

// Sorts oldest first and deletes from the front until the limit is met. With 12 files and a limit
// of 10, i = 0 and i = 1 delete the two oldest, and at i = 2 the test 10 > 10 ends the loop. The
// first file that cannot be deleted ends the trimming with its error.
DWORD CLogController::DeleteOldBackups(std::vector<BackupFile>& files) {
    std::sort(files.begin(), files.end(), [](const BackupFile& a, const BackupFile& b) {
        return CompareFileTime(&a.lastWrite, &b.lastWrite) < 0;
    });
    for (size_t i = 0; files.size() - i > m_settings.filesToKeep; ++i) {
        if (!DeleteFileW(files[i].path.c_str())) return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD CLogController::WatchLoggingKey() {
    const LONG created = m_keyWatcher.create(m_properties.registryRoot, m_properties.loggingKeyPath.c_str(), nullptr,
                                             REG_OPTION_NON_VOLATILE, kKeyAccess, nullptr, nullptr);
    if (created != ERROR_SUCCESS) return static_cast<DWORD>(created);
    if (!m_keyWatcher.start_monitoring([this] { OnLoggingKeyChanged(); }, true,
                                       REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET))
        return ERROR_FUNCTION_FAILED;
    // Called directly once, so that the settings are loaded before the session starts, without
    // waiting for a change to the key.
    OnLoggingKeyChanged();
    return ERROR_SUCCESS;
}

DWORD CLogController::OnLoggingKeyChanged() {
    if (IsShutdownRequested()) return StopSession();
    ReadControllerSettings();
    ReadSeverity();
    // Buffer and file settings wait for the next start; the severity applies at once.
    return m_trace.Enable(TRUE, 0, m_settings.severity, m_properties.providerGuid, m_sessionHandle);
}

// Runs its change once per key: the "Auto Upgraded" mark of 1 makes later calls return early. The
// key is created if it is missing, and failures are ignored, so they do not hold up the start.
void CLogController::MigrateLoggingSettings() {
    Ostrel::CRegKey key;
    if (key.Create(m_properties.registryRoot, m_properties.loggingKeyPath.c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                   kKeyAccess, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    DWORD upgraded = 0;
    if (key.QueryDWORDValue(L"Auto Upgraded", upgraded) == ERROR_SUCCESS && upgraded == 1) return;
    key.DeleteValue(L"Logging Mechanism");
    key.SetDWORDValue(L"Auto Upgraded", 1);
}

// A key or value that is missing or unreadable counts as no request; only the value 1 asks for
// shutdown.
bool CLogController::IsShutdownRequested() {
    Ostrel::CObfuscatedRegKey controller;
    if (controller.Open(m_properties.registryRoot, m_properties.controllerKeyPath.c_str(), kKeyAccess) !=
        ERROR_SUCCESS)
        return false;
    DWORD shutdown = 0;
    return controller.QueryDWORDValue(L"Shutdown Controller", shutdown) == ERROR_SUCCESS && shutdown == 1;
}

void CLogController::ReadControllerSettings() {
    Ostrel::CObfuscatedRegKey controller;
    if (controller.Open(m_properties.registryRoot, m_properties.controllerKeyPath.c_str(), kKeyAccess) !=
        ERROR_SUCCESS)
        return;
    ReadDword(controller, L"Buffer Size", m_settings.bufferSize);
    ReadDword(controller, L"Max Buffers", m_settings.maxBuffers);
    ReadDword(controller, L"File Mode", m_settings.fileMode);
    ReadDword(controller, L"File Size", m_settings.fileSize);
    ReadDword(controller, L"Files To Keep", m_settings.filesToKeep);
    ReadDword(controller, L"Flush Timer", m_settings.flushTimer);
    ReadDword(controller, L"Min Buffers", m_settings.minBuffers);
    // Keeps the count between 1 and 50: 0 becomes 1, so the newest backup survives trimming, and
    // 200 becomes 50.
    if (m_settings.filesToKeep == 0) m_settings.filesToKeep = 1;
    if (m_settings.filesToKeep > kMaxFilesToKeep) m_settings.filesToKeep = kMaxFilesToKeep;
}

void CLogController::ReadSeverity() {
    Ostrel::CRegKey provider;
    if (provider.Open(m_properties.registryRoot, m_properties.providerKeyPath.c_str(), KEY_QUERY_VALUE) !=
        ERROR_SUCCESS)
        return;
    ReadDword(provider, L"Severity", m_settings.severity);
}

// Acts only on real changes of state: a repeated enter, or a leave without a recorded enter, does
// nothing. The severity is read afresh, since it decides whether the session is suspended. When it
// is 1, m_standby stays false, so the later leave does not restart a session that was never
// stopped.
void CLogController::OnConnectedStandby(bool entering) {
    if (entering) {
        if (m_standby) return;
        ReadSeverity();
        // At severity 1 logging goes on through standby.
        if (m_settings.severity == 1) return;
        StopSession();
        m_standby = true;
    } else if (m_standby) {
        // Resumes without rotating, so a pass through standby adds no backup file.
        StartSession(false);
        m_standby = false;
    }
}

}  // namespace ETWLogging
