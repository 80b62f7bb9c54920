/*
 * Gathers facts about the machine, from its name and Windows version to its firmware, screen,
 * disks and machine id, and stores them as texts under fixed keys in data items. GetSerializedData
 * passes the collectors to RunCollection as a list. Those here that read WMI describe their query
 * and log texts in a static WmiCollector and leave the sequence to RunWmiCollector, giving it one
 * callback for each object and sometimes one for the end. The others create their item and check
 * the policy themselves. The caller's item is assigned only on the way to returning 0, so a
 * collector that returns 1 has not touched it.
 */
#include "FT/SystemDataProvider.h"

#include "Logging/SaturatingMath.h"
#include "FT/ObjectFactory.h"
#include "FT/RegKeyReader.h"
#include "FT/SystemDataText.h"
#include "FT/VariantNumbers.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/TvQELSettings.h"

#include <objbase.h>
#include <oleauto.h>

#include <cmath>

namespace DAClient {

namespace {

constexpr wchar_t kProviderName[] = L"_providerSystemDataInfo";
constexpr wchar_t kCimV2[] = L"ROOT\\CIMV2";
// The licensing service's application id of Windows itself.
constexpr wchar_t kWindowsApplicationId[] = L"{55c92734-d682-4d71-983e-d6ec3f16059f}";
constexpr wchar_t kSeparator[] = L" , ";

// Tests both the result code and the pointer, so after true the item can be used without a further
// check.
bool CreateItem(TSafePtr<IDataItem>& item) {
    return CObjectFactory::Instance().CreateDataItem(item) == 0 && item;
}

// The shift divides by 1048576 and drops the remainder: 1572864 bytes, one and a half megabytes,
// give "1 MB".
std::wstring Megabytes(std::uint64_t bytes) { return std::to_wstring(bytes >> 20) + L" MB"; }

// Each position of a one-dimensional array variant (directly or by reference), with the array's
// element type, so the caller reads only elements of the type it expects.
template <typename Visit>
void ForEachArrayElement(const VARIANT& value, Visit visit) {
    // A variant that holds no array, such as VT_NULL for an unset property, leads to no visit at
    // all, and the callers then end up with an empty text.
    if ((value.vt & VT_ARRAY) == 0) return;
    // With VT_BYREF the variant holds a pointer to the array pointer, so either level can be null.
    // The array still belongs to the variant and is not destroyed here.
    SAFEARRAY* array = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
    if (!array) return;
    LONG lower = 0;
    LONG upper = -1;
    // The lower bound need not be 0, so the visitor gets both a position counted from 0 and the
    // real index. Bounds 1 to 3 give positions 0, 1, 2 with indexes 1, 2, 3.
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return;
    VARTYPE actual = VT_EMPTY;
    // When the element type cannot be found out, VT_EMPTY is passed and the visitors skip the
    // element. Otherwise SafeArrayGetElement could write an element of another size into their
    // variable.
    const bool typed = SUCCEEDED(SafeArrayGetVartype(array, &actual));
    // An empty array has an upper bound one below the lower, which makes the count 0.
    const LONG count = upper - lower + 1;
    for (LONG position = 0; position < count; ++position) {
        visit(position, typed ? actual : static_cast<VARTYPE>(VT_EMPTY), array, lower + position);
    }
}

// The texts and source of one WMI-based collector.
struct WmiCollector {
    // The struct only points at its texts and does not own them. The collectors fill it with
    // string literals and keep it in a static.
    const wchar_t* method;
    const wchar_t* skipped;     // Info when the policy does not want the collector's keys
    const wchar_t* notCreated;  // Warn when the item cannot be created
    CCUtil::WmiQueryText text;  // the not-loaded, connection and query failures
    const wchar_t* nameSpace;
    const wchar_t* query;
};

// The pattern the WMI collectors share: the policy, the WMI library, the item, then one query
// whose objects are handed to perObject; finish runs once after the walk. The item is handed
// back also when no object or no usable property was found.
std::uint32_t RunWmiCollector(bool wanted, const WmiCollector& collector, const SystemDataSources& sources,
                              TSafePtr<IDataItem>& item,
                              const std::function<void(IDataItem&, const WmiPropertyReader&)>& perObject,
                              const std::function<void(IDataItem&)>& finish = {}) {
    // The policy comes before everything else, so an unwanted collector neither needs WMI nor logs
    // an error for lacking it. It reports success and leaves the item alone.
    if (!wanted) {
        QELLOG_INFO(collector.method, L"%ls", collector.skipped);
        return 0;
    }
    // An unset wmiLoaded counts as not loaded. The wmi function is called below without such a
    // test, so it has to be set wherever wmiLoaded can return true.
    if (!sources.wmiLoaded || !sources.wmiLoaded()) {
        QELLOG_ERROR(collector.method, L"%ls", collector.text.notLoaded);
        return 1;
    }
    TSafePtr<IDataItem> data;
    if (!CreateItem(data)) {
        QELLOG_WARN(collector.method, L"%ls", collector.notCreated);
        return 1;
    }
    // The reference stays valid through the query and finish because data holds the item until the
    // function ends.
    IDataItem& target = *data.Get();
    // The callback refers to target and perObject by reference, so it may be used only while this
    // call is running.
    const std::uint32_t ran = sources.wmi(collector.nameSpace, collector.query, collector.text,
                                  [&](const WmiPropertyReader& property) {
                                      perObject(target, property);
                                      return true;
                                  });
    // Values that perObject has already set are discarded with the local item, and finish does not
    // run.
    if (ran != 0) return 1;
    if (finish) finish(target);
    item = data;
    return 0;
}

}  // namespace

CSystemDataProvider::CSystemDataProvider() : CSystemDataProvider(MachineSystemDataSources()) {}

CSystemDataProvider::CSystemDataProvider(SystemDataSources sources)
    : CDataProvider(kProviderName), m_sources(std::move(sources)) {}

std::uint32_t CSystemDataProvider::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting System Data",
                         {[this](TSafePtr<IDataItem>& i) { return CollectOSInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectProcessorInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectBIOSInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectVideoCardInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return SystemEnclosureInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return GetScreenSize(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectTimeZoneInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectDiskInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectServicePackInfo(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectWindowsActivatedStatus(i); },
                          [this](TSafePtr<IDataItem>& i) { return CollectMachineGUID(i); }},
                         out);
}

// There is no early exit for the policy: the item is created first and handed back even if every
// key is refused, in which case it has no values.
std::uint32_t CSystemDataProvider::CollectOSInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectOSInfo";
    using Torvan::TVQEL::CTvQELSettings;
    TSafePtr<IDataItem> data;
    if (!CreateItem(data)) {
        QELLOG_WARN(kMethod, L"Failed to allocate OS data items");
        return 1;
    }
    // Pairs each key with the function that reads it. The function is called only for a wanted
    // key, so a refused value is not even read.
    const struct {
        const wchar_t* key;
        std::wstring (*read)();
        const wchar_t* skipped;
    } settings[] = {
        {L"machine_name", &CTvQELSettings::GetComputerName, L"machine_name should not be collected"},
        {L"locale", &CTvQELSettings::GetLocaleName, L"locale should not be collected"},
        {L"dev_type", &CTvQELSettings::GetDeviceType, L"dev_type should not be collected"},
    };
    for (const auto& setting : settings) {
        if (ShouldCollect(setting.key)) {
            data->Set(setting.key, setting.read().c_str());
        } else {
            QELLOG_INFO(kMethod, L"%ls", setting.skipped);
        }
    }
    // The four keys are decided together, unlike the three settings above, which are asked for one
    // by one.
    if (ShouldCollectAll({L"os", L"os_major_ver", L"os_minor_ver", L"os_build_num"})) {
        data->Set(L"os", L"windows");
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t build = 0;
        // "os" is already set at this point. If the version source is unset or fails, the item
        // goes out with "os" but without the three numbers, and the collector still returns 0.
        if (m_sources.osBuildInfo && m_sources.osBuildInfo(major, minor, build)) {
            data->Set(L"os_major_ver", std::to_wstring(major).c_str());
            data->Set(L"os_minor_ver", std::to_wstring(minor).c_str());
            data->Set(L"os_build_num", std::to_wstring(build).c_str());
        }
    } else {
        QELLOG_INFO(kMethod, L"os info should not be collected");
    }
    item = data;
    return 0;
}

