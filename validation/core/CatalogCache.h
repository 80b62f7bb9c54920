// The catalog cache: earlier catalog answers by member tag and the certificates of the signer
// chains behind them (members found by a hash of the whole tag, certificates by their key, each
// in an open-addressing table), loaded from the file "zkr_catcache" (which this library reads but
// never writes). Records are reference-counted, so a record handed out
// stays valid after the lock is left. The platform supplies the lock, the wait for the engine's
// ready event and the certificate name formatting.
#pragma once

#include <atomic>
#include <cstdint>

#include "validation/core/ByteSource.h"
#include "validation/core/CertificateList.h"
#include "validation/core/ValidationRecords.h"

namespace validation {

constexpr uint32_t kCatalogCacheVersion = 10;
constexpr uint32_t kCacheHeaderSize = 16;
constexpr uint32_t kCacheCertificateHeaderSize = 56;
constexpr uint32_t kCacheMemberSize = 264;
constexpr uint32_t kCacheTagUnits = 128;
constexpr uint32_t kCertificateGrowth = 200;
constexpr uint32_t kMemberGrowth = 400;
// The largest DER encoding a cache file may carry for one certificate.
constexpr uint32_t kMaxCachedDerSize = 64 * 1024;

struct CertificateRecord {
    std::atomic<uint32_t> references;
    uint32_t id;
    uint32_t privilegeFlags;
    uint8_t key[16];
    uint8_t issuerKey[16];
    uint32_t chainFlags;
    uint32_t derSize;
    uint8_t* der;
    // The certificate's subject and issuer as formatted the first time they were asked for:
    // "subject", NUL, "issuer", NUL. Never changed once set; freed with the record.
    std::atomic<Utf16Unit*> names;
};

struct MemberSlot {
    bool used;
    Utf16Unit tag[kCacheTagUnits];
    uint32_t verified;
    CertificateRecord* record;
};

// Storage for the platform's lock (a critical section on Windows).
struct alignas(8) CacheLockStorage {
    unsigned char bytes[64];
};
void InitCacheLock(CacheLockStorage* lock);
void DeleteCacheLock(CacheLockStorage* lock);
void EnterCacheLock(CacheLockStorage* lock);
void LeaveCacheLock(CacheLockStorage* lock);

// Formats the subject (or the issuer) of a DER certificate as an X.500 string into `out`;
// false leaves it empty.
using CertificateNameFn = bool (*)(void* context, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out,
                                   uint32_t capacity);
// Waits without limit for the engine's ready event.
using WaitReadyFn = void (*)(void* context);

struct CatalogCacheHooks {
    WaitReadyFn waitReady = nullptr;
    void* waitContext = nullptr;
    CertificateNameFn formatName = nullptr;
    void* nameContext = nullptr;
};

struct CatalogCache {
    CacheLockStorage lock;
    CertificateRecord** certificates = nullptr;
    uint32_t certificateCapacity = 0;
    uint32_t certificateCount = 0;
    uint32_t nextId = 1;
    // Members are kept in order of insertion in the first memberCount slots; they are found
    // through memberIndex, an open-addressing table of slot numbers plus one (0: free) at least
    // twice the capacity and a power of two, placed by a hash of the whole tag.
    MemberSlot* members = nullptr;
    uint32_t memberCapacity = 0;
    uint32_t memberCount = 0;
    uint32_t* memberIndex = nullptr;
    uint32_t memberIndexSize = 0;
    std::atomic<bool> readySeen{false};
    bool dirty = false;
    CatalogCacheHooks hooks;
};

// What a member lookup hands back; the record carries one reference (ReleaseRecord).
struct CachedMember {
    uint32_t verified;
    CertificateRecord* record;
    Utf16Unit subject[kTextUnits];
    Utf16Unit issuer[kTextUnits];
};

// One certificate of a signer chain as the engine collected it.
struct CachedChainItem {
    uint32_t privilegeFlags;
    uint8_t key[16];
    uint8_t issuerKey[16];
    uint32_t chainFlags;
    const uint8_t* der;
    uint32_t size;
};

void InitCatalogCache(CatalogCache* cache, const CatalogCacheHooks& hooks);
void FreeCatalogCache(CatalogCache* cache);

// Reads a cache file through `read`; false leaves what was loaded before the failure.
bool LoadCatalogCacheFrom(CatalogCache* cache, ReadAtFn read, void* source, uint64_t fileSize);

bool FindCachedMember(CatalogCache* cache, const Utf16Unit* tag, uint32_t tagLength, CachedMember* found);
bool AddCachedMember(CatalogCache* cache, const Utf16Unit* tag, uint32_t tagLength, uint32_t verified,
                     CertificateRecord* record);

// The subject and issuer of the record's certificate into `subject` and `issuer` (kTextUnits
// each): formatted with `format` the first time and kept with the record, so every later caller
// gets the same text without formatting it again. False when either name cannot be formatted
// (that name is empty and nothing is kept).
bool CopySignerNames(CertificateRecord* record, CertificateNameFn format, void* context, Utf16Unit* subject,
                     Utf16Unit* issuer);

CertificateRecord* FindCachedCertificate(CatalogCache* cache, const uint8_t* key);
CertificateRecord* FindCachedCertificateById(CatalogCache* cache, uint32_t id);
CertificateRecord* AddCachedCertificate(CatalogCache* cache, uint32_t id, uint32_t privilegeFlags,
                                        const uint8_t* key, const uint8_t* issuerKey, uint32_t chainFlags,
                                        const uint8_t* der, uint32_t size);
// From the top of the chain down to the signer, with identifier 0; stops at the first failure.
void AddCachedChain(CatalogCache* cache, const CachedChainItem* items, uint32_t count);

// The chain from the record of `key` up through the issuer keys; each key once.
bool GetCachedCertChain(CatalogCache* cache, const uint8_t* key, CertificateList* chain);

void ReleaseRecord(CertificateRecord* record);

}  // namespace validation
