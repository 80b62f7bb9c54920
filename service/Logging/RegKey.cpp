/*
 * Wraps one registry key handle: opening, typed reads and writes, enumeration, deletion and access
 * control, with failures reported mostly as Windows error codes. The outer class forwards to a
 * shared implementation object that holds the handle, the registry view it was opened with and a
 * delete-on-close mark. Typed writes meet in one raw setter, typed reads in one raw query followed
 * by a type check. Create and Open replace the held key only once the new one is there, and Close
 * is where the mark is carried out.
 */
#include "Logging/RegKey.h"

#include "Logging/AdvapiSecurityAPI.h"

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cwchar>
#include <new>
#include <vector>

namespace Ostrel {

namespace internal {

namespace {

constexpr REGSAM kViewMask = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
// KEY_READ (0x20019) combined with KEY_WRITE (0x20006) gives 0x2001F; RecurseDeleteKey uses it to
// list and empty a key.
constexpr REGSAM kReadWrite = 0x2001F;  // KEY_READ | KEY_WRITE
constexpr DWORD kMaxKeyName = 256;

// A typed read reports "invalid data" for a value of another type, also when the value would not
// fit the caller's buffer: the type, not the size, is what is wrong then.
LONG CheckType(LONG result, DWORD type, DWORD expected, DWORD alsoAccepted = REG_NONE) {
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return result;
    if (type != expected && (alsoAccepted == REG_NONE || type != alsoAccepted)) return ERROR_INVALID_DATA;
    return result;
}

// RegDeleteKeyExW is looked up once in the already loaded advapi32 (it may be missing on old
// systems); concurrent first calls may both look it up and store the same value.
using RegDeleteKeyExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
std::atomic<RegDeleteKeyExWFn> g_regDeleteKeyExW{nullptr};
// Kept apart from the pointer so that a lookup which found nothing is remembered as well.
std::atomic<bool> g_regDeleteKeyExWLookedUp{false};

RegDeleteKeyExWFn RegDeleteKeyExWEntry() {
    if (!g_regDeleteKeyExWLookedUp.load(std::memory_order_acquire)) {
        RegDeleteKeyExWFn fn = nullptr;
        if (HMODULE advapi = GetModuleHandleW(L"Advapi32.dll")) {
            fn = reinterpret_cast<RegDeleteKeyExWFn>(GetProcAddress(advapi, "RegDeleteKeyExW"));
        }
        g_regDeleteKeyExW.store(fn, std::memory_order_relaxed);
        // The release store comes after the pointer store: a thread that sees the flag set through
        // its acquire load also sees the pointer, even though that one is read and written
        // relaxed.
        g_regDeleteKeyExWLookedUp.store(true, std::memory_order_release);
    }
    return g_regDeleteKeyExW.load(std::memory_order_relaxed);
}

// Owners of the allocations GrantEveryoneFullAccess makes.
struct LocalMemory {
    // LocalFree must run once per block, so one block belongs to one LocalMemory and the struct is
    // not to be copied. The destructor puts the last error back so that cleaning up does not
    // replace the code of the call that failed.
    HLOCAL memory = nullptr;
    ~LocalMemory() {
        if (memory) {
            const DWORD lastError = GetLastError();
            LocalFree(memory);
            SetLastError(lastError);
        }
    }
};

struct OwnedSid {
    // The SID is freed through the same api object that made it, so that object has to be declared
    // first and thereby outlive this one.
    AdvapiSecurityAPI& api;
    PSID sid = nullptr;
    ~OwnedSid() {
        if (sid) {
            const DWORD lastError = GetLastError();
            api.FreeSid(sid);
            SetLastError(lastError);
        }
    }
};

// Sets the descriptor on `key` and, when asked, on every subkey that opens with full access.
LONG ApplyDescriptor(AdvapiSecurityAPI& api, HKEY key, PSECURITY_DESCRIPTOR descriptor, bool recurse) {
    LONG result = api.RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
    if (result != ERROR_SUCCESS || !recurse) return result;
    for (DWORD index = 0;; ++index) {
        wchar_t name[kMaxKeyName];
        DWORD length = kMaxKeyName;
        FILETIME unused{};
        result = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, &unused);
        if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (result != ERROR_SUCCESS) return result;
        CRegKeyImpl subkey;
        // A skipped subkey keeps its access, and the walk does not reach what lies below it, since
        // it goes down only through opened keys.
        if (subkey.Open(key, name, KEY_ALL_ACCESS) != ERROR_SUCCESS) continue;  // skipped, not an error
        result = ApplyDescriptor(api, subkey.Handle(), descriptor, true);
        if (result != ERROR_SUCCESS) return result;
    }
}

}  // namespace

CRegKeyImpl::~CRegKeyImpl() {
    // Close may change the thread's last error; a destructor that runs while a caller is reporting
    // a failure must leave it as it was.
    const DWORD lastError = GetLastError();
    Close();
    SetLastError(lastError);
}

LONG CRegKeyImpl::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size) {
    return RegQueryValueExW(key_, name, nullptr, type, static_cast<BYTE*>(data), size);
}

