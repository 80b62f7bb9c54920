/*
 * Fills one data item from the Win32_ComputerSystem object of WMI. CollectOEMData checks that a
 * name is wanted and that WMI is loaded, creates the item and runs the query with a callback,
 * which reads the matching property for each wanted name. The calls go through m_wmi, so the
 * callback sees a reader function and no COM object. The item reaches the caller only when the
 * query returns 0.
 */
#include "FT/OEMDataProvider.h"

#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"
#include "util/TvWbemMgr.h"

#include <oleauto.h>

#include <string>

namespace DAClient {

namespace {

constexpr wchar_t kCollectOEMData[] = L"DAClient::COEMDataProvider::CollectOEMData";
constexpr wchar_t kNotLoaded[] = L"CollectOEMData::WMI is not preloaded";
constexpr std::int32_t kSlate = 8;

// The variant's value as a 32-bit integer, whatever integer or text type WMI chose for it; a
// variant without a number (VT_NULL, VT_EMPTY) counts as 0, the "unspecified" of these values.
std::int32_t Int32Of(const CCUtil::CVariant& value) {
    VARIANT converted;
    // VariantChangeType clears its destination before writing, and VariantClear below needs a
    // valid type even after a failed conversion, so the variant must be initialised first.
    VariantInit(&converted);
    std::int32_t result = 0;
    // The source is only read; the declaration lacks the const.
    VARIANT* source = const_cast<VARIANT*>(&value.Value());
    // A text "2" gives 2. A number that does not fit, such as an unsigned 3000000000, fails to
    // convert and leaves 0.
    if (SUCCEEDED(VariantChangeType(&converted, source, 0, VT_I4))) result = converted.lVal;
    VariantClear(&converted);
    return result;
}

}  // namespace

WmiSource WmiSource::System() {
    return {&Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded,
            [](const wchar_t* nameSpace, const wchar_t* query, const CCUtil::WmiQueryText& text,
               const std::function<bool(const WmiPropertyReader&)>& visit) {
                return CCUtil::RunWmiQuery(nameSpace, query, text, [&visit](IWbemClassObject& object) {
                    // The reader holds the COM object by reference, so it may be used only during
                    // this visit and must not be kept.
                    return visit([&object](const wchar_t* name, CCUtil::CVariant& value) {
                        return CCUtil::GetProperty(object, name, value);
                    });
                });
            }};
}

COEMDataProvider::COEMDataProvider() : COEMDataProvider(WmiSource::System()) {}

COEMDataProvider::COEMDataProvider(WmiSource wmi) : CDataProvider(L"_providerOEMInfo"), m_wmi(std::move(wmi)) {}

std::uint32_t COEMDataProvider::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting OEM Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectOEMData(item); }}, out);
}

bool COEMDataProvider::PCSystemTypeToString(std::int32_t value, std::wstring& text) {
    switch (value) {
    case 1: text = L"Desktop"; break;
    case 2: text = L"Laptop"; break;
    case 3: text = L"Workstation"; break;
    case 4: text = L"Enterprise Server"; break;
    case 5: text = L"Small Office and Home Office (SOHO) Server"; break;
    case 6: text = L"Appliance PC"; break;
    case 7: text = L"Performance Server"; break;
    // Takes every number outside 1 to 7, including the 0 that Int32Of gives for a missing one, so
    // each value yields a text and the result is true.
    default: text = L"pc"; break;
    }
    return !text.empty();
}

std::uint32_t COEMDataProvider::CollectOEMData(TSafePtr<IDataItem>& item) {
    if (!ShouldCollectAny(
            {L"pc_system_type", L"oem_manufacturer", L"oem_model", L"is_cdma", L"is_tablet", L"proc_phy_num"})) {
        QELLOG_INFO(kCollectOEMData,
                    L"pc_system_type,oem_manufacturer,oem_model,is_cdma,is_tablet,proc_phy_num should not be collected ");
        return 0;
    }
    // "is_cdma" needs no WMI, but the whole group is read in one pass or not at all.
    if (!m_wmi.isLoaded || !m_wmi.isLoaded()) {
        QELLOG_ERROR(kCollectOEMData, L"%ls", kNotLoaded);
        return 1;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kCollectOEMData, L"Failed to create OEM data items");
        return 1;
    }
    const CCUtil::WmiQueryText text{kCollectOEMData, kNotLoaded, L"Failed to initialize wmi", L"Failed to query OEM"};
    const auto fill = [this, &created](const WmiPropertyReader& read) {
        if (ShouldCollect(L"pc_system_type")) {
            CCUtil::CVariant value;
            std::wstring type;
            if (read(L"PCSystemType", value) && PCSystemTypeToString(Int32Of(value), type))
                created->Set(L"pc_system_type", type.c_str());
        }
        if (ShouldCollect(L"is_tablet")) {
            CCUtil::CVariant value;
            // Only 8 counts as a tablet: 8 gives "1", while 2 or a property without a number gives
            // "0". If the read fails, the name is left out.
            if (read(L"PCSystemTypeEx", value)) created->Set(L"is_tablet", Int32Of(value) == kSlate ? L"1" : L"0");
        }
        if (ShouldCollect(L"oem_manufacturer")) {
            CCUtil::CVariant value;
            if (read(L"Manufacturer", value)) {
                QELLOG_INFO(kCollectOEMData, L"OEMManufacturer vartype %d", static_cast<int>(value.Type()));
                // Any other type, such as VT_NULL for an unset property, leaves the name out of
                // the item instead of setting an empty text.
                if (value.Type() == VT_BSTR && value.Value().bstrVal)
                    created->Set(L"oem_manufacturer", value.Value().bstrVal);
            }
        }
        if (ShouldCollect(L"oem_model")) {
            CCUtil::CVariant value;
            if (read(L"Model", value)) {
                QELLOG_INFO(kCollectOEMData, L"OEMModel vartype %d", static_cast<int>(value.Type()));
                if (value.Type() == VT_BSTR && value.Value().bstrVal) created->Set(L"oem_model", value.Value().bstrVal);
            }
        }
        if (ShouldCollect(L"proc_phy_num")) {
            CCUtil::CVariant value;
            if (read(L"NumberOfProcessors", value)) {
                QELLOG_INFO(kCollectOEMData, L"NumberOfProcessors vartype %d", static_cast<int>(value.Type()));
                // Unlike the two texts above, a property that is read but holds no number is still
                // reported, as "0".
                created->Set(L"proc_phy_num", std::to_wstring(Int32Of(value)).c_str());
            }
        }
        // Set inside the callback, so it depends on the query delivering an object.
        if (ShouldCollect(L"is_cdma")) created->Set(L"is_cdma", L"NA");
        return true;
    };
    // fill runs within this call and uses created by reference. Without a query function, or with
    // a result other than 0, the item is dropped along with whatever was already set.
    if (!m_wmi.query || m_wmi.query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_ComputerSystem", text, fill) != 0) return 1;
    item = created;
    return 0;
}

}  // namespace DAClient
