/*
 * Reports physical memory as two texts in one data item. GetSerializedData gives RunCollection a
 * callback to CollectPerformanceData, which asks the policy, queries the system through
 * GetPerformanceData and formats the figures that FromInformation converted from pages.
 */
#include "FT/PerformanceDataProvider.h"

#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"

#include <string>

namespace DAClient {

namespace {
constexpr wchar_t kCollect[] = L"DAClient::CPerformanceDataProvider::CollectPerformanceData";
constexpr wchar_t kRead[] = L"DAClient::CPerformanceDataProvider::GetPerformanceData";
}  // namespace

std::uint32_t CPerformanceDataProvider::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting Performance Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectPerformanceData(item); }}, out);
}

PerformanceRecord CPerformanceDataProvider::FromInformation(const PERFORMANCE_INFORMATION& information) {
    PerformanceRecord record;
    record.pageSize = information.PageSize;
    // The product is 64 bits wide, and the shift by 20 divides by 1,048,576, rounding down. For
    // example, 4,194,304 pages of 4,096 bytes are 17,179,869,184 bytes, which gives 16384.
    record.totalMiB = (static_cast<std::uint64_t>(information.PhysicalTotal) * record.pageSize) >> 20;
    record.availableMiB = (static_cast<std::uint64_t>(information.PhysicalAvailable) * record.pageSize) >> 20;
    return record;
}

std::uint32_t CPerformanceDataProvider::GetPerformanceData(PerformanceRecord& record) {
    PERFORMANCE_INFORMATION information{};
    if (!K32GetPerformanceInfo(&information, sizeof(information))) {
        QELLOG_WARN(kRead, L"GetPerformanceInfo failed with error:%ld", static_cast<long>(GetLastError()));
        return 1;
    }
    record = FromInformation(information);
    return 0;
}

std::uint32_t CPerformanceDataProvider::CollectPerformanceData(TSafePtr<IDataItem>& item) {
    // Both items are reported together or not at all. Skipping returns 0 with item untouched, so
    // it does not count as a failure.
    if (!ShouldCollectAll({L"avl_physical_mem", L"physical_mem"})) {
        QELLOG_INFO(kCollect, L"physical_mem,avl_physical_mem, should not be collected ");
        return 0;
    }
    // A failed query still reports both items, as zero.
    PerformanceRecord record;
    GetPerformanceData(record);
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kCollect, L"Failed to create perf metrics data items");
        return 1;
    }
    // The number is whole MiB although the text says MB, as in "16384 MB".
    created->Set(L"physical_mem", (std::to_wstring(record.totalMiB) + L" MB").c_str());
    created->Set(L"avl_physical_mem", (std::to_wstring(record.availableMiB) + L" MB").c_str());
    item = created;
    return 0;
}

}  // namespace DAClient
