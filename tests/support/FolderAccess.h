// How a test tells a protected folder from one made plainly: Wine keeps no security descriptor but
// derives the access it shows from the file's mode, so a plainly made folder grants Everyone
// reading and a protected one gives Everyone nothing. `OpenToEveryone` gives a folder the access of
// a plain one again (an earlier version's folder, or one a user reopened).
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

namespace qeltest {

inline bool GrantsEveryone(const std::filesystem::path& folder)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    bool everyone = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid(reinterpret_cast<PSID>(&ace->SidStart), WinWorldSid))
            everyone = true;
    }
    LocalFree(descriptor);
    return everyone;
}

inline bool OpenToEveryone(const std::filesystem::path& folder)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    HANDLE handle = CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool set = handle != INVALID_HANDLE_VALUE && SetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    LocalFree(descriptor);
    return set;
}

}  // namespace qeltest
