// Turns what the home-network product reports into discovered-device and network-map records of
// the cloud data cache, keeps the home networks it reports (to answer whether one is trusted) and
// knows this machine's own adapters (to mark the nodes that are this machine).
#pragma once

#include "base/TvBase.h"
#include "cdc/ITvCdcSdk.h"

#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

// One home network as the product reports it.
struct LumoNetworkInfo {
    std::wstring ipAddress;
    std::wstring gatewayMac;  // raw while parsing, anonymised once parsed
    bool trusted = false;
    bool active = false;
    bool overcrowded = false;
};

class LumoEventHandler {
public:
    // Gives the cloud data SDK for one event's writes; an empty holder when there is none.
    using CdcSdkSource = std::function<TSafePtr<ITvCdcSdk>()>;

    explicit LumoEventHandler(CdcSdkSource cdcSdk = {});
    LumoEventHandler(const LumoEventHandler&) = delete;
    LumoEventHandler& operator=(const LumoEventHandler&) = delete;

    // Safe on several threads at once. Malformed event data throws; the event sink absorbs it.
    void OnEvent(std::uint32_t eventId, SAFEARRAY* data);
    void SetRunning(std::int32_t value) { m_running = value; }
    void SetLocalMacTypes(const std::map<std::wstring, std::wstring>& macTypes);
    // Only the gateway MAC (anonymised, as the cache keys are) is looked at; an unknown network
    // counts as trusted.
    bool IsNetworkTrusted(const std::wstring& networkId, const std::wstring& gatewayMac);

    // Test seam: the clock behind last-seen times (seconds since 1970).
    void SetClockForTest(std::function<std::int64_t()> now) { m_now = std::move(now); }

private:
    struct NodeInfo {
        std::wstring ipAddress, deviceMac, deviceType, os, secondName, thirdName, gatewayMac, hostName,
            dhcpVendor, dhcpParams, lastSeen;
    };

    bool ExtractNetwork(SAFEARRAY* item, LumoNetworkInfo& network);
    bool ExtractAllNetworks(SAFEARRAY* list, std::map<std::wstring, LumoNetworkInfo>& networks);
    std::wstring ExtractTime(SAFEARRAY* item, LONG position);
    static std::wstring ExtractText(SAFEARRAY* item, LONG position);
    static std::wstring ExtractDeviceType(SAFEARRAY* item, LONG position);
    static std::wstring ExtractOs(SAFEARRAY* item, LONG position);
    NodeInfo ExtractNode(SAFEARRAY* item, bool withLastSeen);

    void OnNodeUpdated(SAFEARRAY* item);
    void OnQELNodeConnected(SAFEARRAY* item);
    void OnRequestedAllNodesInfo(SAFEARRAY* list);
    void OnBluetoothEvent(SAFEARRAY* list);
    void UpdateCDC(const std::wstring& gatewayMac, const std::wstring& deviceMac, const std::wstring& deviceType,
                   const std::wstring& os, const std::wstring& hostName, const std::wstring& dhcpVendor,
                   const std::wstring& dhcpParams, const std::wstring& lastSeen, const std::wstring& ipAddress);

    void CacheNetwork(const std::wstring& key, const LumoNetworkInfo& network);
    void ReplaceNetworks(std::map<std::wstring, LumoNetworkInfo> networks);
    bool FindNetwork(const std::wstring& key, LumoNetworkInfo& network);
    bool IsLocalMac(const std::wstring& mac);
    std::int64_t Now() const;

    std::map<std::wstring, std::wstring> m_localMacTypes;  // anonymised MAC -> connection type
    std::mutex m_localMacLock;
    std::map<std::wstring, LumoNetworkInfo> m_networks;  // anonymised gateway MAC -> network
    std::mutex m_networkLock;
    std::atomic<std::int32_t> m_running{1};
    CdcSdkSource m_cdcSdk;
    std::function<std::int64_t()> m_now;
};

}  // namespace Torvan::TVQEL
