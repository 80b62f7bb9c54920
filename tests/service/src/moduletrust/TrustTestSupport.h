// Paths of the signed trust fixtures and the small file, registry, process and module helpers
// the trust tests share.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <objbase.h>
#include <psapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trusttest {

inline std::wstring ProgramPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// The fixtures lie in trust-fixtures beside the build tree's bin folder.
inline std::wstring FixturesDir()
{
    std::filesystem::path bin = std::filesystem::path(ProgramPath()).parent_path();
    return (bin.parent_path() / L"trust-fixtures").wstring();
}

inline std::wstring Fixture(const std::wstring& name)
{
    return FixturesDir() + L"\\" + name;
}

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        wchar_t base[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, base);
        GUID id{};
        CoCreateGuid(&id);
        wchar_t name[64] = {};
        StringFromGUID2(id, name, 64);
        m_path = std::wstring(base) + L"qeltrust" + name;
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_path, ignored))
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

inline bool Copy(const std::wstring& from, const std::wstring& to)
{
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

inline void WriteText(const std::wstring& path, const std::string& text)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stands in for the trusted list's script signature, which Wine cannot verify (it has no script
// signature provider): a list counts as signed when it carries the test's signature line.
inline bool TestListSignature(const wchar_t* path)
{
    return ReadText(path).find("// SIG // QEL-TEST-SIGNED") != std::string::npos;
}

// The hex serial number (most significant byte first) of a signed file's first signer.
inline std::wstring SignerSerial(const std::wstring& path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    DWORD encoding = 0, content = 0, format = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr))
        return {};
    DWORD size = 0;
    CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size);
    std::vector<BYTE> buffer(size);
    std::wstring text;
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
        const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        for (DWORD i = signer->SerialNumber.cbData; i > 0; --i) {
            text += kHex[signer->SerialNumber.pbData[i - 1] >> 4];
            text += kHex[signer->SerialNumber.pbData[i - 1] & 0xF];
        }
    }
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return text;
}

// A process started from `program`, suspended, so it never runs; ended with the object.
class SuspendedProcess {
public:
    explicit SuspendedProcess(const std::wstring& program)
    {
        std::wstring command = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &m_process);
    }
    ~SuspendedProcess()
    {
        if (!m_process.hProcess)
            return;
        TerminateProcess(m_process.hProcess, 0);
        WaitForSingleObject(m_process.hProcess, 10000);
        CloseHandle(m_process.hThread);
        CloseHandle(m_process.hProcess);
    }
    SuspendedProcess(const SuspendedProcess&) = delete;
    SuspendedProcess& operator=(const SuspendedProcess&) = delete;
    HANDLE Handle() const { return m_process.hProcess; }

private:
    PROCESS_INFORMATION m_process{};
};

// True when a module of this process was loaded from `path` (compared without case).
inline bool IsLoadedFrom(const std::wstring& path)
{
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &needed)) return false;
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        wchar_t name[MAX_PATH] = {};
        if (GetModuleFileNameW(modules[i], name, MAX_PATH) &&
            CompareStringOrdinal(name, -1, path.c_str(), -1, TRUE) == CSTR_EQUAL)
            return true;
    }
    return false;
}

}  // namespace trusttest
