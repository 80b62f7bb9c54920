/*
 * Tells which Windows version, build and update revision the process runs on, and compares the
 * three as one ordered value. Version queries go first to a test override, then to a process-wide
 * cached result, and only then to Compute, which asks RtlGetVersion and the system information
 * calls. The update revision comes from the registry and is read again on each call without an
 * override. Range checks draw on both sources, so an override replaces all three numbers together.
 * The WOW64 answer has a separate override and is not cached.
 */
#include "validation/platform/OsVersion.h"

#include <atomic>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/RegistryHelpers.h"
#include "validation/platform/SecureLoader.h"

namespace validation {
namespace {

struct Version {
    uint32_t code = 0;
    uint32_t build = 0;
    uint16_t architecture = 0;
    uint8_t productType = 0;
};

// Set with release order after g_version is written, so a reader that loads true with acquire
// order sees the finished struct.
std::atomic<bool> g_computed{false};
Version g_version;
std::atomic<const OsVersionOverride*> g_override{nullptr};
// Holds a copy, so the struct passed to SetOsVersionOverride need not outlive that call.
OsVersionOverride g_overrideCopy;
// -1: ask the system.
std::atomic<int> g_wow64Override{-1};

Version Compute()
{
    Version version;
    NtdllApi& ntdll = SystemNtdll();
    RTL_OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // The pointer is tested again after Load, since loading the table does not promise this one
    // entry. On failure code and build stay 0, which keeps the caller from caching the result.
    if ((ntdll.RtlGetVersion || ntdll.Load()) && ntdll.RtlGetVersion &&
        NT_SUCCESS(ntdll.RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)))) {
        // Version 10.0 without a service pack gives 10 * 1000 = 10000; version 6.1 with service
        // pack 1 gives 6000 + 100 + 10 = 6110.
        version.code = info.dwMajorVersion * 1000 + info.dwMinorVersion * 100 + info.wServicePackMajor * 10 +
                       info.wServicePackMinor;
        version.build = info.dwBuildNumber;
        if (info.dwPlatformId == VER_PLATFORM_WIN32_NT)
            version.productType = info.wProductType == 0 ? VER_NT_WORKSTATION : info.wProductType;
    } else {
        Trace(TraceLevel::Warning, L"OS version: RtlGetVersion unavailable");
    }
    SYSTEM_INFO system{};
    using NativeInfoFn = VOID(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    // A 32-bit process on 64-bit Windows learns the machine's real architecture only from
    // GetNativeSystemInfo; GetSystemInfo would report the emulated one.
    auto native = kernel32 ? reinterpret_cast<NativeInfoFn>(BindEntryPoint(kernel32, "GetNativeSystemInfo")) : nullptr;
    if (native)
        native(&system);
    else
        GetSystemInfo(&system);
    version.architecture = system.wProcessorArchitecture;
    return version;
}

}  // namespace

void SetOsVersionOverride(const OsVersionOverride* version)
{
    if (version) {
        g_overrideCopy = *version;
        g_override.store(&g_overrideCopy);
    } else {
        g_override.store(nullptr);
    }
}

uint32_t GetOsVersionCode(uint16_t* architecture, uint8_t* productType, uint32_t* buildNumber)
{
    Version version;
    if (const OsVersionOverride* seam = g_override.load()) {
        version = Version{seam->code, seam->build, seam->architecture, seam->productType};
    } else {
        // Two threads computing at once write the same values. A version that could not be read
        // is not kept: the next call asks again rather than every later check reading 0.
        if (g_computed.load(std::memory_order_acquire)) {
            version = g_version;
        } else {
            version = Compute();
            if (version.code != 0) {
                g_version = version;
                g_computed.store(true, std::memory_order_release);
            }
        }
    }
    if (architecture)
        *architecture = version.architecture;
    if (productType)
        *productType = version.productType;
    if (buildNumber)
        *buildNumber = version.build;
    return version.code;
}

uint32_t GetOsUpdateRevision()
{
    if (const OsVersionOverride* seam = g_override.load())
        return seam->updateRevision;
    HKEY key = OpenKeyForRead(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    DWORD revision = 0;
    if (key && !ReadRegistryDword(key, L"UBR", &revision))
        revision = 0;
    CloseRegistryKey(key);
    return revision;
}

BOOL IsOsVersionInRange(const OsVersionTriple* lower, const OsVersionTriple* upper)
{
    OsVersionTriple current{};
    current.code = GetOsVersionCode(nullptr, nullptr, &current.build);
    current.updateRevision = GetOsUpdateRevision();
    // The first field that differs decides: build 17763 with revision 500 is below build 17764
    // with revision 0, because the build is compared before the revision.
    auto less = [](const OsVersionTriple& a, const OsVersionTriple& b) {
        if (a.code != b.code)
            return a.code < b.code;
        if (a.build != b.build)
            return a.build < b.build;
        return a.updateRevision < b.updateRevision;
    };
    bool aboveLower = !lower || !less(current, *lower);
    bool belowUpper = !upper || less(current, *upper);
    return aboveLower && belowUpper ? TRUE : FALSE;
}

// The upper bound is exclusive, so revision 347 answers TRUE and 348 answers FALSE.
BOOL IsBuild17763BeforeUbr348()
{
    const OsVersionTriple lower{10000, 17763, 0};
    const OsVersionTriple upper{10000, 17763, 348};
    return IsOsVersionInRange(&lower, &upper);
}

void SetWow64Override(const BOOL* wow64)
{
    g_wow64Override.store(wow64 ? (*wow64 ? 1 : 0) : -1);
}

BOOL IsProcessWow64()
{
    // Any value from 0 up is a forced answer; -1 lets the call go on to the system. A failed query
    // counts as not WOW64.
    const int seam = g_wow64Override.load();
    if (seam >= 0)
        return seam ? TRUE : FALSE;
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64))
        wow64 = FALSE;
    return wow64;
}

}  // namespace validation
