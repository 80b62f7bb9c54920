/*
 * Keeps certificates and the catalog members that refer to them in memory, behind one lock, and
 * can fill itself from a file. Certificates sit in an open-addressed table of pointers hashed by
 * key; members sit in a plain array in order of arrival, with a separate hash index of slot
 * numbers over their tags. Records are reference counted: the table, the members and the callers
 * hold their own references, so a record handed out outlives the lock and even the cache.
 * Functions ending in Locked expect the lock to be held already. InitCatalogCache must come first
 * and FreeCatalogCache last.
 */
#include "validation/core/CatalogCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

// Marks the absence of a key. Lookups and additions by key refuse it, and GetCachedCertChain ends
// its walk on it.
constexpr uint8_t kNoKey[16] = {};

bool IsNoKey(const uint8_t* key)
{
    return std::memcmp(key, kNoKey, 16) == 0;
}

bool SameKey(const uint8_t* a, const uint8_t* b)
{
    return Load64(a) == Load64(b) && Load64(a + 8) == Load64(b + 8);
}

// Holds the cache lock for a scope, so that the many early returns cannot leave it taken. It
// cannot be copied, since a copy would leave the lock twice.
class Locked {
public:
    explicit Locked(CatalogCache* cache) : lock_(&cache->lock) { EnterCacheLock(lock_); }
    ~Locked() { LeaveCacheLock(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CacheLockStorage* lock_;
};

void AddReference(CertificateRecord* record)
{
    // Relaxed order is enough because a new reference is taken from one that already exists, held
    // by the caller or by the table under the lock.
    record->references.fetch_add(1, std::memory_order_relaxed);
}

// A tag as the member table keeps it: at most 128 units, NUL-padded.
void NormalizeTag(const Utf16Unit* tag, uint32_t tagLength, Utf16Unit* out)
{
    // FindMemberLocked compares whole tag arrays with memcmp, so what follows the first NUL must
    // be cleared or equal tags would differ.
    std::memset(out, 0, kCacheTagUnits * sizeof(Utf16Unit));
    uint32_t n = tagLength < kCacheTagUnits ? tagLength : kCacheTagUnits;
    for (uint32_t i = 0; i < n && tag[i] != 0; ++i)
        out[i] = tag[i];
}

uint32_t CertificateStart(const uint8_t* key, uint32_t capacity)
{
    // The capacity must not be 0. A key whose first four bytes load as 261 starts at slot 61 in a
    // table of 100.
    return Load32(key) % capacity;
}

// Real tags are upper-case hexadecimal digests, alike in their first units: the whole tag (FNV-1a
// over its units, then mixed) spreads them over the index.
uint32_t MemberHash(const Utf16Unit* tag)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < kCacheTagUnits && tag[i] != 0; ++i)
        hash = (hash ^ static_cast<uint16_t>(tag[i])) * 16777619u;
    // IndexMember and FindMemberLocked keep just the low bits of the hash, so the shifts bring the
    // high bits down into them.
    hash ^= hash >> 16;
    hash *= 0x85EBCA6Bu;
    hash ^= hash >> 13;
    hash *= 0xC2B2AE35u;
    hash ^= hash >> 16;
    return hash;
}

// The index for a member table of `capacity` slots: a power of two at least twice as large, so
// it stays at most half full and neither a load nor a probe grows with the number of members.
// 0 when that would not fit.
uint32_t MemberIndexSizeFor(uint32_t capacity)
{
    // A capacity of 512 gets 1024 entries, and 600 gets 2048. The 64-bit size keeps the doubling
    // from wrapping.
    uint64_t size = 1024;
    while (size < uint64_t{capacity} * 2)
        size *= 2;
    return size > (uint64_t{1} << 31) ? 0 : static_cast<uint32_t>(size);
}

// Entries hold the slot number plus one, so 0 can mean free. The mask needs a power-of-two size,
// and the search for a free entry ends because the index is at most half full.
void IndexMember(uint32_t* index, uint32_t indexSize, const Utf16Unit* tag, uint32_t slot)
{
    uint32_t at = MemberHash(tag) & (indexSize - 1);
    while (index[at] != 0)
        at = (at + 1) & (indexSize - 1);
    index[at] = slot + 1;
}

