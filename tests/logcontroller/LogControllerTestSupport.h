// Test helpers of the log-controller tests: an application whose ETW settings live in test-only
// registry keys and folders (removed afterwards), a scripted trace-session API, and waiting.
#pragma once

#include "logcontroller/TraceSessionApi.h"

#include "Logging/ObfuscatedRegKey.h"
#include "Logging/RegKey.h"

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace logctltest {

// The result keeps its trailing backslash, so callers append a relative path directly:
// "C:\t\a.exe" gives "C:\t\". Without a backslash rfind returns npos, npos + 1 wraps to 0 and the
// result is empty.
inline std::wstring ExeFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.rfind(L'\\') + 1);
}

inline std::wstring ProgramData() {
    PWSTR folder = nullptr;
    SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    // A failed call gives an empty string. The folder has to be freed in both cases, and
    // CoTaskMemFree accepts null. The path has no trailing backslash, which is why the relative
    // paths start with one.
    std::wstring s = folder ? folder : L"";
    CoTaskMemFree(folder);
    return s;
}

// Polls until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look covers a condition that came true during the final sleep, and with a limit of
    // 0 it is still tried once.
    return condition();
}

// A unique name per test process, so that nothing of one case is seen by another.
inline std::wstring UniqueName(const wchar_t* prefix) {
    // The process id separates test programs that run side by side, the tick count the cases
    // within one of them.
    return std::wstring(prefix) + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
}

