// The machine's total and available physical memory.
#pragma once

#include "FT/DataProvider.h"

#include <windows.h>
#include <psapi.h>

namespace DAClient {

struct PerformanceRecord {
    std::uint64_t totalMiB = 0;
    std::uint64_t availableMiB = 0;
    std::uint64_t pageSize = 0;
};

class CPerformanceDataProvider final : public CDataProvider {
public:
    CPerformanceDataProvider() : CDataProvider(L"_providerPerformanceInfo") {}
    std::uint32_t GetSerializedData(ItemList& out) override;

    // 0 with the record filled; 1 (record untouched) when the system refuses.
    std::uint32_t GetPerformanceData(PerformanceRecord& record);
    // Page counts times page size, in whole MiB.
    static PerformanceRecord FromInformation(const PERFORMANCE_INFORMATION& information);

private:
    std::uint32_t CollectPerformanceData(TSafePtr<IDataItem>& item);
};

}  // namespace DAClient