// Nothing is ever taken out of a table or an index and a growth places every entry again, so an
// entry lies between its start slot and the first free slot after it: a probe ends there.

// A table of capacity 0 holds nothing: a lookup there is a miss, not a division by zero.
CertificateRecord* FindByKeyLocked(CatalogCache* cache, const uint8_t* key)
{
    uint32_t capacity = cache->certificateCapacity;
    if (capacity == 0)
        return nullptr;
    uint32_t start = CertificateStart(key, capacity);
    // The count limits the probe because this table, unlike the member index, may be completely
    // full and then has no free slot to end it.
    for (uint32_t i = 0; i < capacity; ++i) {
        CertificateRecord* record = cache->certificates[(start + i) % capacity];
        if (!record)
            return nullptr;
        if (SameKey(record->key, key))
            return record;
    }
    return nullptr;
}

// Members with equal tags can coexist. The later one is placed further along the same probe, also
// when a growth rebuilds the index in slot order, so the member added first is the one found.
MemberSlot* FindMemberLocked(CatalogCache* cache, const Utf16Unit* tag)
{
    uint32_t size = cache->memberIndexSize;
    if (size == 0)
        return nullptr;
    uint32_t at = MemberHash(tag) & (size - 1);
    for (uint32_t i = 0; i < size; ++i, at = (at + 1) & (size - 1)) {
        uint32_t entry = cache->memberIndex[at];
        if (entry == 0)
            return nullptr;
        MemberSlot& slot = cache->members[entry - 1];
        if (std::memcmp(slot.tag, tag, sizeof slot.tag) == 0)
            return &slot;
    }
    return nullptr;
}

uint32_t TextUnits(const Utf16Unit* text)
{
    uint32_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// Start slots depend on the capacity, so records are placed anew instead of copied. The new
// capacity must be at least the number of records, or the search for a free slot would not end. A
// failed allocation leaves the old table in use.
bool ResizeCertificatesLocked(CatalogCache* cache, uint32_t capacity)
{
    auto* table = static_cast<CertificateRecord**>(AllocMemory(sizeof(CertificateRecord*) * capacity));
    if (!table)
        return false;
    std::memset(table, 0, sizeof(CertificateRecord*) * capacity);
    for (uint32_t i = 0; i < cache->certificateCapacity; ++i) {
        CertificateRecord* record = cache->certificates[i];
        if (!record)
            continue;
        uint32_t at = CertificateStart(record->key, capacity);
        while (table[at])
            at = (at + 1) % capacity;
        table[at] = record;
    }
    FreeMemory(cache->certificates);
    cache->certificates = table;
    cache->certificateCapacity = capacity;
    return true;
}

// Both allocations are made before anything is replaced, so a failure leaves the cache as it was.
// Pointers and references to member slots are invalid after a success, because the array moves.
bool ResizeMembersLocked(CatalogCache* cache, uint32_t capacity)
{
    uint32_t indexSize = MemberIndexSizeFor(capacity);
    if (indexSize == 0 || capacity < cache->memberCount)
        return false;
    auto* table = static_cast<MemberSlot*>(AllocMemory(sizeof(MemberSlot) * uint64_t{capacity}));
    // Members keep their slot numbers when the array grows, so an index of unchanged size remains
    // correct and is kept. Capacities of 600 and 1000, for example, both call for 2048 entries.
    auto* index = indexSize == cache->memberIndexSize
                      ? cache->memberIndex
                      : static_cast<uint32_t*>(AllocMemory(sizeof(uint32_t) * uint64_t{indexSize}));
    if (!table || !index) {
        FreeMemory(table);
        // The index may still be the one the cache uses, which must survive the failure.
        if (index != cache->memberIndex)
            FreeMemory(index);
        return false;
    }
    std::memset(table, 0, sizeof(MemberSlot) * uint64_t{capacity});
    if (cache->memberCount)
        std::memcpy(table, cache->members, sizeof(MemberSlot) * uint64_t{cache->memberCount});
    if (index != cache->memberIndex) {
        std::memset(index, 0, sizeof(uint32_t) * uint64_t{indexSize});
        for (uint32_t i = 0; i < cache->memberCount; ++i)
            IndexMember(index, indexSize, table[i].tag, i);
        FreeMemory(cache->memberIndex);
    }
    FreeMemory(cache->members);
    cache->members = table;
    cache->memberCapacity = capacity;
    cache->memberIndex = index;
    cache->memberIndexSize = indexSize;
    return true;
}

}  // namespace

