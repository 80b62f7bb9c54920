// Test helper: sends every level of the service logger to a fresh temporary file for the life
// of the object and reads back what was written.
#pragma once

#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qeltest {

class LogCapture {
public:
    LogCapture() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"qel-capture-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount64()) + L".log";
        DeleteFileW(m_path.c_str());
        Torvan::TVQEL::CTvQELLogger::Instance().Enable();
        Torvan::TVQEL::CTvQELLogger::Instance().SetConfig(0xF, m_path);
    }
    ~LogCapture() {
        Torvan::TVQEL::CTvQELLogger::Instance().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The log so far, UTF-8.
    std::string Text() const {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    // Empties the file; the logger keeps it open, so it is truncated rather than removed.
    void Clear() const {
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }

private:
    std::wstring m_path;
};

}  // namespace qeltest
