/*
 * Wraps the registry API so that status codes become a null key, FALSE or false. The three open
 * calls share one helper whose flag decides whether a failure is stored with SetLastError: the
 * write side and SetRegistryValue store it, the read side does not. The typed readers go through
 * QueryRegistryValue and check the stored type before they hand anything on. Keys returned here
 * belong to the caller, who gives them back through CloseRegistryKey.
 */
#include "validation/platform/RegistryHelpers.h"

#include "validation/core/BoundedText.h"

namespace validation {
namespace {

constexpr REGSAM kWriteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

HKEY Open(HKEY root, const wchar_t* path, REGSAM access, bool setLastError)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, path, 0, access, &key);
    if (status != ERROR_SUCCESS) {
        if (setLastError)
            SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    return key;
}

}  // namespace

HKEY OpenKeyForWrite(HKEY root, const wchar_t* path)
{
    return Open(root, path, kWriteAccess, true);
}

HKEY OpenKeyForRead(HKEY root, const wchar_t* path)
{
    return Open(root, path, KEY_READ, false);
}

HKEY OpenKeyForRead32(HKEY root, const wchar_t* path)
{
    return Open(root, path, KEY_READ | KEY_WOW64_32KEY, false);
}

// Also opens a key that already exists, since RegCreateKeyExW does both; the caller is not told
// which happened.
HKEY CreateKeyForWrite(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, 0, kWriteAccess, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    return key;
}

BOOL SetRegistryValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    LSTATUS status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

BOOL QueryRegistryValue(HKEY key, const wchar_t* name, DWORD* type, void* data, DWORD* inOutSize)
{
    // A null data pointer with a size pointer asks only for the byte count and succeeds, which
    // ReadRegistryString relies on. A buffer that is too small counts as failure.
    return RegQueryValueExW(key, name, nullptr, type, static_cast<BYTE*>(data), inOutSize) == ERROR_SUCCESS;
}

void CloseRegistryKey(HKEY key)
{
    if (!key || key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || key == HKEY_CURRENT_USER ||
        key == HKEY_LOCAL_MACHINE || key == HKEY_USERS)
        return;
    RegCloseKey(key);
}

bool ReadRegistryDword(HKEY key, const wchar_t* name, DWORD* value)
{
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    // The value is written only after all checks pass, so a failed read leaves the caller's
    // default in place.
    if (!value || !QueryRegistryValue(key, name, &type, &data, &size) || type != REG_DWORD || size != 4)
        return false;
    *value = data;
    return true;
}

bool ReadRegistryString(HKEY key, const wchar_t* name, wchar_t* buffer, DWORD capacity)
{
    if (!buffer || capacity == 0)
        return false;
    // Emptied first, so each later failure leaves an empty string rather than old contents.
    buffer[0] = 0;
    DWORD type = 0;
    DWORD size = 0;
    if (!QueryRegistryValue(key, name, &type, nullptr, &size) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Read whole with a terminator of our own, since the stored text may lack one; only a text
    // that fits is handed on.
    size_t units = size / sizeof(wchar_t);
    // A stored size of 10 bytes gives 5 units and room for 6. An odd size of 11 also gives 5, and
    // the second query, offered only 10 bytes, then fails.
    auto* whole = static_cast<wchar_t*>(AllocMemory((units + 1) * sizeof(wchar_t)));
    if (!whole)
        return false;
    DWORD wholeSize = static_cast<DWORD>(units * sizeof(wchar_t));
    // The value can change between the two queries, so type and size are checked again; one that
    // has grown no longer fits and the read fails.
    bool read = QueryRegistryValue(key, name, &type, whole, &wholeSize) && (type == REG_SZ || type == REG_EXPAND_SZ) &&
                wholeSize <= units * sizeof(wchar_t);
    whole[read ? wholeSize / sizeof(wchar_t) : 0] = 0;
    // Strictly less, to keep room for the terminator: a capacity of 4 takes three characters, not
    // four.
    bool fits = read && TextLength(whole) < capacity;
    if (fits)
        CopyBounded(buffer, capacity, whole);
    FreeMemory(whole);
    return fits;
}

}  // namespace validation