void InitCatalogCache(CatalogCache* cache, const CatalogCacheHooks& hooks)
{
    InitCacheLock(&cache->lock);
    cache->certificates = nullptr;
    cache->certificateCapacity = 0;
    cache->certificateCount = 0;
    // Identifiers start at 1 because AddCachedCertificate takes 0 as the request to assign one.
    cache->nextId = 1;
    cache->members = nullptr;
    cache->memberCapacity = 0;
    cache->memberCount = 0;
    cache->memberIndex = nullptr;
    cache->memberIndexSize = 0;
    cache->readySeen.store(false);
    cache->dirty = false;
    cache->hooks = hooks;
}

void ReleaseRecord(CertificateRecord* record)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes the work of other holders visible before the memory goes.
    // The destructor is called by hand because the record was built with placement new; its DER
    // bytes lie in the same block and go with it.
    if (record && record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeMemory(record->names.load(std::memory_order_acquire));
        record->~CertificateRecord();
        FreeMemory(record);
    }
}

void FreeCatalogCache(CatalogCache* cache)
{
    {
        // The inner scope gives the lock back before it is deleted. Members drop their references
        // first, then the table drops its own; empty table slots pass null, which ReleaseRecord
        // accepts. A record still held by a caller stays alive until that caller releases it.
        Locked locked(cache);
        for (uint32_t i = 0; i < cache->memberCount; ++i) {
            if (cache->members[i].used)
                ReleaseRecord(cache->members[i].record);
        }
        for (uint32_t i = 0; i < cache->certificateCapacity; ++i)
            ReleaseRecord(cache->certificates[i]);
        FreeMemory(cache->members);
        FreeMemory(cache->memberIndex);
        FreeMemory(cache->certificates);
        cache->memberIndex = nullptr;
        cache->memberIndexSize = 0;
        cache->members = nullptr;
        cache->certificates = nullptr;
        cache->memberCapacity = cache->memberCount = 0;
        cache->certificateCapacity = cache->certificateCount = 0;
    }
    DeleteCacheLock(&cache->lock);
}

// The reference is added while the lock is still held, so the record cannot vanish between the
// lookup and the return. The caller must hand it back through ReleaseRecord.
CertificateRecord* FindCachedCertificate(CatalogCache* cache, const uint8_t* key)
{
    if (!key || IsNoKey(key))
        return nullptr;
    Locked locked(cache);
    CertificateRecord* record = FindByKeyLocked(cache, key);
    if (record)
        AddReference(record);
    return record;
}

CertificateRecord* FindCachedCertificateById(CatalogCache* cache, uint32_t id)
{
    Locked locked(cache);
    // The table is hashed by key, so a search by identifier has to visit the slots one by one,
    // stepping over empty ones.
    for (uint32_t i = 0; i < cache->certificateCapacity; ++i) {
        CertificateRecord* record = cache->certificates[i];
        if (record && record->id == id) {
            AddReference(record);
            return record;
        }
    }
    return nullptr;
}

