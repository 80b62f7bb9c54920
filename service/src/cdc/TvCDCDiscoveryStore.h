// What the PC knows of the devices around it (tb_cdcdevices), where and when each was seen
// (tb_cdcnetworkmap), and the cloud's per-network device lists (tb_cdcdiscoverycache). Every call
// opens the database of its table for its own length; nothing is kept between calls.
#pragma once

#include "cdc/CdcRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct PolicyGeneralSettings;

class TvCDCDiscoveryStore {
public:
    // Storing a device again overwrites the columns the new record has values for.
    static bool StoreDevice(const CdcDeviceRecord& device);
    // This machine's record in place of its old one, in one transaction: the old addresses stay
    // when the new ones cannot be written.
    static bool ReplaceLocalDevice(const CdcDeviceRecord& device);
    static bool StoreNetwork(const CdcNetworkRecord& network);
    // Deletes every local device row; only a local record may ask for it.
    static bool RemoveDevice(const CdcDeviceRecord& device);
    static bool UpdateLastUploadTime(const CdcNetworkRecord& network, const std::wstring& time);

    // The networks with pending sightings and the devices of one upload, the source device last.
    static bool PrepareRequest(CdcUploadContext& context, std::vector<CdcNetworkRecord>& networks,
                               std::vector<CdcDeviceRecord>& devices, const PolicyGeneralSettings& policy,
                               std::int64_t now);
    static bool FillDevicesForNetwork(CdcUploadContext& context, CdcNetworkRecord& network,
                                      std::vector<CdcDeviceRecord>& devices, const std::wstring& minimumTime,
                                      int limit);

    static bool ReadDiscoveryCache(const std::wstring& networkId, const std::wstring& deviceId, std::wstring& json,
                                   std::wstring& ttl, std::wstring& lastUpdated);
    static bool WriteDiscoveryCache(const std::wstring& networkId, const std::wstring& deviceId,
                                    const std::wstring& json, const std::wstring& ttl,
                                    const std::wstring& lastUpdated);

    static bool LoadRecentNetworks(int count, std::vector<CdcNetworkRecord>& networks);
    static bool LoadLocalMacs(std::vector<CdcMacEntry>& macs);
    static void AddBluetoothNetworks(const std::vector<CdcMacEntry>& localMacs,
                                     std::vector<CdcNetworkRecord>& networks);
    static int CountDevicesSeenSince(const CdcNetworkRecord& network, int days, std::int64_t now);
    static void MergeIntoSource(CdcDeviceRecord& source, const CdcDeviceRecord& device);
    // Drops sightings last seen more than `days` days ago: nothing counts or uploads them.
    static bool PruneNetworkMap(int days, std::int64_t now);
    // Sightings and upload marks stamped later than `now`, while the clock was ahead, are moved
    // back to now (PrepareRequest does this first).
    static bool SettleFutureSightings(std::int64_t now);

private:
    static bool WriteDevice(const CdcDeviceRecord& device, bool replaceLocal);
};

}  // namespace Torvan::TVQEL