// Joins the strings of an array property: "A" and "B" give "A , B". False means that nothing
// usable was found, and the caller then leaves the key out.
bool CSystemDataProvider::GetBIOSVersionString(const VARIANT& value, std::wstring& text) {
    std::wstring joined;
    ForEachArrayElement(value, [&](LONG position, VARTYPE type, SAFEARRAY* array, LONG index) {
        if (type != VT_BSTR) return;
        BSTR element = nullptr;
        // SafeArrayGetElement hands back a copy of the BSTR that the caller owns, which is why it
        // is freed below. SysFreeString accepts null, so an empty element needs no case of its
        // own.
        if (FAILED(SafeArrayGetElement(array, &index, &element))) return;
        // The separator depends on the position and not on the text so far, so an empty element
        // keeps its place: a null first element and then "B" join as " , B" before trimming.
        if (position > 0) joined += kSeparator;
        if (element) joined.append(element, SysStringLen(element));
        SysFreeString(element);
    });
    // Trimming comes before the emptiness test, so a text that trims to nothing counts as not
    // found.
    TrimWString(joined);
    text = joined;
    return !text.empty();
}

// Turns an array of chassis numbers into names: 3 and 30 give "Desktop , Unknown". It returns
// false only if no element could be read, since a number beyond the table still adds "Unknown".
bool CSystemDataProvider::GetChassisTypeString(const VARIANT& value, std::wstring& text) {
    // The position in the table is the chassis number, so entries must not be reordered or
    // removed: 3 is "Desktop", 9 is "Laptop" and 24, the last, is "Sealed-Case PC".
    static const wchar_t* const kNames[] = {
        L"Unknown",           L"Other",          L"Unknown",          L"Desktop",
        L"Low Profile Desktop", L"Pizza Box",    L"Mini Tower",       L"Tower",
        L"Portable",          L"Laptop",         L"Notebook",         L"Hand Held",
        L"Docking Station",   L"All in One",     L"Sub Notebook",     L"Space-Saving",
        L"Lunch Box",         L"Main System Chassis", L"Expansion Chassis", L"SubChassis",
        L"Bus Expansion Chassis", L"Peripheral Chassis", L"Storage Chassis", L"Rack Mount Chassis",
        L"Sealed-Case PC",
    };
    std::wstring joined;
    ForEachArrayElement(value, [&](LONG position, VARTYPE type, SAFEARRAY* array, LONG index) {
        // WMI hands unsigned 16-bit arrays over as 32-bit ones; both widths are read as numbers.
        std::uint32_t number = 0;
        if (type == VT_I4 || type == VT_UI4 || type == VT_INT || type == VT_UINT) {
            // The variable has to be as wide as the array's elements, because SafeArrayGetElement
            // writes a whole element whatever the target is. That is why each width has its own
            // branch.
            std::int32_t element = 0;
            if (FAILED(SafeArrayGetElement(array, &index, &element))) return;
            // A negative element becomes a very large unsigned number, which fails the range test
            // below and reads as "Unknown" instead of indexing before the table.
            number = static_cast<std::uint32_t>(element);
        } else if (type == VT_I2 || type == VT_UI2) {
            std::uint16_t element = 0;
            if (FAILED(SafeArrayGetElement(array, &index, &element))) return;
            number = element;
        } else {
            return;
        }
        if (position > 0) joined += kSeparator;
        joined += number < std::size(kNames) ? kNames[number] : L"Unknown";
    });
    text = joined;
    return !text.empty();
}

