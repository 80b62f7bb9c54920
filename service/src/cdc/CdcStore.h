// The cached answer of each (application, cloud service) pair in tb_cdcstore.
#pragma once

#include "cdc/CdcEntryLocks.h"

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

struct CdcStoreEntry {
    std::wstring appId;
    std::wstring serviceName;
    std::wstring svcData;
    std::wstring action;
    std::wstring initParams;
    std::int64_t ttl = 0;
    std::int32_t refreshInterval = 0;
    bool isProtected = false;
};

// Rows are keyed so that no two pairs share one: the application id's length, then the id and
// the service. A row written under the older key (id and service run together) is still read while
// the pair has no row of its own; saving writes the pair's own row, deleting removes both.
class CdcStore {
public:
    static bool Load(CdcStoreEntry& entry, const std::wstring& appId, const std::wstring& serviceName);
    static bool Save(const CdcStoreEntry& entry, const std::wstring& appId, const std::wstring& serviceName);
    static bool Delete(const std::wstring& appId, const std::wstring& serviceName);
    // Held around every load-change-save of one pair's row, so that concurrent changes of it are
    // not lost.
    static CdcEntryLocks::Guard LockEntry(const std::wstring& appId, const std::wstring& serviceName);

    static std::wstring Key(const std::wstring& appId, const std::wstring& serviceName);
    static std::wstring LegacyKey(const std::wstring& appId, const std::wstring& serviceName);
};

}  // namespace Torvan::TVQEL
