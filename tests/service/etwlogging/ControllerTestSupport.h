// Runs the log-controller probe from a folder of its own, with the libraries a test puts next to
// it, and writes the ETW settings of an application the way the service stores them.
#pragma once

#include "EtwTestSupport.h"

#include "Logging/ObfuscatedRegKey.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace etwtest {

struct ProbeOutcome {
    std::wstring first;   // the result, or "1"/"0" for the set-up
    std::wstring second;  // the library path, or the ETW logger's application
    std::wstring calls;   // what the stand-in library recorded
};

class ProbeFolder {
public:
    ProbeFolder() : m_path(TempRoot() + L"QELProbe-" + UniqueName()) {
        std::filesystem::create_directories(std::filesystem::path(m_path));
        CopyFileW((ExeFolder() + L"logcontroller_probe.exe").c_str(), (m_path + L"\\probe.exe").c_str(), FALSE);
    }
    ~ProbeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(m_path), ignored);
    }
    ProbeFolder(const ProbeFolder&) = delete;
    ProbeFolder& operator=(const ProbeFolder&) = delete;

    const std::wstring& path() const { return m_path; }

    // Copies a fixture (under etwlogging-fixtures, or a library next to the tests) into the
    // folder, or a sub-folder of it, under the given name.
    std::wstring Put(const std::wstring& source, const std::wstring& relative) const {
        const std::wstring target = m_path + L"\\" + relative;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        CopyFileW(source.c_str(), target.c_str(), FALSE);
        return target;
    }

    ProbeOutcome Run(const std::wstring& machineKey, const std::wstring& arguments) const {
        const std::wstring out = m_path + L"\\outcome.txt";
        DeleteFileW(out.c_str());
        const std::wstring exe = m_path + L"\\probe.exe";
        std::wstring command = L"\"" + exe + L"\" " + (machineKey.empty() ? L"-" : machineKey) + L" " + arguments +
                               L" \"" + out + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ProbeOutcome outcome;
        if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return outcome;
        WaitForSingleObject(pi.hProcess, 120000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::ifstream in(std::filesystem::path(out), std::ios::binary);
        std::string a, b, c;
        std::getline(in, a);
        std::getline(in, b);
        std::getline(in, c);
        outcome.first.assign(a.begin(), a.end());
        outcome.second.assign(b.begin(), b.end());
        outcome.calls.assign(c.begin(), c.end());
        return outcome;
    }

private:
    static std::wstring TempRoot() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        return temp;
    }

    std::wstring m_path;
};

// What Start returns in the stand-in while the object lives (inherited by child processes).
class StartResult {
public:
    explicit StartResult(DWORD value) {
        SetEnvironmentVariableW(L"QEL_STANDIN_START_RESULT", std::to_wstring(value).c_str());
    }
    ~StartResult() { SetEnvironmentVariableW(L"QEL_STANDIN_START_RESULT", nullptr); }
};

// Every ETW value an application's settings hold, scrambled, under HKLM SOFTWARE\Torvan.logging.
inline void WriteAppSettings(const std::wstring& app, const std::wstring& controllerPath) {
    const std::wstring path = L"SOFTWARE\\Torvan.logging\\" + app;
    // {11111111-2222-3333-4444-555555555555}
    const GUID id = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    Ostrel::CObfuscatedRegKey key;
    key.Create(HKEY_LOCAL_MACHINE, path.c_str());
    key.Create(HKEY_LOCAL_MACHINE, (path + L"\\Controller").c_str());
    key.SetStringValue(L"Controller Path", controllerPath.c_str());
    key.SetGUIDValue(L"Owner Mutex Name", id);
    key.Create(HKEY_LOCAL_MACHINE, (path + L"\\Session").c_str());
    key.SetGUIDValue(L"Session ID Guid", id);
    key.SetStringValue(L"Session Name", L"test session");
    key.Create(HKEY_LOCAL_MACHINE, (path + L"\\Provider").c_str());
    key.SetGUIDValue(L"Provider Guid", id);
}

}  // namespace etwtest