CertificateRecord* AddCachedCertificate(CatalogCache* cache, uint32_t id, uint32_t privilegeFlags,
                                        const uint8_t* key, const uint8_t* issuerKey, uint32_t chainFlags,
                                        const uint8_t* der, uint32_t size)
{
    if (!key || IsNoKey(key) || (!der && size != 0))
        return nullptr;
    Locked locked(cache);
    // A nonzero identifier, as the file loader passes, skips this search and gets a record of its
    // own even if the key is already present.
    if (id == 0) {
        // A certificate met again at run time gathers the flags of both meetings.
        if (CertificateRecord* existing = FindByKeyLocked(cache, key)) {
            existing->privilegeFlags |= privilegeFlags;
            existing->chainFlags |= chainFlags;
            AddReference(existing);
            return existing;
        }
    }
    // Growing as soon as the table is full guarantees the free slot that the probe below relies
    // on. The subtraction tests for overflow before the capacity is raised.
    if (cache->certificateCount >= cache->certificateCapacity &&
        (cache->certificateCapacity > UINT32_MAX - kCertificateGrowth ||
         !ResizeCertificatesLocked(cache, cache->certificateCapacity + kCertificateGrowth))) {
        Trace(TraceLevel::Warning, L"catalog cache: certificate table cannot grow");
        return nullptr;
    }
    // The record and its DER bytes share one block, with the bytes directly behind the record, so
    // they need no separate release.
    void* memory = AllocMemory(sizeof(CertificateRecord) + size);
    if (!memory)
        return nullptr;
    auto* record = new (memory) CertificateRecord{};
    record->references.store(2);  // the table's and the caller's
    record->id = id != 0 ? id : cache->nextId;
    // The next identifier stays above those already used: with nextId 1, a loaded record with id 7
    // moves it to 8. At the largest value it stays put instead of wrapping to 0.
    uint32_t larger = record->id > cache->nextId ? record->id : cache->nextId;
    cache->nextId = larger == UINT32_MAX ? larger : larger + 1;
    record->privilegeFlags = privilegeFlags;
    std::memcpy(record->key, key, 16);
    if (issuerKey)
        std::memcpy(record->issuerKey, issuerKey, 16);
    record->chainFlags = chainFlags;
    record->derSize = size;
    record->der = reinterpret_cast<uint8_t*>(record + 1);
    if (size != 0)
        std::memcpy(record->der, der, size);
    uint32_t at = CertificateStart(key, cache->certificateCapacity);
    while (cache->certificates[at])
        at = (at + 1) % cache->certificateCapacity;
    cache->certificates[at] = record;
    ++cache->certificateCount;
    cache->dirty = true;
    return record;
}

void AddCachedChain(CatalogCache* cache, const CachedChainItem* items, uint32_t count)
{
    // The walk runs from the last item to the first, testing before it decrements because the
    // index is unsigned. If an addition fails, the items behind it are already cached and those
    // before it are left out.
    for (uint32_t i = count; i-- > 0;) {
        const CachedChainItem& item = items[i];
        CertificateRecord* record = AddCachedCertificate(cache, 0, item.privilegeFlags, item.key, item.issuerKey,
                                                         item.chainFlags, item.der, item.size);
        if (!record)
            return;
        // Drops the caller's reference; the table's own keeps the record cached.
        ReleaseRecord(record);
    }
}

bool AddCachedMember(CatalogCache* cache, const Utf16Unit* tag, uint32_t tagLength, uint32_t verified,
                     CertificateRecord* record)
{
    if (!record || !tag)
        return false;
    Locked locked(cache);
    if (cache->memberCount >= cache->memberCapacity &&
        (cache->memberCapacity > UINT32_MAX - kMemberGrowth ||
         !ResizeMembersLocked(cache, cache->memberCapacity + kMemberGrowth))) {
        Trace(TraceLevel::Warning, L"catalog cache: member table cannot grow");
        return false;
    }
    Utf16Unit normalized[kCacheTagUnits];
    NormalizeTag(tag, tagLength, normalized);
    uint32_t at = cache->memberCount;
    // Taken after the possible growth, which would have moved the array away from under an earlier
    // reference.
    MemberSlot& slot = cache->members[at];
    slot.used = true;
    std::memcpy(slot.tag, normalized, sizeof slot.tag);
    slot.verified = verified;
    slot.record = record;
    // The member's own reference, given back in FreeCatalogCache.
    AddReference(record);
    IndexMember(cache->memberIndex, cache->memberIndexSize, slot.tag, at);
    ++cache->memberCount;
    cache->dirty = true;
    return true;
}

