// The fixed-layout records in which the signature-validation library reports every verdict, and
// the options word its exports pass down. The layouts cross process boundaries and reach the
// validation driver, so every offset is pinned at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace validation {

// One UTF-16 code unit: wchar_t where it is 16 bits wide (Windows), char16_t elsewhere.
using Utf16Unit = std::conditional_t<sizeof(wchar_t) == 2, wchar_t, char16_t>;

constexpr uint32_t kTextUnits = 1024;

// statusFlags bits.
constexpr uint32_t kStatusNotTrusted = 0x1;
constexpr uint32_t kStatusVerified = 0x2;
constexpr uint32_t kStatusUndetermined = 0x8;
constexpr uint32_t kStatusChainTrusted = 0x10;
constexpr uint32_t kStatusFromDriver = 0x20;
constexpr uint32_t kStatusSystemError = 0x100;
constexpr uint32_t kStatusCatalogChanged = 0x200;
constexpr uint32_t kStatusProtectedFile = 0x400;

// privilegeMask value when no privilege could be determined; it passes any privilege test.
constexpr uint32_t kPrivilegeUndetermined = 0xFFFFFFFF;

// Bits of the options word.
constexpr uint32_t kOptionRecheckDriverVerdict = 0x1;
constexpr uint32_t kOptionNoDriverOrSharedCache = 0x2;
constexpr uint32_t kOptionDriverSigningPolicy = 0x8;
constexpr uint32_t kOptionSuppliedDigestOnly = 0x80;
// Give up (FALSE, nothing set) when the supplied digest carries kDigestWithoutValidCacheDigest.
constexpr uint32_t kOptionGiveUpWithoutValidCacheDigest = 0x100;
// The process walk's id is a thread id, and the thread's callers are checked too.
constexpr uint32_t kOptionCheckThreadCallers = 0x400;
// With kOptionCheckThreadCallers: no caller check while the ZOV privilege is honoured.
constexpr uint32_t kOptionZovSkipsCallerCheck = 0x800;
constexpr uint32_t kOptionStrict = 0x2000;
constexpr uint32_t kOptionRevocationWholeChain = 0x4000;
constexpr uint32_t kOptionSharedCacheInUse = 0x8000;

struct ValidationEntry {
    Utf16Unit path[kTextUnits];
    uint8_t isMainImage;
    uint8_t reserved1[7];
    uint64_t moduleBase;
    uint64_t imageSize;
    uint64_t entryPoint;
    uint32_t privilegeMask;
    uint32_t statusFlags;
    Utf16Unit signerSubject[kTextUnits];
    uint8_t signerKey[16];
    uint64_t fileKey;
    int32_t trustResult;
    uint8_t reserved2[20];
    Utf16Unit signerIssuer[kTextUnits];
};

// The driver's record kind 3 carries each entry only up to the issuer.
constexpr size_t kShortEntrySize = 4184;

struct ValidationResultsHeader {
    uint32_t recordKind;
    uint32_t totalSize;
    uint64_t requestTag;
    uint32_t statusFlags;
    uint32_t privilegeMask;
    uint8_t reserved[12];
    uint32_t entryCount;
};

static_assert(sizeof(Utf16Unit) == 2);
static_assert(offsetof(ValidationEntry, path) == 0);
static_assert(offsetof(ValidationEntry, isMainImage) == 2048);
static_assert(offsetof(ValidationEntry, reserved1) == 2049);
static_assert(offsetof(ValidationEntry, moduleBase) == 2056);
static_assert(offsetof(ValidationEntry, imageSize) == 2064);
static_assert(offsetof(ValidationEntry, entryPoint) == 2072);
static_assert(offsetof(ValidationEntry, privilegeMask) == 2080);
static_assert(offsetof(ValidationEntry, statusFlags) == 2084);
static_assert(offsetof(ValidationEntry, signerSubject) == 2088);
static_assert(offsetof(ValidationEntry, signerKey) == 4136);
static_assert(offsetof(ValidationEntry, fileKey) == 4152);
static_assert(offsetof(ValidationEntry, trustResult) == 4160);
static_assert(offsetof(ValidationEntry, reserved2) == 4164);
static_assert(offsetof(ValidationEntry, signerIssuer) == kShortEntrySize);
static_assert(sizeof(ValidationEntry) == 6232);
static_assert(std::is_trivially_copyable_v<ValidationEntry>);

static_assert(offsetof(ValidationResultsHeader, recordKind) == 0);
static_assert(offsetof(ValidationResultsHeader, totalSize) == 4);
static_assert(offsetof(ValidationResultsHeader, requestTag) == 8);
static_assert(offsetof(ValidationResultsHeader, statusFlags) == 16);
static_assert(offsetof(ValidationResultsHeader, privilegeMask) == 20);
static_assert(offsetof(ValidationResultsHeader, reserved) == 24);
static_assert(offsetof(ValidationResultsHeader, entryCount) == 36);
static_assert(sizeof(ValidationResultsHeader) == 40);

// Size of a results record holding `entryCount` entries.
constexpr uint64_t ValidationResultsSize(uint32_t entryCount)
{
    return sizeof(ValidationResultsHeader) + uint64_t{sizeof(ValidationEntry)} * entryCount;
}

// The entries follow the header directly.
inline ValidationEntry* ResultsEntries(ValidationResultsHeader* header)
{
    return reinterpret_cast<ValidationEntry*>(header + 1);
}

// A verdict is either verified or not trusted, never both: each marker clears the other.
inline void MarkVerified(uint32_t& statusFlags)
{
    statusFlags = (statusFlags & ~kStatusNotTrusted) | kStatusVerified;
}

inline void MarkNotTrusted(uint32_t& statusFlags)
{
    statusFlags = (statusFlags & ~kStatusVerified) | kStatusNotTrusted;
}

// An entry whose privileges stay unknown is flagged as undetermined, so no caller mistakes the
// all-ones mask for a granted privilege without seeing why.
inline void MarkPrivilegeUndetermined(ValidationEntry& entry)
{
    entry.privilegeMask = kPrivilegeUndetermined;
    entry.statusFlags |= kStatusUndetermined;
}

// How a caller reads an entry: verified, with the privilege bit it requires.
inline bool GrantsPrivilege(uint32_t statusFlags, uint32_t privilegeMask, uint32_t required)
{
    return (statusFlags & kStatusVerified) != 0 && (privilegeMask & required) == required;
}

// How the library's own decisions read a mask: the all-ones mask stays in the records for the
// callers, but inside the library it is undetermined and holds no privilege at all, so a
// decision can never turn a check that could not be made into a grant.
inline bool HoldsPrivilege(uint32_t privilegeMask, uint32_t required)
{
    return privilegeMask != kPrivilegeUndetermined && (privilegeMask & required) == required;
}

inline bool HoldsAnyPrivilege(uint32_t privilegeMask)
{
    return privilegeMask != 0 && privilegeMask != kPrivilegeUndetermined;
}

}  // namespace validation