std::uint32_t CSystemDataProvider::CollectBIOSInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectBIOSInfo";
    // In these collectors the last member of the text is set to true exactly where the failure
    // texts contain %ld and is left out where they do not, so the two should be changed together.
    static const WmiCollector kCollector{kMethod,
                                         L"bios_serial_num,bios_ver should not be collected ",
                                         L"Failed to create Bios data items",
                                         {kMethod, L"CollectBIOSInfo WMI is not preloaded", L"Failed to initialize wmi, %ld",
                                          L"Failed to execute WMI query, %ld", true},
                                         kCimV2,
                                         L"SELECT * FROM Win32_BIOS"};
    return RunWmiCollector(ShouldCollectAll({L"bios_serial_num", L"bios_ver"}), kCollector, m_sources, item,
                           [](IDataItem& data, const WmiPropertyReader& property) {
                               CCUtil::CVariant serial;
                               // Serial number and version are handled independently: if one is
                               // absent or of another type, only its own key stays out of the
                               // item.
                               if (property(L"SerialNumber", serial)) {
                                   QELLOG_INFO(kMethod, L"BIOS SerialNumber vartype %d", static_cast<int>(serial.Type()));
                                   // A serial number that is VT_NULL or a null BSTR leaves the key
                                   // unset, so no empty text is stored for it.
                                   if (serial.Type() == VT_BSTR && serial.Value().bstrVal) {
                                       data.Set(L"bios_serial_num", serial.Value().bstrVal);
                                   }
                               }
                               CCUtil::CVariant version;
                               std::wstring joined;
                               if (property(L"BIOSVersion", version) && GetBIOSVersionString(version.Value(), joined)) {
                                   data.Set(L"bios_ver", joined.c_str());
                               }
                           });
}

