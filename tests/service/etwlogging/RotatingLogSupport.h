// Helpers of the rotating file logger's tests: a logger under a component of its own whose log
// folder is removed afterwards, the scrambled INI files, and the log files read back as text.
#pragma once

#include "etwlogging/Logging.h"

#include "EtwTestSupport.h"
#include "Logging/IniReader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace etwtest {

inline std::vector<unsigned char> ReadBytes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The UTF-16LE text after the byte-order mark; `hadMark` tells whether the file began with one.
inline std::wstring ReadLog(const std::wstring& path, bool* hadMark = nullptr) {
    const std::vector<unsigned char> bytes = ReadBytes(path);
    const bool mark = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (hadMark) *hadMark = mark;
    std::wstring text;
    for (std::size_t i = mark ? 2 : 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
}

inline std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(L"\r\n", start)) != std::wstring::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

inline int ReadIniInt(const std::wstring& path, const wchar_t* key, int fallback = -1) {
    Ostrel::CObfuscatedIniReader reader;
    int value = fallback;
    if (!reader.Load(path) || !reader.GetInt(L"Config", key, value)) return fallback;
    return value;
}

inline bool WriteIniInt(const std::wstring& path, const wchar_t* key, int value) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Ostrel::CObfuscatedIniReader reader;
    reader.Load(path);
    return reader.WriteInt(L"Config", key, value);
}

inline std::wstring ProgramDataLogs() {
    ETWLogging::CLogging probe;
    wchar_t data[MAX_PATH] = {};
    probe.GetCommonDataFolder(data, MAX_PATH);
    return std::wstring(data) + L"\\Torvan\\TVLOGS\\";
}

// A component name of its own; its folder under TVLOGS goes when the test ends.
class LogComponent {
public:
    LogComponent() : name(L"QELTest-" + UniqueName()), folder(ProgramDataLogs() + name) {}
    ~LogComponent() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(folder), ignored);
    }
    LogComponent(const LogComponent&) = delete;
    LogComponent& operator=(const LogComponent&) = delete;

    std::wstring name;
    std::wstring folder;
};

// Removes the shared "log.ini" around a test that writes it.
class SharedIni {
public:
    SharedIni() : path(ProgramDataLogs() + L"log.ini") { DeleteFileW(path.c_str()); }
    ~SharedIni() { DeleteFileW(path.c_str()); }
    SharedIni(const SharedIni&) = delete;
    SharedIni& operator=(const SharedIni&) = delete;

    std::wstring path;
};

}  // namespace etwtest
