/*
 * One log file, set up during static initialization, collects what the whole test process logs,
 * and each LogWatch remembers a position in it so that a case sees only the text added later.
 * RegistryValueGuard takes its snapshot in the constructor and undoes changes in the destructor,
 * so it has to be created before a case touches the value. FakePostway keeps nothing but a module
 * handle and looks its exports up by name at each call, so that module must stay loaded while the
 * object is used.
 */
#include "MsgBusTestSupport.h"

#include "etwlogging/DefaultLogBuilder.h"
#include "etwlogging/Logging.h"
#include "etwlogging/LoggingApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace msgbustest {

namespace {

// Every severity of the library goes to a file logger of this process's own component.
class LogSetUp {
public:
    // The process id in the component name gives each running test program a folder of its own, so
    // deleting that folder at exit does not touch the log of another run.
    LogSetUp() : m_component(L"QELTest-msgbus-" + std::to_wstring(GetCurrentProcessId())) {
        // Registered before the logger exists, so it runs after the logger's own teardown, which
        // still writes into the folder.
        std::atexit(&LogSetUp::RemoveFolder);
        ETWLogging::Initialize(nullptr, m_component.c_str(), nullptr, nullptr,
                               ETWLogging::CDefaultLogBuilder::kFlagFileLogger);
        ETWLogging::LoggerHolder* holder = ETWLogging::GetLogger();
        if (holder && holder->Logger()) holder->Logger()->SetSeverity(ETWLogging::kSeverityNormal);
        // If the process got a different kind of logger, the cast yields null and both paths stay
        // empty: Read() then returns no text and RemoveFolder() deletes nothing.
        if (auto* file = holder ? dynamic_cast<ETWLogging::CLogging*>(holder->Logger()) : nullptr) {
            m_path = file->LogFilePath(0);
            // The component's folder, which holds the program's own log folder.
            s_folder = std::filesystem::path(file->LogFolder()).parent_path().wstring();
        }
    }