std::uint32_t CSystemDataProvider::SystemEnclosureInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::SystemEnclosureInfo";
    static const WmiCollector kCollector{kMethod,
                                         L"chassis_type should not be collected ",
                                         L"Failed to create chasis type data items",
                                         {kMethod, L"SystemEnclosureInfo::WMI is not preloaded", L"Failed to initialize wmi",
                                          L"Failed to query OEM"},
                                         kCimV2,
                                         L"SELECT * FROM Win32_SystemEnclosure "};
    return RunWmiCollector(ShouldCollectAll({L"chassis_type"}), kCollector, m_sources, item,
                           [](IDataItem& data, const WmiPropertyReader& property) {
                               CCUtil::CVariant types;
                               std::wstring names;
                               // A missing property or an array without readable numbers leaves
                               // the key out. That is not a failure, and the item is still handed
                               // back.
                               if (property(L"ChassisTypes", types) && GetChassisTypeString(types.Value(), names)) {
                                   data.Set(L"chassis_type", names.c_str());
                               }
                           });
}

std::uint32_t CSystemDataProvider::GetScreenSize(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::GetScreenSize";
    static const WmiCollector kCollector{kMethod,
                                         L"screen_size should not be collected ",
                                         L"Failed to create Bios data items",
                                         {kMethod, L"GetScreenSize::WMI is not preloaded", L"Failed to initialize wmi, %ld",
                                          L"Failed to execute WMI query, %ld", true},
                                         L"ROOT\\WMI",
                                         L"SELECT * FROM WmiMonitorBasicDisplayParams"};
    return RunWmiCollector(ShouldCollectAll({L"screen_size"}), kCollector, m_sources, item,
                           [](IDataItem& data, const WmiPropertyReader& property) {
                               CCUtil::CVariant horizontal;
                               CCUtil::CVariant vertical;
                               // Both sizes are needed for a diagonal, so a monitor that lacks
                               // either contributes nothing.
                               if (!property(L"MaxHorizontalImageSize", horizontal) ||
                                   !property(L"MaxVerticalImageSize", vertical)) {
                                   return;
                               }
                               // The sizes are whole centimetres; the diagonal goes out in inches,
                               // rounded to the nearest half inch.
                               const double width = (VariantLowBits(horizontal.Value()) & 0xFF) * 10 / 25.4;
                               // The mask keeps one byte of each size, which limits it to 255
                               // centimetres. Multiplying by 10 gives millimetres, and 25.4 of
                               // those make an inch.
                               const double height = (VariantLowBits(vertical.Value()) & 0xFF) * 10 / 25.4;
                               const double diagonal = std::sqrt(width * width + height * height);
                               // Doubling, rounding to a whole number and halving gives steps of
                               // 0.5. A panel of 52 by 29 centimetres has a diagonal of about
                               // 23.44 inches; doubled that is 46.88, rounded 47, and the result
                               // is 23.5.
                               const double rounded = std::round(diagonal * 20 / 10) * 0.5;
                               data.Set(L"screen_size", DoubleToWString(rounded).c_str());
                           });
}

