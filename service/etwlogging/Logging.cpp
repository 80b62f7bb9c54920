/*
 * Writes log messages as UTF-16 lines into a ring of numbered files under the common data folder.
 * Initialize fixes the names and paths, creates the named mutex and reads the settings from two
 * INI files, the log's own before the shared one. After that each message takes the mutex, opens
 * the current file, appends one line and closes it again, so processes using the same log can take
 * turns. Which file is current is kept in the own INI, not in memory. Reset puts the state back to
 * how it was before Initialize but keeps the mutex.
 */
#include "etwlogging/Logging.h"

#include "etwlogging/TextFormat.h"

#include "Logging/IniReader.h"
#include "Logging/PathUtils.h"
#include "Logging/ProtectedFolders.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <new>

namespace ETWLogging {

namespace {

constexpr const wchar_t* kBaseFolder = L"Torvan\\TVLOGS";
constexpr const wchar_t* kIniName = L"log.ini";
constexpr const wchar_t* kSection = L"Config";
// Part of a name that processes share: if it changed, programs with the old and the new suffix
// would no longer exclude each other.
constexpr const wchar_t* kMutexSuffix = L"_CAD0E02E86CD4436B6318C111B9092AC";
// Counted in characters, terminator included, so LogF puts about 8 KB on the stack.
constexpr std::size_t kFixedSeverityBuffer = 4160;
// Limits one formatted piece of the line prefix to 259 characters and a terminator; the message
// text does not pass through it.
constexpr std::size_t kPartBuffer = 260;
// Lies above the configurable severities 0 to 6, so the threshold test in LogF turns them all
// away.
constexpr std::uint32_t kOffThreshold = 10000;

// Holds the log mutex for one scope when it could be taken; a timed-out wait goes on without it.
class MutexWait {
public:
    MutexWait(HANDLE mutex, DWORD timeoutMs) : m_mutex(mutex) {
        // There is no mutex until the first SetUp creates it; the scope then simply owns nothing.
        if (!m_mutex) return;
        const DWORD wait = WaitForSingleObject(m_mutex, timeoutMs);
        // An abandoned mutex, whose last owner ended without releasing it, still passes to this
        // thread and must be released like a normal one.
        m_owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~MutexWait() { Release(); }
    MutexWait(const MutexWait&) = delete;
    MutexWait& operator=(const MutexWait&) = delete;
    void Release() {
        if (m_owned) {
            // Keeps the caller's last error, which ReleaseMutex could overwrite.
            const DWORD error = GetLastError();
            ReleaseMutex(m_mutex);
            SetLastError(error);
            // Stops the destructor from releasing a second time after an early Release.
            m_owned = false;
        }
    }
    bool Owned() const { return m_owned; }

private:
    HANDLE m_mutex;
    bool m_owned = false;
};

std::wstring WithoutExtension(const std::wstring& name) {
    // Cuts at the last dot only: core.host.exe becomes core.host.
    const std::size_t dot = name.find_last_of(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

bool FileExists(const std::wstring& path, DWORD* sizeLow) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // A directory with the log's name counts as no file.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    // Only the low 32 bits of the size are reported, and out is left untouched when the function
    // returns false.
    if (sizeLow) *sizeLow = data.nFileSizeLow;
    return true;
}

// One key of the "Config" section: the own INI decides when its value is accepted; a value that
// is not accepted is put back to the default in the file that holds it.
template <class Accept>
bool ReadKey(Ostrel::CObfuscatedIniReader& own, Ostrel::CObfuscatedIniReader& shared, const wchar_t* key,
             std::int32_t defaultValue, Accept accept, std::int32_t& out) {
    std::int32_t value = 0;
    // With Severity 9 in the own INI and 2 in the shared one, the own value is rejected and reset
    // to the default, yet this run goes on to use the shared 2. The next run finds the reset
    // default in the own INI and uses that.
    if (own.GetInt(kSection, key, value)) {
        if (accept(value)) {
            out = value;
            return true;
        }
        if (!own.WriteInt(kSection, key, defaultValue)) return false;  // keep the current setting
    }
    if (shared.GetInt(kSection, key, value)) {
        if (accept(value)) {
            out = value;
            return true;
        }
        // The result is not needed: the default is used whether or not the file could be
        // corrected.
        shared.WriteInt(kSection, key, defaultValue);
    }
    out = defaultValue;
    return true;
}

}  // namespace

CLogging::CLogging() = default;

CLogging::~CLogging() {
    Reset();
    // Closed here and not in Reset, because Initialize and Uninitialize call Reset while they may
    // be holding this mutex.
    if (m_mutex) CloseHandle(m_mutex);
}

void CLogging::Reset() {
    m_component.clear();
    m_logName.clear();
    m_processImageName.clear();
    m_suffix.clear();
    m_hasSuffix = false;
    m_logFolder.clear();
    m_dataFolder.clear();
    m_relativeFolder.clear();
    m_sharedIni.clear();
    m_ownIni.clear();
    CloseFile();
    m_maxSize = kMinFileSize;
    m_maxEntries = kDefaultEntries;
    m_threshold = kDefaultSeverity;
    m_options = kDefaultOptions;
    m_enabled = 1;
    m_ready = Ready::FolderCheck;
    m_refCount.store(0);
    m_initialized = false;
}

void CLogging::CloseFile() {
    if (m_file != INVALID_HANDLE_VALUE) {
        // Closing must not hide the error of the operation that led to it.
        const DWORD error = GetLastError();
        CloseHandle(m_file);
        SetLastError(error);
        m_file = INVALID_HANDLE_VALUE;
    }
}

std::uint32_t CLogging::Initialize(const wchar_t* component, HMODULE module, const wchar_t* suffix,
                                   LoggingConfigListenerIf* listener) {
    // Ownership of the listener passes to this call on every path, the already initialized one
    // included, so the caller must not use it afterwards.
    delete listener;  // the file logger has no use for one
    // Takes nothing on the first call, when the mutex does not exist yet. On later calls SetUp
    // waits for the same mutex again, which works because a Windows mutex can be taken repeatedly
    // by its owning thread.
    MutexWait lock(m_mutex, kMutexWaitMs);
    if (m_initialized) return kErrorAlreadyInitialized;
    std::uint32_t result = 0;
    try {
        result = SetUp(component, module, suffix);
    } catch (const std::bad_alloc&) {
        result = ERROR_OUTOFMEMORY;
    }
    // Clears a half-finished setup, so a failed call leaves no partial names or paths and can be
    // repeated.
    if (result != 0) Reset();
    return result;
}

std::uint32_t CLogging::SetUp(const wchar_t* component, HMODULE module, const wchar_t* suffix) {
    // Null means not given and is allowed; an empty string is an error.
    if ((component && !*component) || (suffix && !*suffix)) return ERROR_INVALID_PARAMETER;
    if (component) m_component = component;

    std::wstring folder;
    // The process name is kept even when a module is given. For app.exe with the module plug.dll,
    // the files are named after plug while the lines show app.exe.
    Ostrel::SplitModulePath(nullptr, folder, false, m_processImageName);
    m_logName = WithoutExtension(m_processImageName);
    if (module) {
        std::wstring moduleName;
        Ostrel::SplitModulePath(module, folder, false, moduleName);
        m_logName = WithoutExtension(moduleName);
    }

    // The mutex name is built from m_logName, so that has to be final by now. A mutex left from an
    // earlier setup is kept.
    if (!m_mutex) {
        // Created without taking ownership, since the scope below does that. If another process
        // already made a mutex of this name, the same one is opened.
        m_mutex = CreateMutexW(nullptr, FALSE, MutexName().c_str());
        if (!m_mutex) return GetLastError();
    }
    // Other processes read and rewrite the same INI files: the rest runs under the log mutex.
    MutexWait lock(m_mutex, kMutexWaitMs);

    if (suffix) {
        m_suffix = suffix;
        m_hasSuffix = true;
    }

    wchar_t data[MAX_PATH];
    if (GetCommonDataFolder(data, MAX_PATH) != 0) return ERROR_PATH_NOT_FOUND;
    m_dataFolder = data;
    while (!m_dataFolder.empty() && m_dataFolder.back() == L'\\') m_dataFolder.pop_back();
    // Trailing backslashes are gone from the data folder by now, so the joins below add exactly
    // one.
    const std::wstring base = std::wstring(kBaseFolder) + L"\\";
    // Component Agent and log name svc give TVLOGS\Agent\svc; without a component it is
    // TVLOGS\svc.
    m_relativeFolder = m_component.empty() ? base + m_logName : base + m_component + L"\\" + m_logName;
    m_logFolder = m_dataFolder + L"\\" + m_relativeFolder;
    // The own INI sits in the log's folder, the shared one in the base folder above the logs.
    m_ownIni = m_logFolder + L"\\" + kIniName;
    m_sharedIni = m_dataFolder + L"\\" + base + kIniName;

    // Needs both INI paths, so it can't move above them.
    ReadConfiguration();

    m_processId = GetCurrentProcessId();
    // Set last, so an exception on the way here leaves the logger uninitialized.
    m_initialized = true;
    return 0;
}

void CLogging::ReadConfiguration() {
    // With neither INI present, the current settings stay and nothing is written.
    if (!FileExists(m_ownIni, nullptr) && !FileExists(m_sharedIni, nullptr)) return;
    Ostrel::CObfuscatedIniReader own;
    Ostrel::CObfuscatedIniReader shared;
    own.Load(m_ownIni.c_str());
    shared.Load(m_sharedIni.c_str());
    auto any = [](std::int32_t) { return true; };
    std::int32_t value = 0;
    if (ReadKey(own, shared, L"Enable", 1, any, value)) m_enabled = value != 0 ? 1 : 0;
    if (ReadKey(own, shared, L"MaxSize", static_cast<std::int32_t>(kMinFileSize),
                [](std::int32_t v) { return v >= static_cast<std::int32_t>(kMinFileSize) &&
                                            v <= static_cast<std::int32_t>(kMaxFileSize); },
                value)) {
        // The limits accepted above are the ones SetMaxSize clamps to, so a value that gets here
        // is stored unchanged. An out-of-range number was replaced, not clamped.
        SetMaxSize(static_cast<std::uint32_t>(value));
    }
    if (ReadKey(own, shared, L"MaxEntries", static_cast<std::int32_t>(kDefaultEntries),
                [](std::int32_t v) { return v >= static_cast<std::int32_t>(kMinEntries) &&
                                            v <= static_cast<std::int32_t>(kMaxEntries); },
                value)) {
        SetMaxEntries(static_cast<std::uint32_t>(value));
    }
    if (ReadKey(own, shared, L"Severity", static_cast<std::int32_t>(kDefaultSeverity),
                [](std::int32_t v) { return v >= 0 && v <= 6; }, value)) {
        // Assigned directly, without the clamp in SetSeverity, so a configured 0 stays 0.
        m_threshold = static_cast<std::uint32_t>(value);
    }
    if (ReadKey(own, shared, L"Options", static_cast<std::int32_t>(kDefaultOptions), any, value))
        m_options = static_cast<std::uint32_t>(value);
}

std::uint32_t CLogging::Uninitialize() {
    MutexWait lock(m_mutex, kMutexWaitMs);
    if (!m_initialized) return kErrorNotInitialized;
    Reset();
    return 0;
}

void CLogging::SetMaxEntries(std::uint32_t count) {
    // The count is the number of files in the ring: indexes run from 0 to count - 1.
    m_maxEntries = count < kMinEntries ? kMinEntries : (count > kMaxEntries ? kMaxEntries : count);
}

void CLogging::SetMaxSize(std::uint32_t bytes) {
    // The limit is compared before a line is written, so a file may end up larger than this by its
    // last line.
    m_maxSize = bytes < kMinFileSize ? kMinFileSize : (bytes > kMaxFileSize ? kMaxFileSize : bytes);
}

void CLogging::SetSeverity(std::uint32_t severity) {
    m_threshold = severity < kSeverityNormal ? kSeverityNormal : (severity > kSeverityVerbose ? kSeverityVerbose : severity);
}

std::int32_t CLogging::AddRef() { return m_refCount.fetch_add(1) + 1; }

std::int32_t CLogging::Release() {
    // The count is read into a local because the object is gone after the delete. The logger must
    // therefore have been created with new, and the caller may not touch it once 0 is returned.
    // Release without a matching AddRef goes to -1 and deletes nothing.
    const std::int32_t remaining = m_refCount.fetch_sub(1) - 1;
    if (remaining == 0) delete this;
    return remaining;
}

std::uint32_t CLogging::GetCommonDataFolder(wchar_t* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return ERROR_INVALID_PARAMETER;
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &folder);
    if (FAILED(hr) || !folder) {
        // The shell may hand out a buffer even on failure, and freeing a null one is allowed.
        CoTaskMemFree(folder);
        return ERROR_INVALID_PARAMETER;
    }
    wcsncpy(buffer, folder, capacity - 1);
    // wcsncpy writes no terminator when the path fills the buffer, so the last cell is set by
    // hand.
    buffer[capacity - 1] = L'\0';
    CoTaskMemFree(folder);
    return 0;
}

// The component and suffix are not part of the name, so logs that differ only in those also wait
// for each other.
std::wstring CLogging::MutexName() const { return m_logName + kMutexSuffix; }

std::wstring CLogging::LogFilePath(std::uint32_t index) const {
    wchar_t number[16];
    // The precision pads to at least three digits: 7 becomes 007 and 1000 stays 1000. With log
    // name svc and suffix x the file is svc_x007.log.
    _snwprintf(number, 15, L"%0.3lu", static_cast<unsigned long>(index));
    number[15] = L'\0';
    std::wstring path = m_logFolder + L"\\" + m_logName;
    if (m_hasSuffix) path += L"_" + m_suffix;
    return path + number + L".log";
}

std::uint32_t CLogging::LogF(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                             std::int32_t line, const wchar_t* format, ...) {
    // Tested before formatting, so a filtered message costs almost nothing. Log applies neither
    // test, so a direct caller has to do its own filtering.
    if (!IsEnabled() || severity < m_threshold) return 0;
    wchar_t text[kFixedSeverityBuffer];
    va_list args;
    va_start(args, format);
    internal::FormatTruncated(text, kFixedSeverityBuffer, format, args);
    va_end(args);
    return Log(file, function, line, severity, text);
}

bool CLogging::RunReadyTest() {
    // The folder work is put off until the first write, and its outcome is remembered. It is not
    // tried again until Reset returns the state to FolderCheck.
    if (m_ready == Ready::FolderCheck) {
        // Every folder down to the log's own is checked and protected like the product's data
        // tree: a folder planted or left open under ProgramData is not written through.
        if (Ostrel::MakeProtectedFolders(m_dataFolder, m_relativeFolder, nullptr)) {
            m_ready = Ready::Yes;
        } else {
            // Without a folder there is nowhere to write: the logger stays off for good.
            m_ready = Ready::Off;
            m_enabled = 0;
            m_threshold = kOffThreshold;
        }
    }
    return m_ready == Ready::Yes;
}

void CLogging::StoreLastIndex(std::uint32_t index) {
    // The index is kept in no member: each open reads it from this INI, which is how other
    // processes learn that the log moved on.
    Ostrel::CObfuscatedIniReader own;
    own.Load(m_ownIni.c_str());
    own.WriteInt(kSection, L"LastLogIdx", static_cast<std::int32_t>(index));
}

std::uint32_t CLogging::OpenCurrentFile() {
    // These are empty before Initialize, when a path built from them would point to the wrong
    // place.
    if (m_logFolder.empty() || m_logName.empty() || (m_hasSuffix && m_suffix.empty())) return ERROR_INVALID_PARAMETER;
    // WriteLine takes this code as a file that is ready for use, not as a failure.
    if (m_file != INVALID_HANDLE_VALUE) return ERROR_ALREADY_EXISTS;

    std::uint32_t index = 0;
    {
        Ostrel::CObfuscatedIniReader own;
        std::int32_t stored = 0;
        // A missing INI or key means index 0. A stored -1 turns into 4294967295 as unsigned, which
        // the range test below sends back to 0.
        if (own.Load(m_ownIni.c_str()) && own.GetInt(kSection, L"LastLogIdx", stored))
            index = static_cast<std::uint32_t>(stored);
    }

    bool createNew = true;
    bool storeIndex = false;
    // Happens for example when the limit was lowered: index 7 with 5 entries allowed starts again
    // at 0, and an existing file 0 is overwritten.
    if (index >= m_maxEntries) {
        index = 0;
        storeIndex = true;
    } else {
        DWORD size = 0;
        if (!FileExists(LogFilePath(index), &size)) {
            // A missing file is started without moving the index.
        } else if (size < m_maxSize) {
            createNew = false;
        } else {
            // The ring closes here: with 5 entries, a full file 4 leads to index 0, whose old
            // content is dropped.
            index = index + 1 < m_maxEntries ? index + 1 : 0;
            storeIndex = true;
        }
    }

    const std::wstring path = LogFilePath(index);
    // Only the folder's own ordinary file is written: a link at its name is neither followed nor
    // replaced, and a file with a second name elsewhere is left alone. A file is started anew
    // only after that check by its name; every open is checked again by its handle.
    if (createNew && !Ostrel::IsOwnFileInFolder(m_logFolder, path.substr(m_logFolder.size() + 1), nullptr))
        return ERROR_ACCESS_DENIED;
    // Sharing lets viewers read along and lets a writer whose wait timed out open the file too.
    // The reparse flag opens a link itself instead of its target, so the attribute test below can
    // see it.
    m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         createNew ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) return GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(m_file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1) {
        CloseFile();
        return ERROR_ACCESS_DENIED;
    }
    if (createNew) {
        // The UTF-16LE byte order mark, matching the wide characters of the lines. It is written
        // to a new file only, since an appended one already starts with it.
        static const unsigned char kByteOrderMark[2] = {0xFF, 0xFE};
        DWORD written = 0;
        if (!WriteFile(m_file, kByteOrderMark, sizeof kByteOrderMark, &written, nullptr)) {
            const DWORD error = GetLastError();
            CloseFile();
            return error;
        }
    } else if (SetFilePointer(m_file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
               GetLastError() != NO_ERROR) {
        // The returned value 0xFFFFFFFF can also be a valid low half of a position, which is why
        // the last error was asked as well.
        const DWORD error = GetLastError();
        CloseFile();
        return error;
    }
    // Stored only once the file is open and started, so a failed open leaves the index as it was.
    if (storeIndex) StoreLastIndex(index);
    return 0;
}

std::wstring CLogging::BuildLine(std::uint32_t severity, const wchar_t* file, const wchar_t* function,
                                 std::int32_t line, const wchar_t* text, const SYSTEMTIME& t) const {
    wchar_t part[kPartBuffer];
    auto put = [&part](const wchar_t* format, auto... values) {
        _snwprintf(part, kPartBuffer - 1, format, values...);
        // _snwprintf adds no terminator when it cuts the text.
        part[kPartBuffer - 1] = L'\0';
        return std::wstring(part);
    };

    // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1, so five past midnight prints as 12:05:00
    // AM.
    const unsigned short hour12 = t.wHour == 0 ? 12 : (t.wHour > 12 ? t.wHour - 12 : t.wHour);
    const std::wstring time = put(L"%02hu/%02hu/%hu %02hu:%02hu:%02hu %s$", t.wMonth, t.wDay, t.wYear, hour12,
                                  t.wMinute, t.wSecond, t.wHour < 12 ? L"AM" : L"PM");
    std::wstring out = put(L"%s -- (%s)$", time.c_str(), SeverityName(severity));
    // Width and precision are equal, so the name is padded or cut to exactly 15 characters and the
    // columns line up.
    if (m_options & kOptionImageName) out += put(L"[%15.15s]$", m_processImageName.c_str());
    if (m_options & kOptionIds) {
        out += put(L"[PID:%5lu TID:%5lu]$", static_cast<unsigned long>(m_processId),
                   static_cast<unsigned long>(GetCurrentThreadId()));
    }
    if ((m_options & kOptionSource) && file) {
        // Keeps what follows the last backslash; a path without one is used whole, and the format
        // below shows its first 20 characters.
        const wchar_t* name = wcsrchr(file, L'\\');
        out += put(L"[%20.20s:%5d]$", name ? name + 1 : file, static_cast<int>(line));
    }
    if ((m_options & kOptionFunction) && function) out += put(L"[%40.40s()]$", function);
    out += L' ';
    // Appended directly and not through put, which would cut the message at 259 characters.
    out += text;
    const std::size_t length = wcslen(text);
    // A text that already ends in a newline gets no second one. The length test keeps an empty
    // text from reading before its start.
    if (length == 0 || text[length - 1] != L'\n') out += L"\r\n";
    return out;
}

std::uint32_t CLogging::Log(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                            const wchar_t* text) {
    try {
        return WriteLine(file, function, line, severity, text);
    } catch (const std::bad_alloc&) {
        // WriteLine may have thrown with the file open. Left open, it would be taken as ready by
        // the next message, skipping the size check and the move to the next file.
        CloseFile();
        return ERROR_OUTOFMEMORY;
    }
}

std::uint32_t CLogging::WriteLine(const wchar_t* file, const wchar_t* function, std::int32_t line,
                                  std::uint32_t severity, const wchar_t* text) {
    // After seven seconds the line is written without the mutex rather than lost.
    MutexWait lock(m_mutex, kMutexWaitMs);
    if (!RunReadyTest() || !text || !*text) return ERROR_INVALID_PARAMETER;

    const std::uint32_t opened = OpenCurrentFile();
    if (opened != 0 && opened != ERROR_ALREADY_EXISTS) return opened;

    std::uint32_t result = 0;
    // Sets a result instead of returning, so that the file opened above is still closed below.
    if (severity < kSeverityNormal || severity > kSeverityVerbose) {
        result = ERROR_INVALID_PARAMETER;
    } else {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        const std::wstring lineText = BuildLine(severity, file, function, line, text, now);
        DWORD written = 0;
        // The length is in bytes, two per character, and no terminator is written.
        if (!WriteFile(m_file, lineText.data(), static_cast<DWORD>(lineText.size() * sizeof(wchar_t)), &written,
                       nullptr)) {
            result = GetLastError();
        } else if ((m_options & kOptionDebugger) && !lineText.empty()) {
            OutputDebugStringW(lineText.c_str());
        }
    }
    // Closing after each message makes the next one choose its file anew. It happens before the
    // mutex is released at the end of the scope.
    CloseFile();
    return result;
}

}  // namespace ETWLogging
