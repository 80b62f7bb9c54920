// Helpers of the message-bus tests: the library's log lines read back from the ETW logging
// library's file logger, registry values restored after a case, and the stand-in bus library.
#pragma once

#include "msgbus/message/Message.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace msgbustest {

// What the library logged since the object was made (the process's log is shared by its cases).
class LogWatch {
public:
    LogWatch();
    std::wstring Text() const;
    bool Contains(const std::wstring& needle) const { return Text().find(needle) != std::wstring::npos; }

private:
    std::size_t m_start;
};

// bin\ of the test program, with its trailing backslash.
std::wstring ProgramFolder();
// bin\msgbus-postway\<variant>, without a trailing backslash.
std::wstring FixtureFolder(const std::wstring& variant);

// A registry value under HKLM put back as it was (or removed) when the object goes; keys made
// for it go too.
class RegistryValueGuard {
public:
    RegistryValueGuard(std::wstring key, std::wstring value);
    ~RegistryValueGuard();
    RegistryValueGuard(const RegistryValueGuard&) = delete;
    RegistryValueGuard& operator=(const RegistryValueGuard&) = delete;

    void SetString(const std::wstring& text);
    void Remove();

private:
    std::wstring m_key;
    std::wstring m_value;
    std::vector<std::wstring> m_missing;  // keys of the path missing at the start, outermost first
    bool m_existed = false;
    DWORD m_type = REG_NONE;
    std::vector<BYTE> m_data;
};

// The stand-in bus library loaded in this process (by whatever path), through its test exports.
class FakePostway {
public:
    // The stand-in loaded from `folder`, or the one already in the process when `folder` is empty.
    explicit FakePostway(HMODULE module);
    static HMODULE Find();

    std::vector<std::wstring> Calls() const;
    // The calls whose first field is `entry`.
    std::vector<std::wstring> Calls(const std::wstring& entry) const;
    void SetStatus(const wchar_t* entry, std::uint32_t status) const;
    bool Header(std::size_t n, Kelto::MessageHeader& out) const;
    void Deliver(const wchar_t* name, const wchar_t* alias, const wchar_t* data,
                 const Kelto::MessageHeader* header) const;
    std::uint32_t Reply(std::uint64_t index, std::uint32_t status, const wchar_t* data,
                        const Kelto::MessageHeader* header) const;

private:
    HMODULE m_module;
};

}  // namespace msgbustest