// Returns first minus second, so the result is negative when first is the earlier time. Going
// through FILETIME makes day, month and year changes come out right: 01:00 on 1 March against
// 23:00 on 28 February of a common year gives "7200".
std::wstring CSystemDataProvider::GetTimeDiffInSeconds(const SYSTEMTIME& first, const SYSTEMTIME& second) {
    FILETIME firstTime = {};
    FILETIME secondTime = {};
    SystemTimeToFileTime(&first, &firstTime);
    SystemTimeToFileTime(&second, &secondTime);
    // Joins the two 32-bit halves into one count. The count is signed so that the subtraction
    // below can go under zero.
    const auto ticks = [](const FILETIME& time) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    };
    // A FILETIME counts steps of 100 nanoseconds, 10000000 to the second. The cast in the return
    // then cuts the fraction towards zero.
    const double seconds = static_cast<double>(ticks(firstTime) - ticks(secondTime)) / 10000000.0;
    return std::to_wstring(static_cast<std::int64_t>(seconds));
}

// Each of the two keys has its own policy check after the item exists, so refusing both still
// hands back an item, without values.
std::uint32_t CSystemDataProvider::CollectTimeZoneInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectTimeZoneInfo";
    TSafePtr<IDataItem> data;
    if (!CreateItem(data)) {
        QELLOG_WARN(kMethod, L"Failed to allocate OS data items");
        return 1;
    }
    if (ShouldCollect(L"utcdiff_seconds")) {
        SYSTEMTIME local = {};
        SYSTEMTIME utc = {};
        GetLocalTime(&local);
        GetSystemTime(&utc);
        data->Set(L"utcdiff_seconds", GetTimeDiffInSeconds(local, utc).c_str());
    } else {
        QELLOG_INFO(kMethod, L"utcdiff_seconds should not be collected");
    }
    if (ShouldCollect(L"timezone")) {
        // The structure starts zeroed, so the name is an empty text if the call does not fill it
        // in.
        DYNAMIC_TIME_ZONE_INFORMATION zone = {};
        GetDynamicTimeZoneInformation(&zone);
        // The name is passed on without a length, so the last element is forced to zero to make
        // sure that reading stops inside the array. StandardName is the zone's standard-time name,
        // also while daylight saving time applies.
        zone.StandardName[std::size(zone.StandardName) - 1] = L'\0';
        data->Set(L"timezone", zone.StandardName);
    } else {
        QELLOG_INFO(kMethod, L"timezone should not be collected");
    }
    item = data;
    return 0;
}

