// The process-wide factory of data items and of the one data collector in use.
#pragma once

#include "FT/DataCollection.h"

#include <mutex>

namespace DAClient {

class CObjectFactory {
public:
    static CObjectFactory& Instance();

    // 0 with a new empty item in out; 4 when it cannot be allocated (out unchanged).
    std::uint32_t CreateDataItem(TSafePtr<IDataItem>& out);
    // 0 with the factory's collector in out, built for this policy when none is held (a later
    // policy is ignored until ReleaseDataCollector); 4 when it cannot be allocated; otherwise
    // what the collector's Initialize answered.
    std::uint32_t GetDataCollector(TSafePtr<IDataCollector>& out, TSafePtr<IPolicy> policy);
    // Drops the collector, so the next GetDataCollector builds a new one.
    void ReleaseDataCollector();

private:
    CObjectFactory() = default;

    TSafePtr<IDataCollector> m_collector;
    std::mutex m_mutex;
};

}  // namespace DAClient
