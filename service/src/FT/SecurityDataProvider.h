// Device data on security products: the antivirus products Windows knows of with their states
// ("anti_malware_provider") and the protection state the vendor's security-center component
// records ("protection_status").
#pragma once

#include "FT/DataProvider.h"
#include "FT/WmiQuery.h"
#include "FT/WscProductList.h"

#include <string>

namespace DAClient {

class CSecurityDataProvider final : public CDataProvider {
public:
    using WmiQueryFunction = std::function<std::uint32_t(const wchar_t* nameSpace, const wchar_t* query,
                                                         const CCUtil::WmiQueryText& text,
                                                         const std::function<bool(IWbemClassObject&)>& visit)>;

    // What the provider asks of the system. The real calls are the default; tests script the
    // Windows version, the WMI answers, the Security Center list and the registry value.
    struct Platform {
        std::function<bool()> isWindows8OrGreater;
        // Whether the service preloaded the WMI library (CTvWbemMgr::IsWmiLoaded).
        std::function<bool()> isWmiLoaded;
        WmiQueryFunction runWmiQuery;
        // The in-process Security Center product list (CoCreateInstance on the calling thread).
        std::function<HRESULT(IWSCProductList** list)> createProductList;
        // "WSCState" under HKLM "Software\Torvan\RVD\Settings\TvProMgr"; false unless a REG_DWORD.
        std::function<bool(int& value)> readWscState;
    };
    static Platform SystemPlatform();

    CSecurityDataProvider();
    explicit CSecurityDataProvider(Platform platform);

    std::uint32_t GetSerializedData(ItemList& out) override;

    // The item collectors: 0 with an item, 0 without one when the policy does not ask, 1 on failure.
    std::uint32_t CollectAntiMalwareProviderWin7(TSafePtr<IDataItem>& item);
    std::uint32_t CollectAntiMalwareProviderWin8AndAbove(TSafePtr<IDataItem>& item);
    std::uint32_t CollectProtectionStatus(TSafePtr<IDataItem>& item);

    // WMI's ProductState word: its fourth hexadecimal digit from the right says enabled or not.
    static std::wstring ProductStateToStringWin7(std::uint32_t state);
    // The Security Center's product state.
    static std::wstring ProductStateToStringWin8AndAbove(LONG state);

private:
    Platform m_platform;
};

}  // namespace DAClient