std::uint32_t CSystemDataProvider::CollectDiskInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectDiskInfo";
    static const WmiCollector kCollector{kMethod,
                                         L"total_hd_space and free_hd_space should not be collected ",
                                         L"Failed to create Disk Info data items",
                                         {kMethod, L"CollectDiskInfo::WMI is not preloaded", L"Failed to initialize wmi",
                                          L"Failed to query Win32_Volume"},
                                         kCimV2,
                                         L"SELECT * FROM Win32_Volume"};
    constexpr std::int32_t kLocalDisk = 3;
    // The sums live here because they run over all volumes: the first callback adds to them and
    // the second writes them out. Capturing them by reference works because RunWmiCollector has
    // finished with both callbacks when it returns.
    std::int64_t total = 0;
    std::int64_t free = 0;
    return RunWmiCollector(
        ShouldCollectAll({L"total_hd_space", L"free_hd_space"}), kCollector, m_sources, item,
        [&](IDataItem&, const WmiPropertyReader& property) {
            CCUtil::CVariant driveType;
            std::int32_t type = 0;
            // Only volumes with drive type 3, local disks, are counted, which keeps removable,
            // network and optical drives out. A type that cannot be read as a number also excludes
            // the volume.
            if (!property(L"DriveType", driveType) || !VariantInt32(driveType.Value(), type) || type != kLocalDisk) {
                return;
            }
            CCUtil::CVariant capacity;
            CCUtil::CVariant freeSpace;
            // A volume has to offer both numbers to count at all, so that total and free space
            // describe the same set of volumes.
            if (!property(L"Capacity", capacity) || !property(L"FreeSpace", freeSpace)) return;
            QELLOG_INFO(kMethod, L"Size vartype %u and FreeSpace vartype %u", static_cast<unsigned>(capacity.Type()),
                        static_cast<unsigned>(freeSpace.Type()));
            // WMI hands 64-bit numbers over as decimal texts.
            if (capacity.Type() == VT_BSTR && freeSpace.Type() == VT_BSTR) {
                // A null BSTR stands for an empty string and is replaced by one before it is
                // converted.
                total = Ostrel::SaturatingAdd(
                    total, WStringToInt64(capacity.Value().bstrVal ? capacity.Value().bstrVal : L""));
                free = Ostrel::SaturatingAdd(
                    free, WStringToInt64(freeSpace.Value().bstrVal ? freeSpace.Value().bstrVal : L""));
            }
        },
        [&](IDataItem& data) {
            QELLOG_INFO(kMethod, L"Successfully collected Disk Info");
            // Runs once, after a successful query, so without any local disk both keys are still
            // set, to "0 MB". Bytes are summed before they are converted: two volumes of 1572864
            // bytes give "3 MB", where rounding each down first would give 2.
            data.Set(L"total_hd_space", Megabytes(static_cast<std::uint64_t>(total)).c_str());
            data.Set(L"free_hd_space", Megabytes(static_cast<std::uint64_t>(free)).c_str());
        });
}

std::uint32_t CSystemDataProvider::CollectServicePackInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectServicePackInfo";
    static const WmiCollector kCollector{kMethod,
                                         L"service_pack and svc_pack_ver should not be collected ",
                                         L"Failed to create Service Pack data items",
                                         {kMethod, L"CollectServicePackInfo::WMI is not preloaded", L"Failed to initialize wmi",
                                          L"Failed to query Win32_OperatingSystem"},
                                         kCimV2,
                                         L"SELECT * FROM Win32_OperatingSystem"};
    return RunWmiCollector(
        ShouldCollectAll({L"service_pack", L"svc_pack_ver"}), kCollector, m_sources, item,
        [](IDataItem& data, const WmiPropertyReader& property) {
            CCUtil::CVariant csdVersion;
            if (property(L"CSDVersion", csdVersion)) {
                QELLOG_INFO(kMethod, L"CSDVersion vartype %u", static_cast<unsigned>(csdVersion.Type()));
                // "service_pack" is a flag and not the pack's name. WMI leaves CSDVersion null
                // when no service pack is installed, which gives "0"; a string gives "1" whatever
                // it says. Any other type is logged and leaves the key out.
                if (csdVersion.Type() == VT_NULL) {
                    data.Set(L"service_pack", L"0");
                } else if (csdVersion.Type() == VT_BSTR) {
                    data.Set(L"service_pack", L"1");
                } else {
                    QELLOG_WARN(kMethod, L"Failed to collect service_packs");
                }
            }
            CCUtil::CVariant major;
            CCUtil::CVariant minor;
            // Does not depend on the CSDVersion result above. The version is written only if both
            // parts are present and convert to numbers: 1 and 0 give "1.0".
            if (property(L"ServicePackMajorVersion", major) && property(L"ServicePackMinorVersion", minor)) {
                QELLOG_INFO(kMethod, L"ServicePackMajorVersion vartype %u and ServicePackMinorVersion vartype %u",
                            static_cast<unsigned>(major.Type()), static_cast<unsigned>(minor.Type()));
                std::int32_t majorNumber = 0;
                std::int32_t minorNumber = 0;
                if (VariantInt32(major.Value(), majorNumber) && VariantInt32(minor.Value(), minorNumber)) {
                    data.Set(L"svc_pack_ver",
                             (std::to_wstring(majorNumber) + L"." + std::to_wstring(minorNumber)).c_str());
                }
            }
        },
        [](IDataItem&) { QELLOG_INFO(kMethod, L"Successfully collected Service Pack Info"); });
}

