/*
 * Binds advapi32 security functions by name at run time and calls them through a table indexed by
 * Entry. Until Load has run the slots are null, and the calls return their failure values. The
 * lock covers Load alone; the calls read the table without it, so let Load finish before other
 * threads use the object. The module stays loaded until the destructor, which keeps the resolved
 * pointers valid.
 */
#include "Logging/AdvapiSecurityAPI.h"

#include "Logging/OSInfo.h"
#include "Logging/PathUtils.h"

namespace Ostrel {

namespace {

bool IsNTPlatform() { return internal::OSInfoProxy<WinOSVersionAPI>().IsNTPlatform(); }

// Leaves the section on every way out of the scope, including Load's early return. Copying is
// deleted because a copy would leave the section a second time.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~CriticalSectionLock() { LeaveCriticalSection(&section_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& section_;
};

}  // namespace

// The position of a name is its slot, so this list must keep the order of Entry: index 5 is
// "RegGetKeySecurity" and kRegGetKeySecurity is 5. A name out of place would be called through the
// wrong signature.
const char* const AdvapiSecurityAPI::kEntryNames[kEntryCount] = {
    "SetEntriesInAclW",
    "GetFileSecurityW",
    "SetFileSecurityW",
    "LookupAccountSidW",
    "GetExplicitEntriesFromAclW",
    "RegGetKeySecurity",
    "RegSetKeySecurity",
    "InitializeSecurityDescriptor",
    "SetSecurityDescriptorDacl",
    "GetSecurityDescriptorDacl",
    "AllocateAndInitializeSid",
    "FreeSid",
    "OpenThreadToken",
    "GetTokenInformation",
    "InitializeAcl",
    "InitializeSid",
    "GetSidSubAuthority",
    "AddAccessAllowedAce",
    "GetSecurityInfo",
    "SetSecurityInfo",
    "QueryServiceStatusEx",
    "GetAce",
    "DeleteAce",
    "EqualSid",
    "GetAclInformation",
    "SetSecurityDescriptorControl",
};

AdvapiSecurityAPI::AdvapiSecurityAPI() : isNT_(IsNTPlatform()) {
    InitializeCriticalSectionAndSpinCount(&lock_, 4000);
}

AdvapiSecurityAPI::~AdvapiSecurityAPI() {
    // The cleanup below may change the thread's last error; saving it lets a caller still read the
    // code of an earlier failure.
    const DWORD lastError = GetLastError();
    DeleteCriticalSection(&lock_);
    if (module_) FreeLibrary(module_);
    SetLastError(lastError);
}

bool AdvapiSecurityAPI::Load() {
    CriticalSectionLock guard(lock_);
    // A repeated Load keeps the module it has, so one FreeLibrary balances the one load; the names
    // are simply resolved again.
    if (!module_) {
        HMODULE loaded = LoadSystemLibrary(L"advapi32.dll");
        // module_ stays null here, so a later Load tries again.
        if (!loaded) return false;
        module_ = loaded;
    }
    bool all = true;
    for (int i = 0; i < kEntryCount; ++i) {
        entries_[i] = GetProcAddress(module_, kEntryNames[i]);
        // The loop goes on after a miss. A false result therefore means an incomplete table, and
        // the entries that were found still work.
        all = all && entries_[i] != nullptr;
    }
    return all;
}

DWORD AdvapiSecurityAPI::SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    auto fn = Get<DWORD(WINAPI*)(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*)>(kSetEntriesInAclW);
    // 1 differs from ERROR_SUCCESS, so callers see a failure, and newAcl is left unwritten. On
    // success the caller frees the new ACL with LocalFree.
    return fn ? fn(count, entries, oldAcl, newAcl) : 1;
}

LONG AdvapiSecurityAPI::RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor,
                                          LPDWORD size) {
    auto fn = Get<LONG(WINAPI*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, LPDWORD)>(kRegGetKeySecurity);
    return fn ? fn(key, info, descriptor, size) : 1;
}

LONG AdvapiSecurityAPI::RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    auto fn = Get<LONG(WINAPI*)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR)>(kRegSetKeySecurity);
    return fn ? fn(key, info, descriptor) : 1;
}

BOOL AdvapiSecurityAPI::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    auto fn = Get<BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, DWORD)>(kInitializeSecurityDescriptor);
    return fn ? fn(descriptor, revision) : FALSE;
}

// The descriptor keeps the ACL's address and no copy, so the ACL must live as long as the
// descriptor is used.
BOOL AdvapiSecurityAPI::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl,
                                                  BOOL defaulted) {
    auto fn = Get<BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL)>(kSetSecurityDescriptorDacl);
    return fn ? fn(descriptor, present, acl, defaulted) : FALSE;
}

// The returned ACL lies inside or is referenced by the descriptor; do not free it separately.
BOOL AdvapiSecurityAPI::GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* acl,
                                                  LPBOOL defaulted) {
    auto fn = Get<BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL)>(kGetSecurityDescriptorDacl);
    return fn ? fn(descriptor, present, acl, defaulted) : FALSE;
}

BOOL AdvapiSecurityAPI::AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD a0,
                                                 DWORD a1, DWORD a2, DWORD a3, DWORD a4, DWORD a5, DWORD a6,
                                                 DWORD a7, PSID* sid) {
    auto fn = Get<BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                DWORD, PSID*)>(kAllocateAndInitializeSid);
    return fn ? fn(authority, count, a0, a1, a2, a3, a4, a5, a6, a7, sid) : FALSE;
}

// A missing entry returns the SID itself, which by the system function's convention means it was
// not freed.
PVOID AdvapiSecurityAPI::FreeSid(PSID sid) {
    auto fn = Get<PVOID(WINAPI*)(PSID)>(kFreeSid);
    return fn ? fn(sid) : sid;
}

}  // namespace Ostrel
