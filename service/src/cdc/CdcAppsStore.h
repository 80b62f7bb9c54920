// Applications registered in tb_cdcapps for a kind of cloud-data work (network discovery).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Torvan::TVQEL {

inline constexpr const wchar_t* kCdcNetworkDiscoveryType = L"cdc_networkdiscovery";

class CdcAppsStore {
public:
    // App id -> params; a later row of one app id replaces an earlier one.
    static std::map<std::wstring, std::wstring> GetApps(const std::wstring& type);
    static std::int32_t CountApps(const std::wstring& type);
    // A registered app only gets the new time; its params stay.
    static bool AddApp(const std::wstring& appId, const std::wstring& type, const std::wstring& params,
                       std::int64_t seconds);
    // True when a registration was removed.
    static bool RemoveApp(const std::wstring& appId, const std::wstring& type);
};

}  // namespace Torvan::TVQEL
