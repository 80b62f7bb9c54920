// The system data provider (id 2): operating system, firmware, disks, displays, time zone,
// Windows activation, machine GUID, processor and video cards. Its collectors always run in one
// fixed order; the processor collector lives in ProcessorInfo.cpp and the video-card collector in
// VideoCardInfo.cpp.
#pragma once

#include "FT/DataProvider.h"
#include "FT/SystemDataSources.h"

#include <oaidl.h>

namespace DAClient {

class CSystemDataProvider final : public CDataProvider {
public:
    CSystemDataProvider();
    explicit CSystemDataProvider(SystemDataSources sources);

    std::uint32_t GetSerializedData(ItemList& out) override;

    // A string array joined by " , ", then trimmed; true when the result is not empty.
    static bool GetBIOSVersionString(const VARIANT& value, std::wstring& text);
    // The chassis names of a number array joined by " , "; true when the result is not empty.
    static bool GetChassisTypeString(const VARIANT& value, std::wstring& text);
    // first minus second in whole seconds, truncated toward zero.
    static std::wstring GetTimeDiffInSeconds(const SYSTEMTIME& first, const SYSTEMTIME& second);

    // The name tables of the processor and video-card items.
    static bool GetProcessorArchitectureString(std::uint32_t architecture, std::wstring& text);
    static std::wstring GetProcessorManufacturer(const std::wstring& vendor);
    static std::wstring GetVideoArchitectureString(std::uint32_t architecture);
    static std::wstring GetVideoMemoryTypeString(std::uint32_t memoryType);
    // The first six words of the processor name as proc_model_1 to proc_model_6 (all six set).
    static void FillProcModels(const std::wstring& name, ItemMap& map);

private:
    std::uint32_t CollectOSInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectProcessorInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectBIOSInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectVideoCardInfo(TSafePtr<IDataItem>& item);
    std::uint32_t SystemEnclosureInfo(TSafePtr<IDataItem>& item);
    std::uint32_t GetScreenSize(TSafePtr<IDataItem>& item);
    std::uint32_t CollectTimeZoneInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectDiskInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectServicePackInfo(TSafePtr<IDataItem>& item);
    std::uint32_t CollectWindowsActivatedStatus(TSafePtr<IDataItem>& item);
    std::uint32_t CollectMachineGUID(TSafePtr<IDataItem>& item);

    // The processor sources, in the order they run; each fills what it may of the map.
    std::uint32_t GetProcInfoFromSystemInfo(ItemMap& map);
    std::uint32_t GetProcInfoFromCPUID(ItemMap& map);
    std::uint32_t GetProcInfoFromWMI(ItemMap& map);
    static bool IsWoW64();
    std::wstring GetManufacturerFromCPUID() const;

    SystemDataSources m_sources;
};

}  // namespace DAClient