LONG CRegKeyImpl::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    // Empty data is refused, also for the typed setters that end here; strings stay above zero
    // because their terminator counts.
    if (!data || size == 0) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
}

LONG CRegKeyImpl::SetGUIDValue(const wchar_t* name, REFGUID value) {
    wchar_t text[40] = {};
    if (StringFromGUID2(value, text, 40) == 0) return ERROR_INVALID_DATA;
    return SetStringValue(name, text, REG_SZ);
}

LONG CRegKeyImpl::SetBinaryValue(const wchar_t* name, const void* data, DWORD size) {
    return SetValue(name, REG_BINARY, data, size);
}

LONG CRegKeyImpl::SetDWORDValue(const wchar_t* name, DWORD value) {
    return SetValue(name, REG_DWORD, &value, sizeof(value));
}

LONG CRegKeyImpl::SetQWORDValue(const wchar_t* name, ULONGLONG value) {
    return SetValue(name, REG_QWORD, &value, sizeof(value));
}

LONG CRegKeyImpl::SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type) {
    if (!text) return ERROR_INVALID_DATA;
    // The stored size counts the terminator: ab takes 3 characters or 6 bytes. QueryStringValue
    // refuses a string stored without it.
    return SetValue(name, type, text, static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

LONG CRegKeyImpl::SetMultiStringValue(const wchar_t* name, const wchar_t* list) {
    if (!list) return ERROR_INVALID_DATA;
    size_t bytes = 0;
    // Adds up each string with its terminator until the empty one that ends the list: a and bc
    // give 4 + 6 bytes and the final terminator 2, so 12. The list must end with that empty
    // string, as nothing else stops the loop.
    for (const wchar_t* p = list;; ) {
        const size_t length = wcslen(p);
        bytes += length * sizeof(wchar_t) + sizeof(wchar_t);
        if (length == 0) break;
        p += length + 1;
    }
    return SetValue(name, REG_MULTI_SZ, list, static_cast<DWORD>(bytes));
}

LONG CRegKeyImpl::QueryGUIDValue(const wchar_t* name, GUID& value) {
    // Cleared first, so every failure below leaves a zero GUID rather than the caller's old value.
    value = GUID{};
    wchar_t text[64] = {};
    ULONG length = 64;
    const LONG result = QueryStringValue(name, text, &length);
    if (result != ERROR_SUCCESS) return result;
    GUID parsed{};
    // CLSIDFromString also takes program identifiers and looks them up; the brace test lets only
    // GUID text through.
    if (text[0] != L'{' || FAILED(CLSIDFromString(text, &parsed))) return ERROR_INVALID_DATA;
    value = parsed;
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryBinaryValue(const wchar_t* name, void* buffer, DWORD* size) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    const LONG queried = QueryValue(name, &type, buffer, size);
    return CheckType(queried, type, REG_BINARY);
}

LONG CRegKeyImpl::QueryDWORDValue(const wchar_t* name, DWORD& value) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    // Read into a local first, so the caller's variable changes only when type and size are both
    // right.
    DWORD read = 0;
    DWORD size = sizeof(read);
    const LONG queried = QueryValue(name, &type, &read, &size);
    const LONG result = CheckType(queried, type, REG_DWORD);
    if (result != ERROR_SUCCESS) return result;
    // A REG_DWORD written with fewer bytes would leave part of the number unset.
    if (size != sizeof(read)) return ERROR_INVALID_DATA;
    value = read;
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryQWORDValue(const wchar_t* name, ULONGLONG& value) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD type = REG_NONE;
    ULONGLONG read = 0;
    DWORD size = sizeof(read);
    const LONG queried = QueryValue(name, &type, &read, &size);
    const LONG result = CheckType(queried, type, REG_QWORD);
    if (result != ERROR_SUCCESS) return result;
    if (size != sizeof(read)) return ERROR_INVALID_DATA;
    value = read;
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length) {
    if (!key_ || !length) return ERROR_INVALID_PARAMETER;
    // The room is noted before the length is zeroed, so a failed call, ERROR_MORE_DATA included,
    // leaves 0 and not the size needed. A caller learns the size by passing a null buffer first.
    const ULONG capacity = *length;
    *length = 0;
    DWORD type = REG_NONE;
    DWORD bytes = capacity * sizeof(wchar_t);
    const LONG queried = QueryValue(name, &type, buffer, &bytes);
    const LONG result = CheckType(queried, type, REG_SZ, REG_EXPAND_SZ);
    if (result != ERROR_SUCCESS) return result;
    if (buffer) {
        if (bytes == 0) {
            // An empty value still needs room for the terminator we write.
            if (capacity == 0) return ERROR_MORE_DATA;
            buffer[0] = L'\0';
        } else if (bytes % sizeof(wchar_t) != 0 || buffer[bytes / sizeof(wchar_t) - 1] != L'\0') {
            // An odd byte count or a missing terminator is reported instead of handing out text
            // that has no end. For ab, 6 bytes are read and the length becomes 3, terminator
            // included.
            return ERROR_INVALID_DATA;
        }
    }
    *length = bytes / sizeof(wchar_t);
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryStringValue(const wchar_t* name, std::wstring& value) {
    ULONG length = 0;
    // The first call only measures, the second reads. A value that grew in between no longer fits
    // and ends in ERROR_MORE_DATA; the caller's string is changed only at the end.
    LONG result = QueryStringValue(name, nullptr, &length);
    if (result != ERROR_SUCCESS) return result;
    try {
        // An empty value measures 0, yet the second call needs one character of room for its
        // terminator.
        std::vector<wchar_t> buffer(length > 0 ? length : 1);
        length = static_cast<ULONG>(buffer.size());
        result = QueryStringValue(name, buffer.data(), &length);
        if (result != ERROR_SUCCESS) return result;
        value.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length) {
    if (!length) return ERROR_INVALID_PARAMETER;
    if (buffer && *length < 2) return ERROR_INSUFFICIENT_BUFFER;
    const ULONG capacity = *length;
    *length = 0;
    DWORD type = REG_NONE;
    DWORD bytes = capacity * sizeof(wchar_t);
    const LONG queried = QueryValue(name, &type, buffer, &bytes);
    const LONG result = CheckType(queried, type, REG_MULTI_SZ);
    if (result != ERROR_SUCCESS) return result;
    if (buffer) {
        const DWORD chars = bytes / sizeof(wchar_t);
        // Zero or one byte is refused before the buffer is indexed. The last character must be
        // null and, from 4 bytes on, the one before it too: a and bc in 12 bytes have nulls at
        // positions 4 and 5. A lone terminator of 2 bytes passes as an empty list.
        if (bytes % sizeof(wchar_t) != 0 || bytes < 2 || buffer[chars - 1] != L'\0' ||
            (bytes >= 4 && buffer[chars - 2] != L'\0')) {
            return ERROR_INVALID_DATA;
        }
    }
    *length = bytes / sizeof(wchar_t);
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* size) {
    if (!key_ || !size) return ERROR_INVALID_PARAMETER;
    return RegGetKeySecurity(key_, info, descriptor, size);
}

LONG CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    if (!key_ || !descriptor) return ERROR_INVALID_PARAMETER;
    return RegSetKeySecurity(key_, info, descriptor);
}

LONG CRegKeyImpl::Create(HKEY parent, const wchar_t* path, wchar_t* keyClass, DWORD options, REGSAM access,
                         SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    HKEY created = nullptr;
    DWORD createdDisposition = 0;
    const LONG result = RegCreateKeyExW(parent, path, 0, keyClass, options, access, attributes, &created,
                                        &createdDisposition);
    // On failure this passes on 0, and the key held so far stays open with its view and mark.
    if (disposition) *disposition = createdDisposition;
    if (result != ERROR_SUCCESS) return result;
    // The old key is closed only once the new one is there.
    const LONG closed = Close();
    key_ = created;
    viewFlags_ = access & kViewMask;
    deleteOnClose_ = false;
    return closed;
}

LONG CRegKeyImpl::Open(HKEY parent, const wchar_t* path, REGSAM access) {
    HKEY opened = nullptr;
    const LONG result = RegOpenKeyExW(parent, path, 0, access, &opened);
    if (result != ERROR_SUCCESS) return result;
    // Closing comes after opening, so parent may be the key this object holds: it can move to one
    // of its own subkeys. A delete-on-close mark on the old key is carried out here.
    const LONG closed = Close();
    key_ = opened;
    viewFlags_ = access & kViewMask;
    deleteOnClose_ = false;
    return closed;
}

LONG CRegKeyImpl::Close() {
    if (!key_) {
        viewFlags_ = 0;
        return ERROR_SUCCESS;
    }
    // Both deletes work through the open handle, so they have to come before RegCloseKey. Their
    // results are ignored; Close answers only for the handle.
    if (deleteOnClose_) {
        SHDeleteKeyW(key_, L"");
        // Some SHDeleteKeyW versions (Wine's) empty the key but keep the key itself; where it is
        // already gone this fails harmlessly.
        RegDeleteKeyW(key_, L"");
        deleteOnClose_ = false;
    }
    const LONG result = RegCloseKey(key_);
    key_ = nullptr;
    viewFlags_ = 0;
    return result;
}

LONG CRegKeyImpl::Flush() {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegFlushKey(key_);
}

HKEY CRegKeyImpl::Detach() {
    // The caller becomes the owner and must close the handle; the delete mark is dropped, not
    // handed over.
    HKEY key = key_;
    key_ = nullptr;
    viewFlags_ = 0;
    deleteOnClose_ = false;
    return key;
}

void CRegKeyImpl::Attach(HKEY key) {
    // Does not close a key already held, so Close or Detach comes first. The view of the handle is
    // not known here, so DeleteSubKey later passes no view flag.
    key_ = key;
    viewFlags_ = 0;
    deleteOnClose_ = false;
}

LONG CRegKeyImpl::EnumKey(DWORD index, wchar_t* name, DWORD* length, FILETIME* lastWrite) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    FILETIME unused{};
    return RegEnumKeyExW(key_, index, name, length, nullptr, nullptr, nullptr, lastWrite ? lastWrite : &unused);
}

LONG CRegKeyImpl::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegNotifyChangeKeyValue(key_, watchSubtree, filter, event, asynchronous);
}

