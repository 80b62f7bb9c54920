// Registry key object of the Ostrel library: typed reads and writes of one open key's values,
// creation, enumeration, change notification, deletion and key security.
//
// The wrapper does no registry work itself; it forwards to an implementation object. Every typed
// operation of the implementation goes through the two raw ones, QueryValue and SetValue, so an
// implementation that replaces only those two (the scrambling one of ObfuscatedRegKey.h) changes
// how every typed value is stored. Results are Win32 error codes (0 = success); nothing throws.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace Ostrel {

namespace internal {

// The plain implementation: calls the Win32 registry API on the key it holds.
class CRegKeyImpl {
public:
    CRegKeyImpl() = default;
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;
    virtual ~CRegKeyImpl();

    // The two raw operations every typed one is built on.
    virtual LONG QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size);
    virtual LONG SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size);

    virtual LONG SetGUIDValue(const wchar_t* name, REFGUID value);
    virtual LONG SetBinaryValue(const wchar_t* name, const void* data, DWORD size);
    virtual LONG SetDWORDValue(const wchar_t* name, DWORD value);
    virtual LONG SetQWORDValue(const wchar_t* name, ULONGLONG value);
    virtual LONG SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type);
    // `list` is a sequence of terminated strings ended by an empty one.
    virtual LONG SetMultiStringValue(const wchar_t* name, const wchar_t* list);
    virtual LONG QueryGUIDValue(const wchar_t* name, GUID& value);
    virtual LONG QueryBinaryValue(const wchar_t* name, void* buffer, DWORD* size);
    virtual LONG QueryDWORDValue(const wchar_t* name, DWORD& value);
    virtual LONG QueryQWORDValue(const wchar_t* name, ULONGLONG& value);
    virtual LONG QueryStringValue(const wchar_t* name, std::wstring& value);
    // `length` is in characters, terminator included, on the way in and out.
    virtual LONG QueryStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length);
    virtual LONG QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length);
    virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* size);
    virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    virtual LONG Create(HKEY parent, const wchar_t* path, wchar_t* keyClass, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES* attributes, DWORD* disposition);
    virtual LONG Open(HKEY parent, const wchar_t* path, REGSAM access);
    virtual LONG Close();
    virtual LONG Flush();
    virtual HKEY Detach();
    virtual void Attach(HKEY key);
    virtual LONG EnumKey(DWORD index, wchar_t* name, DWORD* length, FILETIME* lastWrite);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);
    virtual LONG DeleteSubKey(const wchar_t* name);
    // Deletes the named subkey with everything below it, deepest keys first.
    virtual LONG RecurseDeleteKey(const wchar_t* name);
    virtual LONG DeleteValue(const wchar_t* name);
    // Adds an ACE giving Everyone GENERIC_ALL to the key's DACL (and its subkeys' when `recurse`).
    // Kept for other users of the library: nothing in the service may call it, since it would open
    // the service's own keys to every account on the machine.
    virtual LONG GrantEveryoneFullAccess(bool recurse);
    // When set, Close deletes the key's whole tree before closing the handle.
    virtual void SetDeleteOnClose(bool deleteOnClose);
    virtual bool GetDeleteOnClose() const;

    HKEY Handle() const { return key_; }

private:
    HKEY key_ = nullptr;
    DWORD viewFlags_ = 0;  // KEY_WOW64_64KEY / KEY_WOW64_32KEY of the access the key was obtained with
    bool deleteOnClose_ = false;
};

}  // namespace internal

// The key object. Wrappers built over one shared implementation share one handle: destroying any
// of them closes it.
class CRegKey {
public:
    CRegKey();
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    virtual ~CRegKey();

    virtual LONG QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size);
    virtual LONG SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size);
    virtual LONG SetGUIDValue(const wchar_t* name, REFGUID value);
    virtual LONG SetBinaryValue(const wchar_t* name, const void* data, DWORD size);
    virtual LONG SetDWORDValue(const wchar_t* name, DWORD value);
    virtual LONG SetQWORDValue(const wchar_t* name, ULONGLONG value);
    virtual LONG SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type = REG_SZ);
    virtual LONG SetMultiStringValue(const wchar_t* name, const wchar_t* list);
    virtual LONG QueryGUIDValue(const wchar_t* name, GUID& value);
    virtual LONG QueryBinaryValue(const wchar_t* name, void* buffer, DWORD* size);
    virtual LONG QueryDWORDValue(const wchar_t* name, DWORD& value);
    virtual LONG QueryQWORDValue(const wchar_t* name, ULONGLONG& value);
    virtual LONG QueryStringValue(const wchar_t* name, std::wstring& value);
    virtual LONG QueryStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length);
    virtual LONG QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, ULONG* length);
    virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* size);
    virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    virtual LONG Create(HKEY parent, const wchar_t* path, wchar_t* keyClass = nullptr,
                        DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                        SECURITY_ATTRIBUTES* attributes = nullptr, DWORD* disposition = nullptr);
    virtual LONG Open(HKEY parent, const wchar_t* path, REGSAM access = KEY_READ | KEY_WRITE);
    virtual LONG Flush();
    virtual LONG EnumKey(DWORD index, wchar_t* name, DWORD* length, FILETIME* lastWrite = nullptr);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous = TRUE);
    virtual LONG DeleteSubKey(const wchar_t* name);
    virtual LONG RecurseDeleteKey(const wchar_t* name);
    virtual LONG DeleteValue(const wchar_t* name);
    // Not for the service: see CRegKeyImpl::GrantEveryoneFullAccess.
    virtual LONG GrantEveryoneFullAccess(bool recurse);

    void Attach(HKEY key);
    LONG Close();
    HKEY Detach();
    HKEY GetHandle() const;

protected:
    const std::shared_ptr<internal::CRegKeyImpl>& Impl() const { return impl_; }

private:
    std::shared_ptr<internal::CRegKeyImpl> impl_;
};

}  // namespace Ostrel
