// Sends every level of the service log to a temporary file for one test and reads it back.
#pragma once

#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fakes {

class LogCapture {
public:
    LogCapture()
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        static int serial = 0;
        m_path = std::wstring(temp) + L"qel-network-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++serial) + L".log";
        DeleteFileW(m_path.c_str());
        Logger().Enable();
        Logger().SetConfig(0xFF, m_path);
    }
    ~LogCapture()
    {
        Logger().SetConfig(4, L"");
        DeleteFileW(m_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const
    {
        std::ifstream in(std::filesystem::path(m_path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    // Polls until the line shows up; bounded, so that a broken worker fails the test instead of
    // hanging it.
    bool WaitFor(const std::string& needle) const
    {
        for (int i = 0; i < 12000; ++i) {
            if (Contains(needle))
                return true;
            Sleep(5);
        }
        return false;
    }
    int Count(const std::string& needle) const
    {
        const std::string text = Text();
        int count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }

private:
    static Torvan::TVQEL::CTvQELLogger& Logger() { return Torvan::TVQEL::CTvQELLogger::Instance(); }
    std::wstring m_path;
};

}  // namespace fakes