LONG CRegKeyImpl::DeleteSubKey(const wchar_t* name) {
    if (!key_ || !name) return ERROR_INVALID_PARAMETER;
    // viewFlags_ directs the delete to the view the key was opened in. Neither function removes a
    // key that still has subkeys; RecurseDeleteKey empties it first.
    if (RegDeleteKeyExWFn deleteKeyEx = RegDeleteKeyExWEntry()) return deleteKeyEx(key_, name, viewFlags_, 0);
    return RegDeleteKeyW(key_, name);
}

LONG CRegKeyImpl::RecurseDeleteKey(const wchar_t* name) {
    // A null name would open this key itself and empty it before the final delete refuses the name.
    if (!key_ || !name) return ERROR_INVALID_PARAMETER;
    CRegKeyImpl child;
    // The view flags go into the child, which stores them itself, so all levels of the recursion
    // stay in one view.
    LONG result = child.Open(key_, name, viewFlags_ | kReadWrite);
    if (result != ERROR_SUCCESS) return result;
    for (;;) {
        // Index 0 every time: each pass deletes the subkey it found.
        wchar_t subkey[kMaxKeyName];
        DWORD length = kMaxKeyName;
        // With subkeys B and C, B is deleted first and C then moves to index 0. Any failure ends
        // the loop; if subkeys are left, the final delete fails and reports it.
        if (child.EnumKey(0, subkey, &length, nullptr) != ERROR_SUCCESS) break;
        result = child.RecurseDeleteKey(subkey);
        // Giving up here also keeps the loop from finding the same undeletable subkey at index 0
        // forever.
        if (result != ERROR_SUCCESS) return result;
    }
    // A deleted key lasts until its last handle is closed, so the child's own handle goes first.
    child.Close();
    return DeleteSubKey(name);
}