bool FindCachedMember(CatalogCache* cache, const Utf16Unit* tag, uint32_t tagLength, CachedMember* found)
{
    if (!tag || !found)
        return false;
    found->record = nullptr;
    found->subject[0] = 0;
    found->issuer[0] = 0;
    Utf16Unit normalized[kCacheTagUnits];
    NormalizeTag(tag, tagLength, normalized);
    bool empty = true;
    // NormalizeTag clears everything from the first NUL on, so a tag that begins with a NUL fails
    // here before any wait or lock.
    for (uint32_t i = 0; i < 8; ++i)
        empty = empty && normalized[i] == 0;
    if (empty)
        return false;
    // No answer is served before the engine's initialisation has come this far.
    if (!cache->readySeen.load(std::memory_order_acquire)) {
        // The wait runs without the cache lock, so other threads can go on filling the cache
        // meanwhile. Several first callers may wait at once; after one has returned and set
        // readySeen, later calls skip the hook.
        if (cache->hooks.waitReady)
            cache->hooks.waitReady(cache->hooks.waitContext);
        cache->readySeen.store(true, std::memory_order_release);
    }
    {
        Locked locked(cache);
        MemberSlot* slot = FindMemberLocked(cache, normalized);
        if (!slot)
            return false;
        found->verified = slot->verified;
        found->record = slot->record;
        // This reference keeps the record alive once the lock is gone, while the names are
        // formatted. It passes to the caller along with `found`, also when formatting fails, as
        // the member itself was found.
        AddReference(slot->record);
    }
    if (cache->hooks.formatName &&
        !CopySignerNames(found->record, cache->hooks.formatName, cache->hooks.nameContext, found->subject,
                         found->issuer))
        Trace(TraceLevel::Warning, L"catalog cache: signer names not formatted");
    return true;
}

// Both output buffers must hold kTextUnits units. The first success stores the two names with the
// record, so later calls copy them without formatting.
bool CopySignerNames(CertificateRecord* record, CertificateNameFn format, void* context, Utf16Unit* subject,
                     Utf16Unit* issuer)
{
    subject[0] = 0;
    issuer[0] = 0;
    if (!record)
        return false;
    // The kept block is the subject, its NUL, the issuer and its NUL. For the subject "AB" the
    // issuer begins at unit 3.
    if (const Utf16Unit* kept = record->names.load(std::memory_order_acquire)) {
        const uint32_t subjectUnits = TextUnits(kept) + 1;
        const uint32_t issuerUnits = TextUnits(kept + subjectUnits) + 1;
        std::memcpy(subject, kept, subjectUnits * sizeof(Utf16Unit));
        std::memcpy(issuer, kept + subjectUnits, issuerUnits * sizeof(Utf16Unit));
        return true;
    }
    if (!format)
        return false;
    // Formatted outside the cache lock: the caller's reference keeps the record, and of two
    // callers formatting at once the first to publish wins; both texts are the same.
    const bool subjectDone = format(context, record->der, record->derSize, false, subject, kTextUnits);
    const bool issuerDone = format(context, record->der, record->derSize, true, issuer, kTextUnits);
    if (!subjectDone)
        subject[0] = 0;
    if (!issuerDone)
        issuer[0] = 0;
    // A name that did format stays in the caller's buffer, but nothing is kept with the record, so
    // the next call tries again.
    if (!subjectDone || !issuerDone)
        return false;
    // Ends both texts inside their buffers even if the formatter filled them, since TextUnits
    // counts up to a NUL without a bound.
    subject[kTextUnits - 1] = 0;
    issuer[kTextUnits - 1] = 0;
    const uint32_t subjectUnits = TextUnits(subject) + 1;
    const uint32_t issuerUnits = TextUnits(issuer) + 1;
    auto* names = static_cast<Utf16Unit*>(AllocMemory((subjectUnits + issuerUnits) * sizeof(Utf16Unit)));
    if (!names)
        return true;  // formatted for this caller; the next one formats again
    std::memcpy(names, subject, subjectUnits * sizeof(Utf16Unit));
    std::memcpy(names + subjectUnits, issuer, issuerUnits * sizeof(Utf16Unit));
    Utf16Unit* none = nullptr;
    // The exchange succeeds just while no names are stored, and its release order makes the text
    // visible before the pointer. A caller that comes second frees its own block.
    if (!record->names.compare_exchange_strong(none, names, std::memory_order_acq_rel, std::memory_order_acquire))
        FreeMemory(names);
    return true;
}

