// The OEM data provider: the machine's form factor, maker, model, tablet flag and processor
// count, read from the computer-system object of WMI.
#pragma once

#include "FT/DataProvider.h"
#include "FT/WmiQuery.h"

namespace DAClient {

// Reads one property of an object that WMI returned; false when the object cannot give it.
using WmiPropertyReader = std::function<bool(const wchar_t* name, CCUtil::CVariant& value)>;
// Runs a query the way CCUtil::RunWmiQuery does and hands each returned object to visit (false
// stops). Production queries WMI; tests answer with objects of their own.
using WmiObjectQuery =
    std::function<std::uint32_t(const wchar_t* nameSpace, const wchar_t* query, const CCUtil::WmiQueryText& text,
                                const std::function<bool(const WmiPropertyReader&)>& visit)>;

// Where the provider asks WMI: whether the service holds the WMI support library, and the query.
// Production uses CTvWbemMgr and CCUtil::RunWmiQuery; tests script both.
struct WmiSource {
    std::function<bool()> isLoaded;
    WmiObjectQuery query;

    static WmiSource System();
};

class COEMDataProvider final : public CDataProvider {
public:
    COEMDataProvider();
    explicit COEMDataProvider(WmiSource wmi);

    std::uint32_t GetSerializedData(ItemList& out) override;

    // Every item of the provider from Win32_ComputerSystem: 0, or 1 when WMI cannot be asked.
    std::uint32_t CollectOEMData(TSafePtr<IDataItem>& item);

    // 1 "Desktop" to 7 "Performance Server", any other value "pc"; always true.
    static bool PCSystemTypeToString(std::int32_t value, std::wstring& text);

private:
    WmiSource m_wmi;
};

}  // namespace DAClient
