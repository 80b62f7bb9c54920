// The advapi32 security entry points that key-security changes need, resolved by name from the copy
// of advapi32.dll in the system folder (never through the DLL search path).
#pragma once

#include <windows.h>
#include <aclapi.h>

namespace Ostrel {

class AdvapiSecurityAPI {
public:
    AdvapiSecurityAPI();
    AdvapiSecurityAPI(const AdvapiSecurityAPI&) = delete;
    AdvapiSecurityAPI& operator=(const AdvapiSecurityAPI&) = delete;
    ~AdvapiSecurityAPI();

    // Loads the library once and resolves every entry; true only when all of them were found.
    bool Load();
    bool IsNT() const { return isNT_; }

    // Thin calls: when the entry is missing or the platform is not NT they do nothing and return
    // 1 (the calls that return error codes) or FALSE.
    DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
    LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, LPDWORD size);
    LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
    BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl, BOOL defaulted);
    BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* acl, LPBOOL defaulted);
    BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0, DWORD a1, DWORD a2,
                                  DWORD a3, DWORD a4, DWORD a5, DWORD a6, DWORD a7, PSID* sid);
    // Returns the SID's own pointer (null on success), as the system function does.
    PVOID FreeSid(PSID sid);

    // Entry order is the order in which the names are resolved.
    enum Entry {
        kSetEntriesInAclW,
        kGetFileSecurityW,
        kSetFileSecurityW,
        kLookupAccountSidW,
        kGetExplicitEntriesFromAclW,
        kRegGetKeySecurity,
        kRegSetKeySecurity,
        kInitializeSecurityDescriptor,
        kSetSecurityDescriptorDacl,
        kGetSecurityDescriptorDacl,
        kAllocateAndInitializeSid,
        kFreeSid,
        kOpenThreadToken,
        kGetTokenInformation,
        kInitializeAcl,
        kInitializeSid,
        kGetSidSubAuthority,
        kAddAccessAllowedAce,
        kGetSecurityInfo,
        kSetSecurityInfo,
        kQueryServiceStatusEx,
        kGetAce,
        kDeleteAce,
        kEqualSid,
        kGetAclInformation,
        kSetSecurityDescriptorControl,
        kEntryCount
    };
    static const char* const kEntryNames[kEntryCount];

private:
    template <typename Fn>
    Fn Get(Entry entry) const {
        return isNT_ ? reinterpret_cast<Fn>(entries_[entry]) : nullptr;
    }

    CRITICAL_SECTION lock_;
    HMODULE module_ = nullptr;
    bool isNT_ = false;
    FARPROC entries_[kEntryCount] = {};
};

}  // namespace Ostrel
