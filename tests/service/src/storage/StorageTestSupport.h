// Shared pieces of the storage tests: temporary folders, an active module configuration, a log
// file to read back, and stand-ins for the telemetry SDK and the registry store.
#pragma once

#include "base/ITvQELStore.h"
#include "base/ITvTelemetrySdk.h"
#include "base/ModuleConfig.h"
#include "telemetrysession/SessionWrap.h"
#include "base/TvBase.h"
#include "storage/TvDatabase.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace storagetest {

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& tag = L"db") {
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"qel-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Without the trailing backslash.
    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }
    bool Exists(const std::wstring& name) const { return std::filesystem::exists(File(name)); }

private:
    std::wstring m_path;
};

// Collects the packets that telemetry sessions post.
class FakeTelemetrySdk : public Torvan::TVQEL::ITvTelemetrySdk {
public:
    std::int32_t AddRef() override { return 1; }
    std::int32_t Release() override { return 1; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool PostEvent(Torvan::TVQEL::Telemetry::SessionPacket packet) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.push_back(std::move(packet));
        return true;
    }
    bool Upload() override { return true; }
    virtual ~FakeTelemetrySdk() = default;

    std::vector<Torvan::TVQEL::Telemetry::SessionPacket> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

private:
    std::mutex m_mutex;
    std::vector<Torvan::TVQEL::Telemetry::SessionPacket> m_packets;
};

class FakeStore : public Torvan::TVQEL::ITvQELStore {
public:
    bool Set(std::wstring name, std::wstring value) override {
        if (name.empty()) return false;
        m_values[name] = value;
        return true;
    }
    bool Get(std::wstring name, std::wstring& value) override {
        const auto it = m_values.find(name);
        if (it == m_values.end()) return false;
        value = it->second;
        return true;
    }
    std::map<std::wstring, std::wstring> m_values;
};

// Makes a configuration with the given data folder the active one for the scope.
class ActiveConfig {
public:
    explicit ActiveConfig(const std::wstring& dataFolder) {
        m_config.m_dataFolder = dataFolder;
        m_config.m_pTelemetrySdk = &m_telemetry;
        Torvan::TVQEL::ModuleConfigHolder::Instance().Set(&m_config, true);
    }
    ~ActiveConfig() { Torvan::TVQEL::ModuleConfigHolder::Instance().Clear(); }

    Torvan::TVQEL::ModuleConfig& Config() { return m_config; }
    FakeTelemetrySdk& Telemetry() { return m_telemetry; }
    void UseStore(FakeStore* store) { m_config.m_pStore = store; }

private:
    FakeTelemetrySdk m_telemetry;
    Torvan::TVQEL::ModuleConfig m_config;
};

// Points the service logger at a file of its own for the scope.
class LogCapture {
public:
    explicit LogCapture(std::uint32_t mask = 0xFF) {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        static std::atomic<int> counter{0};
        m_path = std::wstring(temp) + L"qel-storage-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter) + L".log";
        DeleteFileW(m_path.c_str());
        Logger().Enable();
        Logger().SetConfig(mask, m_path);
    }
    ~LogCapture() {
        Logger().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
    }
    std::string Text() const {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }

private:
    static Torvan::TVQEL::CTvQELLogger& Logger() { return Torvan::TVQEL::CTvQELLogger::Instance(); }
    std::wstring m_path;
};

// Every event name of every packet, in order.
inline std::vector<std::wstring> EventNames(const std::vector<Torvan::TVQEL::Telemetry::SessionPacket>& packets) {
    std::vector<std::wstring> names;
    for (const auto& p : packets)
        for (const auto& e : p.events) names.push_back(e.name);
    return names;
}

inline std::vector<std::wstring> EventNames(const Torvan::TVQEL::Telemetry::SessionWrap& session) {
    std::vector<std::wstring> names;
    for (const auto& e : session.Packet().events) names.push_back(e.name);
    return names;
}

inline bool AnyStartsWith(const std::vector<std::wstring>& texts, const std::wstring& prefix) {
    for (const auto& t : texts)
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

// Opens a file directly (no lock, no repair) for checking what a test produced.
inline bool OpenPlain(Torvan::TVQEL::CTvDatabase& db, const std::wstring& path) {
    return db.Open(path, false, false);
}

inline long long CountRows(Torvan::TVQEL::CTvDatabase& db, const std::wstring& table) {
    std::vector<std::wstring> row;
    if (!db.QueryRow(L"SELECT COUNT(*) FROM " + Torvan::TVQEL::QuoteIdentifier(table), {}, row)) return -1;
    return std::stoll(row.at(0));
}

inline std::wstring ReadOne(Torvan::TVQEL::CTvDatabase& db, const std::wstring& sql,
                            const std::vector<std::wstring>& parameters = {}) {
    std::vector<std::wstring> row;
    if (!db.QueryRow(sql, parameters, row) || row.empty()) return L"<none>";
    return row[0];
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadBytes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites `length` bytes at `offset` with a pattern that no SQLite page holds.
inline void Damage(const std::wstring& path, std::size_t offset, std::size_t length) {
    std::fstream f(std::filesystem::path(path), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    for (std::size_t i = 0; i < length; ++i) f.put(static_cast<char>(0xA5 ^ (i * 7)));
}

// Overwrites every page after the first (the header and the schema stay readable) and puts the
// last-write time back, so the file's size, identity, time and change counter all look as before:
// damage that no stamp can see, as a failing disk would leave it. False when the file could not
// be damaged so.
[[nodiscard]] inline bool DamageBehindTheStamp(const std::wstring& path) {
    constexpr std::size_t kPageSize = 4096;
    struct File {
        HANDLE handle;
        ~File() {
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        }
        HANDLE Get() const { return handle; }
    } file{CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    FILETIME written{};
    LARGE_INTEGER size{};
    if (file.Get() == INVALID_HANDLE_VALUE || !GetFileTime(file.Get(), nullptr, nullptr, &written) ||
        !GetFileSizeEx(file.Get(), &size) ||
        size.QuadPart <= static_cast<LONGLONG>(4 * kPageSize))
        return false;
    std::string junk(static_cast<std::size_t>(size.QuadPart) - kPageSize, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(0xA5 ^ (i * 7));
    LARGE_INTEGER at{};
    at.QuadPart = kPageSize;
    DWORD done = 0;
    return SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN) &&
           WriteFile(file.Get(), junk.data(), static_cast<DWORD>(junk.size()), &done, nullptr) &&
           done == junk.size() && SetFileTime(file.Get(), nullptr, nullptr, &written);
}

}  // namespace storagetest