// Collects the DER of the certificate with this key, then follows issuer keys from record to
// record. An issuer that is not cached simply ends the chain, and the result is still true; false
// means a null `chain` or a failure to build the list, which is then emptied.
bool GetCachedCertChain(CatalogCache* cache, const uint8_t* key, CertificateList* chain)
{
    if (!chain)
        return false;
    *chain = CertificateList{};
    if (!cache || !key)
        return true;
    uint8_t next[16];
    std::memcpy(next, key, 16);
    // Keys already in the chain end it, so a cycle of issuer keys cannot loop.
    uint8_t (*seen)[16] = nullptr;
    uint32_t seenCount = 0;
    // The lock is held for the whole walk, so the records can be read without taking references.
    Locked locked(cache);
    // A self-issued certificate, whose issuer key is its own key, is appended once: the second
    // round finds the key among those seen and stops.
    while (!IsNoKey(next)) {
        CertificateRecord* record = FindByKeyLocked(cache, next);
        if (!record)
            break;
        bool again = false;
        for (uint32_t i = 0; i < seenCount && !again; ++i)
            again = SameKey(seen[i], next);
        if (again)
            break;
        auto* grown = static_cast<uint8_t(*)[16]>(AllocMemory(16 * (seenCount + 1)));
        if (!grown || !AppendCertificate(chain, record->der, record->derSize)) {
            FreeMemory(grown);
            FreeMemory(seen);
            FreeCertificateList(chain);
            return false;
        }
        if (seenCount)
            std::memcpy(grown, seen, 16 * seenCount);
        std::memcpy(grown[seenCount++], next, 16);
        FreeMemory(seen);
        seen = grown;
        std::memcpy(next, record->issuerKey, 16);
    }
    FreeMemory(seen);
    return true;
}

