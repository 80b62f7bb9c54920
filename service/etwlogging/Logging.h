// The rotating text-file logger of the ETW logging library: UTF-16 lines in a ring of numbered
// files under <ProgramData>\Torvan\TVLOGS, limits read from two scrambled "log.ini" files, and
// one named mutex per log that serialises writers across processes.
#pragma once

#include "etwlogging/LoggingIf.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ETWLogging {

class CLogging : public CLoggingIf {
public:
    // Options bits.
    static constexpr std::uint32_t kOptionDebugger = 0x01;
    static constexpr std::uint32_t kOptionIds = 0x04;
    static constexpr std::uint32_t kOptionSource = 0x08;
    static constexpr std::uint32_t kOptionImageName = 0x10;
    static constexpr std::uint32_t kOptionFunction = 0x20;

    static constexpr std::uint32_t kMinFileSize = 262144;
    static constexpr std::uint32_t kMaxFileSize = 10485760;
    static constexpr std::uint32_t kMinEntries = 2;
    static constexpr std::uint32_t kMaxEntries = 100;
    static constexpr std::uint32_t kDefaultEntries = 3;
    static constexpr std::uint32_t kDefaultSeverity = 3;
    static constexpr std::uint32_t kDefaultOptions = kOptionImageName;
    static constexpr DWORD kMutexWaitMs = 7000;

    CLogging();
    ~CLogging() override;
    CLogging(const CLogging&) = delete;
    CLogging& operator=(const CLogging&) = delete;

    std::uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* suffix,
                             LoggingConfigListenerIf* listener) override;
    std::uint32_t Register() override { return 0; }
    void GetQualifiedName(std::wstring&) override {}
    void GetComponentName(std::wstring&) override {}
    std::uint32_t Uninitialize() override;
    void SetEnabled(std::uint32_t enabled) override { m_enabled = enabled; }
    bool IsEnabled() override { return m_enabled == 1; }
    std::uint32_t LogF(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                       const wchar_t* format, ...) override;
    // Writes one line; callers test IsLevelEnabled first.
    std::uint32_t Log(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                      const wchar_t* text) override;
    bool IsLevelEnabled(std::uint32_t severity) override { return severity >= m_threshold; }
    void SetMaxEntries(std::uint32_t count) override;
    std::uint32_t GetMaxEntries() override { return m_maxEntries; }
    void SetMaxSize(std::uint32_t bytes) override;
    std::uint32_t GetMaxSize() override { return m_maxSize; }
    void SetSeverity(std::uint32_t severity) override;
    std::uint32_t GetSeverity() override { return m_threshold; }
    std::int32_t AddRef() override;
    std::int32_t Release() override;
    // The ProgramData folder (created when missing), cut to the buffer; 87 without a buffer or folder.
    virtual std::uint32_t GetCommonDataFolder(wchar_t* buffer, std::size_t capacity);

    // Where the logger writes, for the tests and for tools that collect the logs.
    const std::wstring& LogFolder() const { return m_logFolder; }
    const std::wstring& OwnIniPath() const { return m_ownIni; }
    const std::wstring& SharedIniPath() const { return m_sharedIni; }
    std::wstring LogFilePath(std::uint32_t index) const;
    std::wstring MutexName() const;
    std::uint32_t Options() const { return m_options; }

    // One line as it is written (without the byte-order mark), for the given local time.
    std::wstring BuildLine(std::uint32_t severity, const wchar_t* file, const wchar_t* function, std::int32_t line,
                           const wchar_t* text, const SYSTEMTIME& localTime) const;

private:
    enum class Ready { FolderCheck, Yes, Off };

    std::uint32_t SetUp(const wchar_t* component, HMODULE module, const wchar_t* suffix);
    std::uint32_t WriteLine(const wchar_t* file, const wchar_t* function, std::int32_t line, std::uint32_t severity,
                            const wchar_t* text);
    void ReadConfiguration();
    bool RunReadyTest();
    std::uint32_t OpenCurrentFile();
    void CloseFile();
    void Reset();
    void StoreLastIndex(std::uint32_t index);

    bool m_initialized = false;
    std::wstring m_component;
    std::wstring m_logName;
    std::wstring m_processImageName;
    DWORD m_processId = 0;
    std::wstring m_suffix;
    bool m_hasSuffix = false;
    std::wstring m_logFolder;       // m_dataFolder + "\" + m_relativeFolder
    std::wstring m_dataFolder;      // ProgramData, without a trailing backslash
    std::wstring m_relativeFolder;  // "Torvan\TVLOGS\[component\]name"
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::atomic<std::int32_t> m_refCount{0};
    HANDLE m_mutex = nullptr;
    std::uint32_t m_maxSize = kMinFileSize;
    std::uint32_t m_maxEntries = kDefaultEntries;
    volatile std::uint32_t m_threshold = kDefaultSeverity;
    std::uint32_t m_options = kDefaultOptions;
    std::wstring m_sharedIni;
    std::wstring m_ownIni;
    volatile std::uint32_t m_enabled = 1;
    Ready m_ready = Ready::FolderCheck;
};

}  // namespace ETWLogging
