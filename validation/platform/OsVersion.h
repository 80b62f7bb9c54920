// The operating-system version as the library's checks compare it: a version code (major x 1000
// + minor x 100 + service pack major x 10 + minor), the build number and the update revision.
#pragma once

#include <windows.h>

#include <cstdint>

namespace validation {

struct OsVersionTriple {
    uint32_t code;
    uint32_t build;
    uint32_t updateRevision;
};

// Computed once per process, once it can be read; 0 (code and build) while RtlGetVersion is
// unavailable.
uint32_t GetOsVersionCode(uint16_t* architecture, uint8_t* productType, uint32_t* buildNumber);
// "UBR" of HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion", 0 when absent.
uint32_t GetOsUpdateRevision();
// lower <= current < upper, lexicographically; a null bound always holds.
BOOL IsOsVersionInRange(const OsVersionTriple* lower, const OsVersionTriple* upper);
// Windows 10 build 17763 before update revision 348.
BOOL IsBuild17763BeforeUbr348();
// TRUE when this process is a 32-bit process on 64-bit Windows.
BOOL IsProcessWow64();

// Test seam: a version to report instead of the system's (null: the system again). Production
// never sets it.
struct OsVersionOverride {
    uint32_t code;
    uint32_t build;
    uint32_t updateRevision;
    uint16_t architecture;
    uint8_t productType;
};
void SetOsVersionOverride(const OsVersionOverride* version);
// The override for the life of a scope, the system's version again after it.
class ScopedOsVersionOverride {
public:
    explicit ScopedOsVersionOverride(const OsVersionOverride& version) { SetOsVersionOverride(&version); }
    ~ScopedOsVersionOverride() { SetOsVersionOverride(nullptr); }
    ScopedOsVersionOverride(const ScopedOsVersionOverride&) = delete;
    ScopedOsVersionOverride& operator=(const ScopedOsVersionOverride&) = delete;
};
// Test seam: the answer IsProcessWow64 gives instead of the system's (null: the system again).
void SetWow64Override(const BOOL* wow64);

}  // namespace validation
