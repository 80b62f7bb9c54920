// Points the service logger at a temporary file for one test, with every level enabled, and reads
// back what was written.
#pragma once

#include "TvQELLogger.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Redirects the process-wide logger to a temporary file for the lifetime of the object and reads
// the file afresh on each check. Since the logger is a shared singleton, a second object alive at
// the same time would take over the output of the first.
class TestLog {
public:
    TestLog() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"qel-testlog-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount64()) + L".log";
        // Removes a leftover of the same name, so that checks see only this test's lines.
        DeleteFileW(m_path.c_str());
        Logger().Enable();
        Logger().SetConfig(0xF, m_path);
    }
    ~TestLog() {
        // The logger is pointed away from the file before the file is deleted.
        Logger().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
    }
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    std::string Text() const {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }
    void Clear() const { DeleteFileW(m_path.c_str()); }

private:
    static Torvan::TVQEL::CTvQELLogger& Logger() { return Torvan::TVQEL::CTvQELLogger::Instance(); }
    std::wstring m_path;
};
