// The generic cache's entries in tb_genericcachestore, keyed by application id, "#" and the service
// name upper-cased (invariant), so names differing only in letter case share one row.
#pragma once

#include "cdc/CdcEntryLocks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct GenericCacheEntry {
    std::wstring appId;
    std::wstring service;
    std::wstring svcData;
    std::wstring svcType;  // "local" for a local entry
    std::wstring initParams;
    std::int64_t ttl = 0;  // absolute expiry, seconds since 1970; stale when ttl <= now
    std::wstring dataExpiryInterval;  // the lifetime ttl was given, seconds

    // The expiry as measured at `now`: ttl, except that a lifetime fixed while the clock was
    // ahead runs from now (its base, ttl minus the lifetime, lies later than now).
    std::int64_t ExpiresAt(std::int64_t now) const;
};

class GenericCacheStore {
public:
    static bool Load(const std::wstring& appId, const std::wstring& service, GenericCacheEntry& entry);
    static bool Save(const GenericCacheEntry& entry, const std::wstring& appId, const std::wstring& service);
    static bool Delete(const std::wstring& appId, const std::wstring& service);
    static bool ListKeys(std::vector<std::wstring>& keys);

    static std::wstring Key(const std::wstring& appId, const std::wstring& service);
    // Init params as an entry keeps them: without the one-shot "del_cache_data" member.
    static std::wstring StoredInitParams(const std::wstring& text);
    // Whether an entry's init params are those of `text` (letter case aside).
    static bool SameInitParams(const std::wstring& stored, const std::wstring& text);
    static std::wstring UpperInvariant(const std::wstring& text);

    // An entry whose lifetime was fixed while the clock was ahead gets the expiry ExpiresAt(now)
    // gives, written back, so that it runs out one lifetime after this first look at it. Every
    // reader of the expiry calls it before its load.
    static void SettleExpiry(const std::wstring& appId, const std::wstring& service, std::int64_t now);

    // Held around every load-change-save of one entry, so that concurrent changes of it are not lost.
    static CdcEntryLocks::Guard LockEntry(const std::wstring& appId, const std::wstring& service);
    // Entries whose lock exists now.
    static std::size_t LockedEntries();
};

}  // namespace Torvan::TVQEL
