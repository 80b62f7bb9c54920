// Test helpers for the deliverables: where the built host and library are, running the host with
// a command line, the product key's install folder, and the service's state in the manager.
#pragma once

#include "base/QELConstants.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hosttest {

// The build's bin folder, which holds the test programs, the host and the library.
inline std::filesystem::path BinFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

inline std::filesystem::path HostPath() { return BinFolder() / L"TvQELServiceHost.exe"; }

// Runs `program` with the arguments and returns its exit code (-2 when it did not end in time).
inline int RunProgram(const std::filesystem::path& program, const std::wstring& arguments, DWORD timeoutMs = 120000) {
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return -3;
    CloseHandle(process.hThread);
    DWORD code = static_cast<DWORD>(-2);
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    else TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// A value of the product key, put back as it was afterwards.
class ProductValue {
public:
    explicit ProductValue(std::wstring name) : m_name(std::move(name)) {
        m_size = sizeof(m_saved);
        m_had = RegGetValueW(HKEY_LOCAL_MACHINE, key(), m_name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &m_type, m_saved,
                             &m_size) == ERROR_SUCCESS;
    }
    ~ProductValue() {
        if (m_had) RegSetKeyValueW(HKEY_LOCAL_MACHINE, key(), m_name.c_str(), m_type, m_saved, m_size);
        else RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key(), m_name.c_str());
    }
    void Set(DWORD type, const void* data, DWORD size) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key(), m_name.c_str(), type, data, size);
    }
    void SetString(const std::wstring& value, DWORD type = REG_SZ) {
        Set(type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void SetDword(DWORD value) { Set(REG_DWORD, &value, sizeof(value)); }
    void Delete() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key(), m_name.c_str()); }

private:
    static const wchar_t* key() { return Torvan::TVQEL::Constants::kProductRegPath; }
    std::wstring m_name;
    bool m_had = false;
    DWORD m_type = 0;
    BYTE m_saved[2048] = {};
    DWORD m_size = 0;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace hosttest