std::uint32_t CSystemDataProvider::CollectWindowsActivatedStatus(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectWindowsActivatedStatus";
    QELLOG_INFO(kMethod, L"Started collecting Activated Info");
    if (!ShouldCollect(L"activated")) {
        QELLOG_INFO(kMethod, L"Activated info should not be collected");
        return 0;
    }
    TSafePtr<IDataItem> data;
    if (!CreateItem(data)) {
        QELLOG_WARN(kMethod, L"Failed to allocate activated data items");
        return 1;
    }
    GUID applicationId = {};
    const HRESULT parsed = CLSIDFromString(kWindowsApplicationId, &applicationId);
    // The item already exists here but is still local, so this return and the next one drop it and
    // the caller gets no item.
    if (FAILED(parsed)) {
        QELLOG_INFO(kMethod, L"CLSIDFromString() failed with error code %lx", static_cast<unsigned long>(parsed));
        return 1;
    }
    std::int32_t state = 0;
    // An unset source is treated like a failing one: E_NOTIMPL leads to the same log entry and the
    // same return of 1.
    const HRESULT hr = m_sources.genuineState ? m_sources.genuineState(applicationId, state) : E_NOTIMPL;
    if (FAILED(hr)) {
        QELLOG_INFO(kMethod, L"SLIsGenuineLocal() failed with error code %lx", static_cast<unsigned long>(hr));
        return 1;
    }
    QELLOG_INFO(kMethod, L"Successfully collected activated status");
    // The state goes out as the plain number that the source gave and is not turned into a yes or
    // no.
    data->Set(L"activated", std::to_wstring(state).c_str());
    item = data;
    return 0;
}

std::uint32_t CSystemDataProvider::CollectMachineGUID(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectMachineGUID";
    if (!ShouldCollectAll({L"machineguid"})) {
        QELLOG_INFO(kMethod, L"machineguid should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> data;
    if (!CreateItem(data)) {
        QELLOG_WARN(kMethod, L"Failed to collect machineguid");
        return 1;
    }
    CRegKeyReader key;
    // Unlike a missing property in the WMI collectors, a key or value that cannot be read fails
    // this collector, since the id is the only thing its item would carry.
    if (!key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_READ)) {
        QELLOG_WARN(kMethod, L"Failed to read machineguid reg key");
        return 1;
    }
    std::wstring guid;
    // Registry value names ignore case, so this spelling also finds a value stored as
    // "MachineGuid".
    if (!key.ReadString(L"machineguid", guid)) {
        QELLOG_WARN(kMethod, L"Failed to read machineguid reg value");
        return 1;
    }
    data->Set(L"machineguid", guid.c_str());
    item = data;
    return 0;
}

}  // namespace DAClient