    // Reopens and decodes the whole file at each call, so lines written since the last call are
    // included. A file that cannot be opened reads as empty text.
    std::wstring Read() const {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::wstring text;
        // Skips the UTF-16 little-endian byte order mark if there is one, so it does not count as
        // a character.
        const std::size_t start = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE ? 2 : 0;
        // Joins two bytes into one character, low byte first. The bound i + 1 leaves out a
        // half-written last character: from FF FE 41 00 42 the loop starts at 2, yields "A" and
        // stops at 4.
        for (std::size_t i = start; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
        return text;
    }

private:
    // Shuts the logger down before deleting the folder it writes to. Deletion errors go into an
    // error code, because an exception leaving an exit handler would end the process.
    static void RemoveFolder() {
        if (ETWLogging::LoggerHolder* holder = ETWLogging::internal::ExistingHolder())
            if (holder->Logger()) holder->Logger()->Uninitialize();
        std::error_code ignored;
        if (!s_folder.empty()) std::filesystem::remove_all(std::filesystem::path(s_folder), ignored);
    }

    // Static because an exit handler receives no object. It is initialized before kLogReady
    // registers the handler, so it is destroyed only after the handler has run.
    static inline std::wstring s_folder;
    std::wstring m_component;
    std::wstring m_path;
};

// Built on the first call and only once, so every LogWatch measures the same file.
LogSetUp& Log() {
    static LogSetUp setUp;
    return setUp;
}

// Before any case runs: the first line logged decides which logger the process gets.
const bool kLogReady = (Log(), true);

// Empty lines are dropped, so a closing or doubled line break adds no entry: "a\n\nb\n" gives "a"
// and "b".
std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The cast is unchecked, so Fn has to match the export's parameters and calling convention
// exactly. The result is null when the module has no export of that name.
template <class Fn>
Fn Bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

// The position is counted in decoded characters, not bytes, so that Text() can use it as an index
// into a later Read().
LogWatch::LogWatch() : m_start(Log().Read().size()) {}

std::wstring LogWatch::Text() const {
    const std::wstring all = Log().Read();
    // With 120 characters at the start and 150 now, the last 30 are returned. The comparison
    // matters because substr throws when its start lies beyond the end.
    return m_start < all.size() ? all.substr(m_start) : std::wstring();
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    // The + 1 keeps the backslash: in "C:\t\a.exe" the last one is at index 4, so five characters
    // remain, "C:\t\".
    return folder.substr(0, folder.rfind(L'\\') + 1);
}

std::wstring FixtureFolder(const std::wstring& variant) { return ProgramFolder() + L"msgbus-postway\\" + variant; }

RegistryValueGuard::RegistryValueGuard(std::wstring key, std::wstring value)
    : m_key(std::move(key)), m_value(std::move(value)) {
    HKEY handle = nullptr;
    // Visits each prefix of the path from the outside in. For "SOFTWARE\Torvan\Platform" these are
    // "SOFTWARE", "SOFTWARE\Torvan" and, once find returns npos, the whole key. The break has to
    // come before the loop's step, since npos + 1 wraps to 0 and would start the search over.
    for (std::size_t at = m_key.find(L'\\'); ; at = m_key.find(L'\\', at + 1)) {
        const std::wstring prefix = m_key.substr(0, at);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, prefix.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS)
            RegCloseKey(handle);
        else
            m_missing.push_back(prefix);
        if (at == std::wstring::npos) break;
    }
    // A value cannot exist under a missing key, so m_existed stays false and the destructor works
    // from m_missing alone.
    if (!m_missing.empty()) return;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return;
    DWORD size = 0;
    // The first query only asks for the size, the second fetches the data. Type and raw bytes are
    // kept as they are, so a value of any registry type can be written back unchanged.
    if (RegQueryValueExW(handle, m_value.c_str(), nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS) {
        m_data.resize(size);
        m_existed = RegQueryValueExW(handle, m_value.c_str(), nullptr, &m_type, m_data.data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(handle);
}

RegistryValueGuard::~RegistryValueGuard() {
    HKEY handle = nullptr;
    if (!m_missing.empty()) {
        // Innermost first; a key another test has put something under in the meantime stays.
        for (auto key = m_missing.rbegin(); key != m_missing.rend(); ++key) {
            // A key that was missing at the start and was never created needs no cleanup.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) continue;
            DWORD subKeys = 0, values = 0;
            RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr);
            RegCloseKey(handle);
            // The guarded key itself may still hold values, since the case wrote them there; an
            // outer key must be empty. If both "SOFTWARE\Torvan" and its subkey "Platform" were
            // missing, "Platform" goes together with its value, which leaves "SOFTWARE\Torvan"
            // empty and removable in the next round.
            if (subKeys == 0 && (values == 0 || *key == m_key)) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key->c_str());
        }
        return;
    }
    // The key was there from the start, so it stays, and only the value is rewritten or deleted.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_WRITE, &handle) == ERROR_SUCCESS) {
        if (m_existed)
            RegSetValueExW(handle, m_value.c_str(), 0, m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
        else
            RegDeleteValueW(handle, m_value.c_str());
        RegCloseKey(handle);
    }
}

void RegistryValueGuard::SetString(const std::wstring& text) {
    HKEY handle = nullptr;
    // Creates missing outer keys as well; the destructor finds them in m_missing. A failed
    // assertion leaves only this function, and the calling case goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr), 0);
    // The size is in bytes and includes the terminating null: "abc" is stored as (3 + 1) * 2 = 8
    // bytes.
    RegSetValueExW(handle, m_value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

void RegistryValueGuard::Remove() {
    HKEY handle = nullptr;
    // If the key cannot be opened there is nothing to delete, and the call ends quietly.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_WRITE, &handle) != ERROR_SUCCESS) return;
    RegDeleteValueW(handle, m_value.c_str());
    RegCloseKey(handle);
}

// Takes no reference of its own and never frees the module; the caller has to keep it loaded.
FakePostway::FakePostway(HMODULE module) : m_module(module) {}

// Does not raise the module's reference count, and returns null when no such library is loaded.
HMODULE FakePostway::Find() { return GetModuleHandleW(L"Postway.dll"); }

std::vector<std::wstring> FakePostway::Calls() const {
    auto log = Bind<const wchar_t*(__cdecl*)()>(m_module, "FakePostway_Log");
    return log ? SplitLines(log()) : std::vector<std::wstring>{};
}

std::vector<std::wstring> FakePostway::Calls(const std::wstring& entry) const {
    std::vector<std::wstring> out;
    // Comparing the separator too makes the whole first field count: "open" matches "open|7" but
    // not "opened|7".
    for (const std::wstring& line : Calls())
        if (line.compare(0, entry.size() + 1, entry + L"|") == 0) out.push_back(line);
    return out;
}

void FakePostway::SetStatus(const wchar_t* entry, std::uint32_t status) const {
    Bind<void(__cdecl*)(const wchar_t*, std::uint32_t)>(m_module, "FakePostway_SetStatus")(entry, status);
}

bool FakePostway::Header(std::size_t n, Kelto::MessageHeader& out) const {
    return Bind<bool(__cdecl*)(std::size_t, Kelto::MessageHeader*)>(m_module, "FakePostway_Header")(n, &out);
}

void FakePostway::Deliver(const wchar_t* name, const wchar_t* alias, const wchar_t* data,
                          const Kelto::MessageHeader* header) const {
    Bind<void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, const Kelto::MessageHeader*)>(
        m_module, "FakePostway_Deliver")(name, alias, data, header);
}

std::uint32_t FakePostway::Reply(std::uint64_t index, std::uint32_t status, const wchar_t* data,
                                 const Kelto::MessageHeader* header) const {
    return Bind<std::uint32_t(__cdecl*)(std::uint64_t, std::uint32_t, const wchar_t*, const Kelto::MessageHeader*)>(
        m_module, "FakePostway_Reply")(index, status, data, header);
}

}  // namespace msgbustest