LONG CRegKeyImpl::DeleteValue(const wchar_t* name) {
    // A null name would mean the key's unnamed value to the registry, so it is refused instead.
    if (!key_ || !name) return ERROR_INVALID_PARAMETER;
    return RegDeleteValueW(key_, name);
}

LONG CRegKeyImpl::GrantEveryoneFullAccess(bool recurse) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    AdvapiSecurityAPI api;
    if (!api.IsNT()) return ERROR_SUCCESS;
    if (!api.Load()) return ERROR_FILE_NOT_FOUND;

    DWORD size = 0;
    LONG result = api.RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (result != ERROR_INSUFFICIENT_BUFFER) return result;
    if (size == 0) return ERROR_BAD_LENGTH;

    LocalMemory oldDescriptor{LocalAlloc(LPTR, size)};
    if (!oldDescriptor.memory) return ERROR_OUTOFMEMORY;
    result = api.RegGetKeySecurity(key_, DACL_SECURITY_INFORMATION, oldDescriptor.memory, &size);
    if (result != ERROR_SUCCESS) return result;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    // Stays null when the key has no access list; SetEntriesInAclW then builds one with the new
    // entry alone.
    PACL oldAcl = nullptr;
    if (!api.GetSecurityDescriptorDacl(oldDescriptor.memory, &present, &oldAcl, &defaulted)) return GetLastError();

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    OwnedSid everyone{api};
    if (!api.AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone.sid)) {
        return GetLastError();
    }
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_ALL;
    // SET_ACCESS replaces what the list held for this SID instead of adding to it.
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(everyone.sid);
    PACL newAcl = nullptr;
    const DWORD merged = api.SetEntriesInAclW(1, &access, oldAcl, &newAcl);
    LocalMemory newAclMemory{newAcl};
    if (merged != ERROR_SUCCESS) return static_cast<LONG>(merged);

    // 40 bytes hold an absolute descriptor on both architectures.
    static_assert(sizeof(SECURITY_DESCRIPTOR) <= 40);
    LocalMemory newDescriptor{LocalAlloc(LPTR, 40)};
    if (!newDescriptor.memory) return ERROR_NOT_ENOUGH_MEMORY;
    if (!api.InitializeSecurityDescriptor(newDescriptor.memory, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
    // The descriptor is absolute: it only points at the list, so newAclMemory has to last until
    // ApplyDescriptor is done.
    if (!api.SetSecurityDescriptorDacl(newDescriptor.memory, TRUE, newAcl, FALSE)) return GetLastError();

    return ApplyDescriptor(api, key_, newDescriptor.memory, recurse);
}

// Create, Open, Attach and Detach clear the mark, so it is set after the key has been opened.
void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose) { deleteOnClose_ = deleteOnClose; }

