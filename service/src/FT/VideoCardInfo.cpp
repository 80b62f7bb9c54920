// The video-card items of the system data provider: one text per item for all WMI video
// controllers, the controllers' entries joined by " , ".
#include "FT/SystemDataProvider.h"

#include "FT/ObjectFactory.h"
#include "FT/VariantNumbers.h"
#include "etwlogging/TvQELLogger.h"

#include <oleauto.h>

namespace DAClient {

namespace {

// A number's name from a table indexed from 1, or its low 16 bits in decimal.
std::wstring NameOrNumber(std::uint32_t value, const wchar_t* const* names, std::size_t count) {
    // Only the low 16 bits count, so 0x10005 is looked up as 5.
    const std::uint32_t low = value & 0xFFFF;
    // The lower bound keeps 0 from indexing before the table. With 12 names, 12 gives the last
    // one, while 0 and 13 come back as "0" and "13".
    if (low >= 1 && low <= count) return names[low - 1];
    return std::to_wstring(low);
}

}  // namespace

std::wstring CSystemDataProvider::GetVideoArchitectureString(std::uint32_t architecture) {
    static const wchar_t* const kNames[] = {L"Other", L"Unknown", L"CGA",  L"EGA",   L"VGA", L"SVGA",
                                            L"MDA",   L"HGC",     L"MCGA", L"8514A", L"XGA", L"Linear Frame Buffer"};
    // 160 lies far outside the table, so it is tested first; NameOrNumber would return it as
    // "160". The same mask is applied here so that both paths look at the same bits.
    if ((architecture & 0xFFFF) == 160) return L"PC-98";
    return NameOrNumber(architecture, kNames, std::size(kNames));
}

std::wstring CSystemDataProvider::GetVideoMemoryTypeString(std::uint32_t memoryType) {
    static const wchar_t* const kNames[] = {L"Other",   L"Unknown", L"VRAM",  L"DRAM",
                                            L"SRAM",    L"WRAM",    L"EDO RAM", L"Burst Synchronous DRAM",
                                            L"Pipelined Burst SRAM", L"CDRAM", L"3DRAM", L"SDRAM", L"SGRAM"};
    return NameOrNumber(memoryType, kNames, std::size(kNames));
}

// Builds one text per key while a single WMI query walks the controllers, then copies the texts
// into a new item. The caller's item is assigned only after the query has succeeded. Returns 0
// without an item when none of the keys is wanted, and 1 when WMI, the item or the query fails.
std::uint32_t CSystemDataProvider::CollectVideoCardInfo(TSafePtr<IDataItem>& item) {
    static constexpr wchar_t kMethod[] = L"DAClient::CSystemDataProvider::CollectVideoCardInfo";
    if (!ShouldCollectAny({L"resolution", L"video_card_ram", L"video_card_desc", L"video_card_arch",
                           L"video_card_mem_type"})) {
        QELLOG_INFO(kMethod, L"resolution,video_card_ram,video_card_desc,video_card_arch,video_card_mem_type should "
                             L"not be collected ");
        return 0;
    }
    // An empty function object would throw when called, so it is tested before the call.
    if (!m_sources.wmiLoaded || !m_sources.wmiLoaded()) {
        QELLOG_ERROR(kMethod, L"CollectVideoCardInfo::WMI is not preloaded");
        return 1;
    }
    TSafePtr<IDataItem> data;
    if (CObjectFactory::Instance().CreateDataItem(data) != 0 || !data) {
        QELLOG_WARN(kMethod, L"Failed to create VideoCardInfo data items");
        return 1;
    }
    // Read once before the query, so the answers stay the same for every controller in the walk.
    const bool wantResolution = ShouldCollect(L"resolution");
    const bool wantRam = ShouldCollect(L"video_card_ram");
    const bool wantDescription = ShouldCollect(L"video_card_desc");
    const bool wantArchitecture = ShouldCollect(L"video_card_arch");
    const bool wantMemoryType = ShouldCollect(L"video_card_mem_type");
    std::wstring resolution;
    std::wstring ram;
    std::wstring description;
    std::wstring architecture;
    std::wstring memoryType;
    // Empty while the first controller is handled and " , " afterwards; the four lists share it.
    std::wstring separator;
    // A property of the wrong type keeps its controller's place in the list with an empty entry;
    // a property that cannot be read at all adds nothing.
    const auto append = [&](const WmiPropertyReader& property, const wchar_t* name, std::wstring& list,
                            bool (*entry)(const VARIANT&, std::wstring&), const wchar_t* collected,
                            const wchar_t* otherType) {
        // A fresh variant for each property, cleared on return, so no value carries over to the
        // next one.
        CCUtil::CVariant value;
        if (!property(name, value)) return;
        std::wstring text;
        // The entry callbacks are plain function pointers, so the lambdas passed in can capture
        // nothing; they can still call the name tables because those are static.
        if (entry(value.Value(), text)) {
            list += separator + text;
            QELLOG_INFO(kMethod, L"%ls", collected);
        } else {
            QELLOG_INFO(kMethod, otherType, static_cast<unsigned>(value.Type()));
            // Only the separator is added. With entries A, wrong type, B the list grows from "A"
            // to "A , " and ends as "A ,  , B".
            list += separator;
        }
    };
    // The last field marks the two failure texts as formats, which is why both contain %ld for the
    // HRESULT.
    const CCUtil::WmiQueryText text{kMethod, L"CollectVideoCardInfo::WMI is not preloaded",
                                    L"Failed to initialize wmi, %ld", L"Failed to execute WMI query, %ld", true};
    const std::uint32_t ran =
        m_sources.wmi(L"ROOT\\CIMV2", L"SELECT * FROM Win32_VideoController", text, [&](const WmiPropertyReader& property) {
            // Unlike the other four texts, the resolution is replaced and not appended to: the
            // last controller that reports both numbers decides it.
            if (wantResolution) {
                CCUtil::CVariant horizontal;
                CCUtil::CVariant vertical;
                std::int32_t width = 0;
                std::int32_t height = 0;
                // Both reads and both type checks must succeed before anything is written, so a
                // controller with a null width or height leaves an earlier resolution in place.
                if (property(L"CurrentHorizontalResolution", horizontal) &&
                    property(L"CurrentVerticalResolution", vertical) && VariantInt32(horizontal.Value(), width) &&
                    VariantInt32(vertical.Value(), height)) {
                    // Width 1920 and height 1080 give "1920X1080".
                    resolution = std::to_wstring(static_cast<std::uint32_t>(width)) + L"X" +
                                 std::to_wstring(static_cast<std::uint32_t>(height));
                    QELLOG_INFO(kMethod, L"Collected Resolution");
                }
            }
            if (wantRam) {
                append(property, L"AdapterRAM", ram,
                       [](const VARIANT& value, std::wstring& entry) {
                           std::int32_t bytes = 0;
                           // A null or a text is refused here, which makes append record an empty
                           // entry and log the type.
                           if (!VariantInt32(value, bytes)) return false;
                           // The property is unsigned: 2 GiB and more arrive as negative numbers.
                           entry = std::to_wstring(static_cast<std::uint32_t>(bytes) >> 20) + L" MB";
                           // The shift divides by 1048576 and drops the remainder: -2147483648 is
                           // read as 2147483648 and gives "2048 MB", while -1 gives "4095 MB".
                           return true;
                       },
                       L"Collected RAM", L"AdapterRAM vartype %u");
            }
            if (wantDescription) {
                append(property, L"Description", description,
                       [](const VARIANT& value, std::wstring& entry) {
                           if (value.vt != VT_BSTR) return false;
                           // A null BSTR stands for an empty string, so it still counts as text
                           // and leaves the entry empty.
                           if (value.bstrVal) entry.assign(value.bstrVal, SysStringLen(value.bstrVal));
                           return true;
                       },
                       L"Collected Video Description", L"Description vartype %u");
            }
            if (wantArchitecture) {
                append(property, L"VideoArchitecture", architecture,
                       [](const VARIANT& value, std::wstring& entry) {
                           std::int32_t number = 0;
                           if (!VariantInt32(value, number)) return false;
                           // The number goes on as unsigned, as the name table expects; 5 becomes
                           // "VGA".
                           entry = GetVideoArchitectureString(static_cast<std::uint32_t>(number));
                           return true;
                       },
                       L"Collected VideoArchitecture", L"VideoArchitecture vartype %u");
            }
            if (wantMemoryType) {
                append(property, L"VideoMemoryType", memoryType,
                       [](const VARIANT& value, std::wstring& entry) {
                           std::int32_t number = 0;
                           if (!VariantInt32(value, number)) return false;
                           // This table has its own numbering: 5 is "SRAM" here but "VGA" among
                           // the architectures.
                           entry = GetVideoMemoryTypeString(static_cast<std::uint32_t>(number));
                           return true;
                       },
                       L"Collected VideoMemoryType", L"VideoMemoryType vartype %u");
            }
            // Set at the end of the visit, after all lists have been handled, so that the first
            // controller's entries get no leading separator.
            separator = L" , ";
            return true;
        });
    // Texts gathered before a failure are dropped with the new item, so a half-finished walk is
    // not reported.
    if (ran != 0) return 1;
    // All five keys go out, also those the policy did not ask for (empty then).
    data->Set(L"resolution", resolution.c_str());
    data->Set(L"video_card_ram", ram.c_str());
    data->Set(L"video_card_desc", description.c_str());
    data->Set(L"video_card_arch", architecture.c_str());
    data->Set(L"video_card_mem_type", memoryType.c_str());
    // Handed over last, once all five keys are set.
    item = data;
    return 0;
}

}  // namespace DAClient