// An application's ETW settings as the service writes them, under SOFTWARE\Torvan.logging.
class TestApp {
public:
    // Writes the paths, names and ids of one application under HKEY_LOCAL_MACHINE, which takes
    // administrator rights. Sizes, buffers and severity are left unset, so the controller's
    // defaults apply until a test sets them.
    explicit TestApp(const wchar_t* prefix = L"QELLogCtlTest") : m_name(UniqueName(prefix)) {
        m_keyPath = L"SOFTWARE\\Torvan.logging\\" + m_name;
        m_etlRelative = L"\\Torvan\\QELLogCtlTests\\" + m_name + L"\\ETW";
        Ostrel::CObfuscatedRegKey app, session, provider, controller;
        app.Create(HKEY_LOCAL_MACHINE, m_keyPath.c_str());
        app.SetStringValue(L"ETL Path", m_etlRelative.c_str());
        app.SetStringValue(L"Log Path", (L"\\Torvan\\QELLogCtlTests\\" + m_name).c_str());
        session.Create(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Session").c_str());
        // New ids for each application keep its session and provider apart from those of other
        // tests.
        CoCreateGuid(&m_sessionId);
        session.SetGUIDValue(L"Session ID Guid", m_sessionId);
        session.SetStringValue(L"Session Name", (L"QELTest." + m_name).c_str());
        provider.Create(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Provider").c_str());
        CoCreateGuid(&m_providerGuid);
        provider.SetGUIDValue(L"Provider Guid", m_providerGuid);
        controller.Create(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Controller").c_str());
        controller.SetStringValue(L"Controller Path", L"C:\\none\\Logvane.dll");
        // The Global prefix makes the mutex one object for all Windows sessions. The unique name
        // in it keeps tests from blocking each other.
        controller.SetStringValue(L"Owner Mutex Name", (L"Global\\QELTest.Mutex." + m_name).c_str());
    }
    ~TestApp() {
        // RegDeleteKeyW fails on a key that has subkeys, so the tree is emptied first. The results
        // are ignored: a key that is gone already is fine.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_keyPath.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_keyPath.c_str());
        std::error_code ignored;
        // The overload with an error code is used because a destructor must not throw. It removes
        // the application's own folder with ETW below it and leaves the shared parent.
        std::filesystem::remove_all(ProgramData() + L"\\Torvan\\QELLogCtlTests\\" + m_name, ignored);
    }
    // A copy would delete the same keys and folders a second time, and while the other object
    // still used them.
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    const std::wstring& Name() const { return m_name; }
    const std::wstring& KeyPath() const { return m_keyPath; }
    // Combines what the controller has to combine as well: "ETL Path" in the settings is relative
    // to the program data folder.
    std::wstring EtlFolder() const { return ProgramData() + m_etlRelative; }
    std::wstring EtlFile() const { return EtlFolder() + L"\\tvlogs.etl"; }
    std::wstring SessionName() const { return L"QELTest." + m_name; }
    const GUID& ProviderGuid() const { return m_providerGuid; }
    const GUID& SessionId() const { return m_sessionId; }

    // A scrambled value of the "Controller" subkey, as the service writes them.
    void SetControllerDword(const wchar_t* name, DWORD value) const {
        // The constructor has made this subkey, so opening it is enough. With a controller
        // running, this write is also the change that its watch reacts to.
        Ostrel::CObfuscatedRegKey controller;
        controller.Open(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Controller").c_str());
        controller.SetDWORDValue(name, value);
    }
    void SetControllerString(const wchar_t* name, const std::wstring& value) const {
        Ostrel::CObfuscatedRegKey controller;
        controller.Open(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Controller").c_str());
        controller.SetStringValue(name, value.c_str());
    }
    // "Severity" is a plain value.
    void SetSeverity(DWORD value) const {
        // The value does not exist until a test calls this, and the controller then uses its
        // default level.
        Ostrel::CRegKey provider;
        provider.Open(HKEY_LOCAL_MACHINE, (m_keyPath + L"\\Provider").c_str());
        provider.SetDWORDValue(L"Severity", value);
    }
    // A plain value of the application's own key; false when it cannot be read.
    bool ReadAppDword(const wchar_t* name, DWORD& value) const {
        Ostrel::CRegKey key;
        // The query runs only if the key could be opened. A missing value also gives false, which
        // is how tests see that a value was deleted.
        return key.Open(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), KEY_QUERY_VALUE) == ERROR_SUCCESS &&
               key.QueryDWORDValue(name, value) == ERROR_SUCCESS;
    }
    void SetAppDword(const wchar_t* name, DWORD value) const {
        Ostrel::CRegKey key;
        key.Open(HKEY_LOCAL_MACHINE, m_keyPath.c_str());
        key.SetDWORDValue(name, value);
    }

private:
    std::wstring m_name;
    std::wstring m_keyPath;
    std::wstring m_etlRelative;
    GUID m_sessionId{};
    GUID m_providerGuid{};
};

// Answers as a platform with working trace sessions would: a started session is found by name
// until it is stopped.
class ScriptedTrace : public ETWLogging::ITraceSessionApi {
public:
    // Start gives out this one handle. Enable and the controls other than a query refuse a
    // different one, which shows whether the controller passes on the handle it was given.
    static constexpr TRACEHANDLE kHandle = 0x5e55;

    struct EnableCall {
        ULONG enable;
        ULONG level;
        GUID provider;
        TRACEHANDLE session;
    };

    // The call is counted and its record copied before startResult is looked at, so a failed start
    // shows up in Starts and LastStart too. The copy takes 4216 bytes, so properties must point to
    // a block of at least that size, names included.
    ULONG Start(TRACEHANDLE* session, const wchar_t* name, EVENT_TRACE_PROPERTIES* properties) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++starts;
        lastName = name;
        std::memcpy(lastStart, properties, sizeof(lastStart));
        if (startResult != 0) return startResult;
        running = true;
        *session = kHandle;
        return 0;
    }
    ULONG Control(TRACEHANDLE session, const wchar_t*, EVENT_TRACE_PROPERTIES* properties,
                  ULONG control) override {
        std::lock_guard<std::mutex> lock(m_lock);
        controls.push_back(control);
        // Comes before the handle check, so without a session even a wrong handle gets "not
        // found".
        if (!running) return ERROR_WMI_INSTANCE_NOT_FOUND;
        if (control == EVENT_TRACE_CONTROL_QUERY) {
            // A query needs no handle. It returns the session's handle in this field, as Windows
            // does, and that is how a controller that did not start the session gets to it.
            properties->Wnode.HistoricalContext = kHandle;
        } else if (session != kHandle) {
            return ERROR_INVALID_HANDLE;
        }
        if (control == EVENT_TRACE_CONTROL_STOP) {
            running = false;
            ++stops;
        }
        if (control == EVENT_TRACE_CONTROL_FLUSH) ++flushes;
        return 0;
    }
    ULONG Enable(ULONG enable, ULONG, ULONG level, const GUID& provider, TRACEHANDLE session) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // Recorded before the handle is judged, so refused calls are in the list as well.
        enables.push_back({enable, level, provider, session});
        return session == kHandle ? 0 : ERROR_INVALID_HANDLE;
    }

    // The getters take the lock because the key watch and the standby monitor call the API from
    // threads of their own. Enables returns a copy for the same reason.
    int Starts() { std::lock_guard<std::mutex> l(m_lock); return starts; }
    int Stops() { std::lock_guard<std::mutex> l(m_lock); return stops; }
    int Flushes() { std::lock_guard<std::mutex> l(m_lock); return flushes; }
    bool Running() { std::lock_guard<std::mutex> l(m_lock); return running; }
    std::vector<EnableCall> Enables() { std::lock_guard<std::mutex> l(m_lock); return enables; }
    // The properties record of the last start.
    const EVENT_TRACE_PROPERTIES& LastStart() const { return *reinterpret_cast<const EVENT_TRACE_PROPERTIES*>(lastStart); }
    // The offset counts bytes from the start of the record, hence the step through char. Like
    // LastStart it reads without the lock, so no start may be under way. Before the first start
    // the block is zero and the name empty.
    std::wstring NameAt(ULONG offset) const {
        return reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(lastStart) + offset);
    }

    // A value other than 0 makes starts fail with it and leaves the session not running. Set it
    // before the controller starts.
    ULONG startResult = 0;

private:
    std::mutex m_lock;
    int starts = 0;
    int stops = 0;
    int flushes = 0;
    bool running = false;
    std::wstring lastName;
    std::vector<ULONG> controls;
    std::vector<EnableCall> enables;
    // Aligned to 8 because LastStart reads the bytes as EVENT_TRACE_PROPERTIES, which has 64-bit
    // members. The size is the record with its two names, 120 + 2 * 2048.
    alignas(8) unsigned char lastStart[4216] = {};
};

}  // namespace logctltest