bool CRegKeyImpl::GetDeleteOnClose() const { return deleteOnClose_; }

}  // namespace internal

CRegKey::CRegKey() : impl_(std::make_shared<internal::CRegKeyImpl>()) {}

// A null implementation is replaced by an empty one, so the forwarding methods have an object to
// call without testing for it.
CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : impl_(impl ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::~CRegKey() {
    const DWORD lastError = GetLastError();
    impl_->Close();
    SetLastError(lastError);
}

// From here on the methods forward and return the implementation's result unchanged; the argument
// checks are made there.
LONG CRegKey::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size) {
    return impl_->QueryValue(name, type, data, size);
}
LONG CRegKey::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    return impl_->SetValue(name, type, data, size);
}
LONG CRegKey::SetGUIDValue(const wchar_t* name, REFGUID value) { return impl_->SetGUIDValue(name, value); }
LONG CRegKey::SetBinaryValue(const wchar_t* name, const void* data, DWORD size) {
    return impl_->SetBinaryValue(name, data, size);
}
LONG CRegKey::SetDWORDValue(const wchar_t* name, DWORD value) { return impl_->SetDWORDValue(name, value); }
LONG CRegKey::SetQWORDValue(const wchar_t* name, ULONGLONG value) { return impl_->SetQWORDValue(name, value); }
LONG CRegKey::SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type) {
    return impl_->SetStringValue(name, text, type);
}
LONG CRegKey::SetMultiStringValue(const wchar_t* name, const wchar_t* list) {
    return impl_->SetMultiStringValue(name, list);
}
LONG CRegKey::QueryGUIDValue(const wchar_t* name, GUID& value) { return impl_->QueryGUIDValue(name, value); }
LONG CRegKey::QueryBinaryValue(const wchar_t* name, void* buffer, DWORD* size) {
    return impl_->QueryBinaryValue(name, buffer, size);
}
LONG CRegKey::QueryDWORDValue(const wchar_t* name, DWORD& value) { return impl_->QueryDWORDValue(name, value); }
LONG CRegKey::QueryQWORDValue(const wchar_t* name, ULONGLONG& value) {
    return impl_->QueryQWORDValue(name, value);
}
LONG CRegKey::QueryStringValue(const wchar_t* name, std::wstring& value) {
    return impl_->QueryStringValue(name, value);
}
LONG CRegKey::QueryStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length) {
    return impl_->QueryStringValue(name, buffer, length);
}
LONG CRegKey::QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length) {
    return impl_->QueryMultiStringValue(name, buffer, length);
}
LONG CRegKey::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* size) {
    return impl_->GetKeySecurity(info, descriptor, size);
}
LONG CRegKey::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    return impl_->SetKeySecurity(info, descriptor);
}
LONG CRegKey::Create(HKEY parent, const wchar_t* path, wchar_t* keyClass, DWORD options, REGSAM access,
                     SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    return impl_->Create(parent, path, keyClass, options, access, attributes, disposition);
}
LONG CRegKey::Open(HKEY parent, const wchar_t* path, REGSAM access) { return impl_->Open(parent, path, access); }
LONG CRegKey::Flush() { return impl_->Flush(); }
LONG CRegKey::EnumKey(DWORD index, wchar_t* name, DWORD* length, FILETIME* lastWrite) {
    return impl_->EnumKey(index, name, length, lastWrite);
}
LONG CRegKey::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    return impl_->NotifyChangeKeyValue(watchSubtree, filter, event, asynchronous);
}
LONG CRegKey::DeleteSubKey(const wchar_t* name) { return impl_->DeleteSubKey(name); }
LONG CRegKey::RecurseDeleteKey(const wchar_t* name) { return impl_->RecurseDeleteKey(name); }
LONG CRegKey::DeleteValue(const wchar_t* name) { return impl_->DeleteValue(name); }
LONG CRegKey::GrantEveryoneFullAccess(bool recurse) { return impl_->GrantEveryoneFullAccess(recurse); }

void CRegKey::Attach(HKEY key) { impl_->Attach(key); }
LONG CRegKey::Close() { return impl_->Close(); }
// After this the destructor finds no key and closes nothing.
HKEY CRegKey::Detach() { return impl_->Detach(); }
// Only lends the handle: the object still closes it.
HKEY CRegKey::GetHandle() const { return impl_->Handle(); }

}  // namespace Ostrel
