/*
 * Keeps one process-wide flag, on at start, which is read and set with interlocked calls so
 * threads need no lock. ReadDeprecatedFlags changes it only after the registry value has passed
 * its checks.
 */
#include "validation/platform/ZovPrivilege.h"

#include <windows.h>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/RegistryHelpers.h"

namespace validation {
namespace {

constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\services\\vesmark";
constexpr DWORD kNoZovInheritance = 0x2;

volatile LONG g_honour = 1;

}  // namespace

bool HonourZovPrivilege()
{
    // Exchanging 0 for 0 changes nothing, which makes this an atomic read.
    return InterlockedCompareExchange(&g_honour, 0, 0) != 0;
}

void SetHonourZovPrivilege(bool honour)
{
    InterlockedExchange(&g_honour, honour ? 1 : 0);
}

bool ReadDeprecatedFlags()
{
    HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, kServiceKey);
    if (!key) {
        Trace(TraceLevel::Warning, L"deprecated flags: the service key cannot be opened");
        return false;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExW(key, L"DeprecatedFlags", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    CloseRegistryKey(key);
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    // The query also succeeds for other types that fit four bytes, hence the type and size checks.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        Trace(TraceLevel::Warning, L"deprecated flags: the value cannot be read (%u)", static_cast<unsigned>(status));
        return false;
    }
    // 0x3 turns the switch off, 0x1 turns it on.
    SetHonourZovPrivilege((value & kNoZovInheritance) == 0);
    return true;
}

}  // namespace validation