// Reads a header, then the certificates with their DER bytes, then the members that name them by
// identifier. Certificates must come first because a member needs its record at once. A failure
// part of the way returns false but leaves the records already added in the cache.
bool LoadCatalogCacheFrom(CatalogCache* cache, ReadAtFn read, void* source, uint64_t fileSize)
{
    uint8_t header[kCacheHeaderSize];
    if (fileSize < kCacheHeaderSize || !ReadExactly(read, source, header, kCacheHeaderSize, 0)) {
        Trace(TraceLevel::Info, L"catalog cache: no header");
        return false;
    }
    // The header holds the version, the two counts and a word that is 0 in an incomplete file. The
    // counts are widened to 64 bits so that the products below cannot wrap.
    uint32_t version = Load32(header);
    uint64_t certificates = Load32(header + 4);
    uint64_t members = Load32(header + 8);
    if (version != kCatalogCacheVersion || Load32(header + 12) == 0) {
        Trace(TraceLevel::Info, L"catalog cache: version %u or an incomplete file, ignored", version);
        return false;
    }
    // The counts must fit the file before any table is sized by them.
    if (certificates * kCacheCertificateHeaderSize + members * kCacheMemberSize > fileSize - kCacheHeaderSize ||
        certificates > UINT32_MAX - kCertificateGrowth || members > UINT32_MAX - kMemberGrowth) {
        Trace(TraceLevel::Warning, L"catalog cache: %llu certificates and %llu members do not fit %llu bytes",
              certificates, members, fileSize);
        return false;
    }
    {
        Locked locked(cache);
        // Sizing both tables from the counts up front avoids repeated growth and rehashing during
        // the load.
        if (!ResizeCertificatesLocked(cache, static_cast<uint32_t>(certificates) + kCertificateGrowth) ||
            !ResizeMembersLocked(cache, static_cast<uint32_t>(members) + kMemberGrowth))
            return false;
    }
    // The file's records by identifier, so each member finds its certificate in log time: a
    // crafted file of many members and certificates must not cost their product.
    struct Loaded {
        uint32_t id;
        uint32_t order;
        CertificateRecord* record;
    };
    auto* loaded = static_cast<Loaded*>(AllocMemory(sizeof(Loaded) * (certificates + 1)));
    // One buffer of the largest permitted size serves all certificates in turn, since
    // AddCachedCertificate copies the bytes out.
    uint8_t* der = static_cast<uint8_t*>(AllocMemory(kMaxCachedDerSize));
    bool ok = loaded && der;
    uint32_t loadedCount = 0;
    uint64_t offset = kCacheHeaderSize;
    for (uint64_t i = 0; ok && i < certificates; ++i) {
        // Offsets in this header: identifier 0, privilege flags 4, key 8, issuer key 24, chain
        // flags 40 and DER size 44.
        uint8_t record[kCacheCertificateHeaderSize];
        ok = ReadExactly(read, source, record, kCacheCertificateHeaderSize, offset);
        if (!ok)
            break;
        offset += kCacheCertificateHeaderSize;
        uint32_t size = Load32(record + 44);
        // Checked before the read, as the size comes from the file and `der` holds no more than
        // kMaxCachedDerSize bytes.
        if (size > kMaxCachedDerSize || size > fileSize - offset) {
            Trace(TraceLevel::Warning, L"catalog cache: certificate of %u bytes refused", size);
            ok = false;
            break;
        }
        ok = size == 0 || ReadExactly(read, source, der, size, offset);
        offset += size;
        CertificateRecord* added = ok ? AddCachedCertificate(cache, Load32(record), Load32(record + 4), record + 8,
                                                             record + 24, Load32(record + 40), der, size)
                                      : nullptr;
        ok = added != nullptr;
        // The identifier is stored as the file gives it, because members refer to that value; for
        // a 0 the record itself carries a different one.
        if (ok)
            loaded[loadedCount] = Loaded{Load32(record), loadedCount, added};
        ++loadedCount;
        // The table keeps the record alive for the rest of the load.
        ReleaseRecord(added);
    }
    FreeMemory(der);
    if (ok) {
        // std::sort does not keep equal elements in order, so the position in the file breaks
        // ties, and of records sharing an identifier the first one is matched.
        std::sort(loaded, loaded + loadedCount, [](const Loaded& a, const Loaded& b) {
            return a.id != b.id ? a.id < b.id : a.order < b.order;
        });
    }
    for (uint64_t i = 0; ok && i < members; ++i) {
        uint8_t member[kCacheMemberSize];
        ok = ReadExactly(read, source, member, kCacheMemberSize, offset);
        if (!ok)
            break;
        offset += kCacheMemberSize;
        Utf16Unit tag[kCacheTagUnits];
        uint32_t length = 0;
        // A tag that fills all its units has no NUL; the loop then ends with the full length. The
        // verified word follows at offset 256 and the certificate's identifier at 260.
        for (; length < kCacheTagUnits; ++length) {
            tag[length] = static_cast<Utf16Unit>(Load16(member + 2 * length));
            if (tag[length] == 0)
                break;
        }
        uint32_t id = Load32(member + 260);
        const Loaded* match = std::lower_bound(loaded, loaded + loadedCount, id,
                                               [](const Loaded& a, uint32_t key) { return a.id < key; });
        // lower_bound gives the first identifier not below the one sought, so equality must still
        // be tested: with 2, 5 and 9 loaded, a search for 4 lands on 5 and is refused.
        if (match == loaded + loadedCount || match->id != id) {
            Trace(TraceLevel::Warning, L"catalog cache: member names unknown certificate %u", id);
            ok = false;
            break;
        }
        ok = AddCachedMember(cache, tag, length, Load32(member + 256), match->record);
    }
    FreeMemory(loaded);
    return ok;
}

}  // namespace validation
