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
    std::wstring dataExpiryInterval;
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

    // Held around every load-change-save of one entry, so that concurrent changes of it are not lost.
    static CdcEntryLocks::Guard LockEntry(const std::wstring& appId, const std::wstring& service);
    // Entries whose lock exists now.
    static std::size_t LockedEntries();
};

}  // namespace Torvan::TVQEL
