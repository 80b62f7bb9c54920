/*
 * Stores the devices and the networks they were seen on, and picks from them what the next upload
 * sends. tb_cdcdevices has a row per hardware address; tb_cdcnetworkmap has one per device and
 * gateway, with the times it was last seen and last uploaded. PrepareRequest leads the selection:
 * it gathers networks, corrects and prunes sightings, then lets FillDevicesForNetwork join both
 * tables for each network. UpdateLastUploadTime closes the cycle after a successful post. The
 * discovery cache at the end is a separate table that shares only the way the database is opened.
 */
#include "cdc/TvCDCDiscoveryStore.h"

#include "Logging/SaturatingMath.h"
#include "base/JsonUtils.h"
#include "base/StringUtils.h"
#include "contextenroll/NetworkInfoStore.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"
#include "util/NetworkText.h"

#include <algorithm>

namespace Torvan::TVQEL {

namespace {

#define STORE_METHOD(name) L"Torvan::TVQEL::TvCDCDiscoveryStore::" name

constexpr std::int64_t kSecondsPerDay = 86400;

// The time `days` days before `now`; the days are the policy's.
std::int64_t DaysBefore(std::int64_t now, std::int64_t days) {
    // For now 1700000000 and 7 days this gives 1700000000 - 604800 = 1699395200. The arithmetic
    // saturates, so an extreme policy value ends at the limit of the type instead of wrapping
    // round to a wrong time.
    return Ostrel::SaturatingSub(now, Ostrel::SaturatingMul(days, kSecondsPerDay));
}

bool OpenFor(CTvQELDatabase& db, const wchar_t* table) {
    return db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, true);
}

void CopyIfSet(std::wstring& to, const std::wstring& from) {
    // Empty means that this record does not know the value, so it must not wipe out one already
    // found.
    if (!from.empty()) to = from;
}

// These names are both the column names WriteDevice uses and the keys in rawValues.
// FillDevicesForNetwork also reads the columns by position in this order, so reordering the list
// would put values under the wrong keys.
constexpr const wchar_t* kRawKeys[] = {L"raw_bluetoothcod", L"raw_dhcpparameteroptions", L"raw_dhcpvendorname"};

}  // namespace

bool TvCDCDiscoveryStore::StoreDevice(const CdcDeviceRecord& device) { return WriteDevice(device, false); }

bool TvCDCDiscoveryStore::ReplaceLocalDevice(const CdcDeviceRecord& device) {
    // WriteDevice deletes this machine's rows when replacing, so a remote record let through here
    // would cost the local device its entry.
    if (!device.isLocal) {
        QELLOG_ERROR(STORE_METHOD(L"ReplaceLocalDevice"), L"only the local device is replaced");
        return false;
    }
    return WriteDevice(device, true);
}

// Writes one row per address, and every row repeats the device's descriptive columns. Empty fields
// are left out of both statements, so an update keeps what an earlier, fuller record stored. The
// row's address and type come from each CdcMacEntry.
bool TvCDCDiscoveryStore::WriteDevice(const CdcDeviceRecord& device, bool replaceLocal) {
    const wchar_t* method = STORE_METHOD(L"StoreDevice");
    if (device.macs.empty()) {
        QELLOG_ERROR(method, L"mac_address_list is empty.so returning false");
        return false;
    }
    // Several addresses are accepted only for this machine; a remote device is identified by its
    // single address.
    if (device.macs.size() > 1 && !device.isLocal) {
        QELLOG_ERROR(method, L"For remote device mac_address_list cannot be more than one.so returning false");
        return false;
    }
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcdevices")) {
        QELLOG_ERROR(method, L"unable to open database");
        return false;
    }
    std::vector<std::pair<std::wstring, std::wstring>> columns;
    const std::pair<const wchar_t*, const std::wstring*> texts[] = {
        {L"host_name", &device.hostName},   {L"bluetooth_name", &device.bluetoothName},
        {L"device_type", &device.deviceType}, {L"category", &device.category},
        {L"os", &device.os},                {L"manufacturer", &device.manufacturer},
        {L"model", &device.model}};
    for (const auto& [name, value] : texts)
        if (!value->empty()) columns.emplace_back(name, *value);
    // Unlike the other columns this one is written even when false, as the texts true and false
    // that the queries and FillDevicesForNetwork compare with.
    columns.emplace_back(L"islocal", device.isLocal ? L"true" : L"false");
    for (const wchar_t* key : kRawKeys) {
        const auto it = device.rawValues.find(key);
        if (it != device.rawValues.end() && !it->second.empty()) columns.emplace_back(key, it->second);
    }

    std::wstring setList, nameList, marks;
    // The trailing commas are needed because mac_type follows each list. With only host_name set,
    // the update assigns host_name, islocal and mac_type in that order, and the insert names the
    // same columns.
    for (const auto& column : columns) {
        setList += QuoteIdentifier(column.first) + L"=?,";
        nameList += QuoteIdentifier(column.first) + L",";
        marks += L"?,";
    }
    const std::wstring update = L"UPDATE tb_cdcdevices SET " + setList + L"\"mac_type\"=? WHERE mac_address=?";
    const std::wstring insert =
        L"INSERT INTO tb_cdcdevices(" + nameList + L"\"mac_type\",\"mac_address\") VALUES(" + marks + L"?,?)";
    // Every address of the device, and the removal of this machine's old ones, or none of them.
    CTvDbTransaction transaction(db);
    // Each early return from here on leaves the transaction uncommitted, which is what drops the
    // rows already written.
    if (!transaction.IsActive()) return false;
    // The old rows must go before the loop; deleted afterwards, the new ones would go with them.
    // It also means that fields left empty in the new record do not live on from the old rows.
    if (replaceLocal && !db.ExecuteBound(L"delete from tb_cdcdevices  where islocal='true'", {})) return false;
    for (const CdcMacEntry& mac : device.macs) {
        std::vector<std::wstring> parameters;
        for (const auto& column : columns) parameters.push_back(column.second);
        // The type and then the address come last, matching the end of both statements. That
        // shared order lets one parameter list serve the update and the insert.
        parameters.push_back(mac.macType);
        parameters.push_back(mac.macAddress);
        bool inserted = false;
        const bool written = db.UpdateOrInsert(update, parameters, insert, parameters, &inserted);
        QELLOG_INFO(method, L"StoreDevice:Query= %s mac=%s type=%s", (inserted ? insert : update).c_str(),
                    mac.macAddress.c_str(), mac.macType.c_str());
        if (!written) {
            QELLOG_ERROR(method, L"StoreDevice failed for above query");
            return false;
        }
    }
    return transaction.Commit();
}

bool TvCDCDiscoveryStore::StoreNetwork(const CdcNetworkRecord& network) {
    const wchar_t* method = STORE_METHOD(L"StoreNetwork");
    if (network.entries.empty()) {
        QELLOG_ERROR(method, L"device_mac_list is empty");
        return false;
    }
    if (network.gatewayMac.empty()) {
        QELLOG_ERROR(method, L"gateway_mac_hash is empty");
        return false;
    }
    // All sightings are checked before the database is opened, so one without a time rejects the
    // whole network.
    for (const auto& entry : network.entries) {
        if (entry.lastSeen.empty()) {
            QELLOG_ERROR(method, L"one of the device lastseen time is empty");
            return false;
        }
    }
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcnetworkmap")) {
        QELLOG_ERROR(method, L"unable to open database");
        return false;
    }
    // Every sighting of the network or none.
    CTvDbTransaction transaction(db);
    if (!transaction.IsActive()) return false;
    for (const auto& entry : network.entries) {
        // A new row starts with an upload time of 0 and so counts as not yet sent. An update
        // leaves the upload time alone: a device seen again after its upload becomes newer than
        // that time and is selected again.
        if (!db.UpdateOrInsert(L"update tb_cdcnetworkmap set ipaddress=?,lastseentime=? where device_mac=? and "
                               L"gateway_mac=?",
                               L"INSERT INTO tb_cdcnetworkmap(ipaddress,lastseentime,device_mac,gateway_mac,"
                               L"lastuploadedtime) VALUES(?, ?, ?, ?,'0')",
                               {entry.ipAddress, entry.lastSeen, entry.deviceMac, network.gatewayMac})) {
            QELLOG_ERROR(method, L"insert/update failed for mac address=%s", entry.deviceMac.c_str());
            return false;
        }
    }
    return transaction.Commit();
}

bool TvCDCDiscoveryStore::RemoveDevice(const CdcDeviceRecord& device) {
    const wchar_t* method = STORE_METHOD(L"RemoveDevice");
    if (!device.isLocal) {
        QELLOG_ERROR(method, L"only removal of local device is alone supported");
        return false;
    }
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcdevices")) return false;
    int changes = 0;
    // The record's own addresses play no part: every local row is removed. Finding none is still a
    // success.
    if (!db.ExecuteBound(L"delete from tb_cdcdevices  where islocal='true'", {}, &changes)) return false;
    QELLOG_INFO(method, L"removed local devices from node : %d status:%d", changes, 1);
    return true;
}

bool TvCDCDiscoveryStore::UpdateLastUploadTime(const CdcNetworkRecord& network, const std::wstring& time) {
    const wchar_t* method = STORE_METHOD(L"UpdateLastUploadTime");
    if (network.entries.empty()) {
        QELLOG_ERROR(method, L"device_mac_list is empty");
        return false;
    }
    if (network.gatewayMac.empty()) {
        QELLOG_ERROR(method, L"gateway_mac_hash is empty");
        return false;
    }
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcnetworkmap")) {
        QELLOG_ERROR(method, L"unable to open database");
        return false;
    }
    for (const auto& entry : network.entries) {
        int changes = 0;
        // A sighting whose row no longer exists counts as a failure and ends the loop. Rows marked
        // before that keep their new time, while the rest remain newer than their upload time and
        // can be selected again.
        if (!db.ExecuteBound(L"update tb_cdcnetworkmap set lastuploadedtime=? where device_mac=? and gateway_mac=?",
                             {time, entry.deviceMac, network.gatewayMac}, &changes) ||
            changes == 0) {
            QELLOG_ERROR(method, L"update failed for mac address=%s gateway=%s", entry.deviceMac.c_str(),
                         network.gatewayMac.c_str());
            return false;
        }
    }
    return true;
}

// Appends the networks without any sightings; FillDevicesForNetwork adds those later. False means
// that the lookup failed or there was no recent network, and PrepareRequest then gives up.
bool TvCDCDiscoveryStore::LoadRecentNetworks(int count, std::vector<CdcNetworkRecord>& networks) {
    std::vector<ActiveNetwork> recent;
    if (!NetworkInfoStore::GetRecent(count, recent)) return false;
    for (const ActiveNetwork& active : recent) {
        CdcNetworkRecord network;
        network.gatewayMac = active.m_gatewayMac;
        network.networkId = active.GetNetworkId();
        network.networkType = NetworkTypeToString(active.m_connectionType);
        network.routerMac = active.m_routerMac;
        network.ssid = active.m_ssid;
        networks.push_back(std::move(network));
    }
    return !recent.empty();
}

// Appends this machine's addresses. PrepareRequest uses them twice: the Bluetooth ones as networks
// of their own, and all of them as the source device's address list.
bool TvCDCDiscoveryStore::LoadLocalMacs(std::vector<CdcMacEntry>& macs) {
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcdevices")) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"select mac_address,mac_type from tb_cdcdevices where islocal='true'")) return true;
    while (statement.Step()) {
        CdcMacEntry mac;
        statement.GetText(0, mac.macAddress);
        statement.GetText(1, mac.macType);
        macs.push_back(std::move(mac));
    }
    return true;
}

// Treats each local Bluetooth address as the gateway of its own network, so sightings stored under
// that address are selected like those of any other gateway. An address AA gets the network id
// AA,, with the other parts left empty.
void TvCDCDiscoveryStore::AddBluetoothNetworks(const std::vector<CdcMacEntry>& localMacs,
                                               std::vector<CdcNetworkRecord>& networks) {
    for (const CdcMacEntry& mac : localMacs) {
        if (mac.macType != L"bluetooth") continue;
        CdcNetworkRecord network;
        network.gatewayMac = mac.macAddress;
        network.networkId = mac.macAddress + L",,";
        network.networkType = L"bluetooth";
        networks.push_back(std::move(network));
    }
}

int TvCDCDiscoveryStore::CountDevicesSeenSince(const CdcNetworkRecord& network, int days, std::int64_t now) {
    // Zero is also the answer when the database or the statement fails, so the caller treats a
    // network it cannot count like one without devices.
    if (network.gatewayMac.empty() || days == 0) return 0;
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcnetworkmap")) return 0;
    CTvDbStatement statement(db);
    // StoreNetwork keeps one row per device and gateway, so counting rows counts devices. The
    // comparison is strict: a sighting exactly at the limit is not counted, and PruneNetworkMap
    // deletes that same one. Uploaded sightings count as well.
    if (!statement.PrepareBound(L"select count(*) from tb_cdcnetworkmap where  tb_cdcnetworkmap.gateway_mac=?    and "
                                L"datetime(tb_cdcnetworkmap.lastseentime , 'unixepoch') > datetime(? , 'unixepoch') ",
                                {network.gatewayMac, std::to_wstring(DaysBefore(now, days))}) ||
        !statement.Step())
        return 0;
    int count = 0;
    statement.GetInt(0, count);
    return count;
}

// Collects this machine's details from several rows, as each of its addresses has its own row. A
// later non-empty text replaces an earlier one. The addresses are not merged here; PrepareRequest
// sets the full list at the end.
void TvCDCDiscoveryStore::MergeIntoSource(CdcDeviceRecord& source, const CdcDeviceRecord& device) {
    CopyIfSet(source.bluetoothName, device.bluetoothName);
    CopyIfSet(source.category, device.category);
    CopyIfSet(source.deviceType, device.deviceType);
    CopyIfSet(source.hostName, device.hostName);
    CopyIfSet(source.manufacturer, device.manufacturer);
    CopyIfSet(source.model, device.model);
    CopyIfSet(source.os, device.os);
    source.isLocal = device.isLocal;
    for (const auto& [name, value] : device.rawValues) source.rawValues[name] = value;
    for (const auto& [name, value] : device.properties) source.properties[name] = value;
}

// Fills the network's sightings with those not yet uploaded and adds remote devices that are new
// to this request. The context carries the listed devices and the source device from one network
// to the next, so the calls of one request must share it.
bool TvCDCDiscoveryStore::FillDevicesForNetwork(CdcUploadContext& context, CdcNetworkRecord& network,
                                                std::vector<CdcDeviceRecord>& devices,
                                                const std::wstring& minimumTime, int limit) {
    const wchar_t* method = STORE_METHOD(L"FillDevicesForNetwork");
    network.entries.clear();
    if (network.gatewayMac.empty()) return false;
    if (minimumTime.empty()) {
        QELLOG_ERROR(method, L"timestamp is empty");
        return false;
    }
    // A period reaching back past 1970 ends here: at now 1700000000, 20000 days give -28000000,
    // and the network gets no sightings.
    if (WStringToInt64(minimumTime) < 1) {
        QELLOG_ERROR(method, L"invalid timestamp passed");
        return false;
    }
    CTvQELDatabase db;
    // The join reads tb_cdcdevices through the handle opened for tb_cdcnetworkmap, so both tables
    // have to be in the same database.
    if (OpenFor(db, L"tb_cdcnetworkmap")) {
        CTvDbStatement statement(db);
        // A row must be newer than its own last upload and newer than the minimum time; the newest
        // come first. The inner join drops sightings whose device has no row. The limit applies to
        // the joined rows, so this machine and devices already listed use up places too.
        if (statement.PrepareBound(
                L"select tb_cdcdevices.*,tb_cdcnetworkmap.ipaddress,tb_cdcnetworkmap.lastseentime,"
                L"tb_cdcnetworkmap.gateway_mac from tb_cdcnetworkmap INNER JOIN  tb_cdcdevices on "
                L"tb_cdcnetworkmap.device_mac=tb_cdcdevices.mac_address where "
                L"datetime(tb_cdcnetworkmap.lastseentime , 'unixepoch') > "
                L"datetime(tb_cdcnetworkmap.lastuploadedtime , 'unixepoch') and "
                L"datetime(tb_cdcnetworkmap.lastseentime , 'unixepoch') > datetime(? , 'unixepoch') and "
                L"tb_cdcnetworkmap.gateway_mac =? order by tb_cdcnetworkmap.lastseentime DESC limit ?",
                {minimumTime, network.gatewayMac, std::to_wstring(limit)})) {
            while (statement.Step()) {
                CdcMacEntry mac;
                CdcDeviceRecord record;
                statement.GetText(0, mac.macAddress);
                statement.GetText(1, mac.macType);
                // The order repeats columns 2 to 8 of tb_cdcdevices, since the query selects all
                // its columns by position. islocal is 9, the raw values are 10 to 12, and the
                // map's own columns start at 14. Adding or moving a device column means changing
                // all these indexes.
                std::wstring* texts[] = {&record.bluetoothName, &record.category, &record.deviceType,
                                         &record.hostName,      &record.manufacturer, &record.model,
                                         &record.os};
                for (int i = 0; i < 7; ++i) statement.GetText(2 + i, *texts[i]);
                std::wstring local;
                statement.GetText(9, local);
                record.isLocal = local == L"true";
                for (int i = 0; i < 3; ++i) {
                    std::wstring raw;
                    statement.GetText(10 + i, raw);
                    if (!raw.empty()) record.rawValues[kRawKeys[i]] = raw;
                }
                record.macs.push_back(mac);
                CdcNetworkMapEntry entry;
                entry.deviceMac = mac.macAddress;
                entry.macType = mac.macType;
                statement.GetText(14, entry.ipAddress);
                statement.GetText(15, entry.lastSeen);
                // This machine goes into the source and is kept out of the device list, where
                // PrepareRequest adds it once at the end. A remote device seen on two networks is
                // listed once, under the first one handled.
                if (record.isLocal) {
                    MergeIntoSource(context.source, record);
                } else if (context.listedDevices.count(mac.macAddress)) {
                    QELLOG_INFO(method, L"device already added to device list %s", mac.macAddress.c_str());
                } else {
                    context.listedDevices[mac.macAddress] = mac;
                    // The record is moved away here; the sighting and the log line rely on mac and
                    // entry, which hold their own copies.
                    devices.push_back(std::move(record));
                    QELLOG_INFO(method, L"addind device %s to list", mac.macAddress.c_str());
                }
                // Every row becomes a sighting, including those of this machine and of devices
                // listed before, so that each network shows all it saw.
                network.entries.push_back(std::move(entry));
            }
        }
    }
    QELLOG_INFO(method, L"Get:For timestamp=%s devicecount=%d network=%s", minimumTime.c_str(),
                static_cast<int>(network.entries.size()), network.gatewayMac.c_str());
    return !network.entries.empty();
}

bool TvCDCDiscoveryStore::PruneNetworkMap(int days, std::int64_t now) {
    // Zero days would put the limit at now and delete every sighting up to this moment.
    if (days < 1) return false;
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcnetworkmap")) return false;
    return db.ExecuteBound(L"delete from tb_cdcnetworkmap where datetime(lastseentime , 'unixepoch') <= "
                           L"datetime(? , 'unixepoch')",
                           {std::to_wstring(DaysBefore(now, days))});
}

bool TvCDCDiscoveryStore::SettleFutureSightings(std::int64_t now) {
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcnetworkmap")) return false;
    // The rule of TvClock::PastMoment over the whole table: a sighting stamped while the clock was
    // ahead counts as seen now. An upload stamped ahead counts as made just before now, so that
    // the sightings made since go up at the next upload instead of waiting for as long as the
    // clock was off (those already sent go up once more).
    const std::wstring nowText = std::to_wstring(now), beforeText = std::to_wstring(now - 1);
    // The casts make SQLite compare numbers; as text, 999 would rank above 1000. At now 1000, a
    // row uploaded at 1500 and seen at 1600 becomes 999 and 1000, so it still passes the test for
    // sightings newer than their upload.
    return db.ExecuteBound(L"update tb_cdcnetworkmap set lastuploadedtime=? where CAST(lastuploadedtime AS INTEGER) > "
                           L"CAST(? AS INTEGER)",
                           {beforeText, nowText}) &&
           db.ExecuteBound(L"update tb_cdcnetworkmap set lastseentime=? where CAST(lastseentime AS INTEGER) > "
                           L"CAST(? AS INTEGER)",
                           {nowText, nowText});
}

// Builds the content of one upload. The order matters: the local addresses are needed before the
// Bluetooth networks, the times are corrected before anything is pruned or counted, and this
// machine is added after all networks have been read. The context's source is not cleared here, so
// the caller passes a fresh context.
bool TvCDCDiscoveryStore::PrepareRequest(CdcUploadContext& context, std::vector<CdcNetworkRecord>& networks,
                                         std::vector<CdcDeviceRecord>& devices,
                                         const PolicyGeneralSettings& policy, std::int64_t now) {
    const wchar_t* method = STORE_METHOD(L"PrepareRequest");
    networks.clear();
    devices.clear();
    context.listedDevices.clear();

    std::vector<CdcNetworkRecord> working;
    if (!LoadRecentNetworks(policy.dd_maxNetworkCount, working)) return false;
    std::vector<CdcMacEntry> localMacs;
    LoadLocalMacs(localMacs);
    AddBluetoothNetworks(localMacs, working);

    std::vector<int> windows;
    // A setting of 1,7,30 gives three periods in days; pieces that are zero or negative are
    // dropped.
    for (const std::wstring& piece : stringutils::Split(policy.dd_networkheuristics, L',')) {
        const int days = ToInt(piece);
        if (days > 0) windows.push_back(days);
    }
    // Sightings older than every period anything looks back over are never read again.
    int longest = policy.dd_maxDeviceAgeFilterInDays;
    // With periods 1, 7 and 30 and an age filter of 14, the longest is 30. Pruning at 14 would
    // make the 30-day count too low.
    for (int days : windows) longest = std::max(longest, days);
    // Correcting comes first because a sighting stamped in the future would pass every age test
    // and escape pruning until the clock caught up.
    SettleFutureSightings(now);
    PruneNetworkMap(longest, now);

    for (CdcNetworkRecord& network : working) {
        stringutils::StringMap counts;
        // Twelve devices in the last 7 days are stored under the name 7 with the text 12.
        for (int days : windows) counts[std::to_wstring(days)] = std::to_wstring(CountDevicesSeenSince(network, days, now));
        if (!counts.empty()) jsonutils::MapToJson(counts, network.count);
        int n = CountDevicesSeenSince(network, policy.dd_maxDeviceAgeFilterInDays, now);
        // The network stays without sightings and is rejected by the last loop.
        if (n == 0) continue;
        // The number seen is normally the upload limit itself. With a threshold of 50 and a
        // crowded limit of 10, 40 devices give a limit of 40, but 60 give a limit of 10.
        if (n > policy.dd_maxDevicesSeenInLastNdays) n = policy.dd_maxDevicesToUploadForCrowdedNetwork;
        // The result can be ignored, since the last loop looks at the sightings themselves.
        FillDevicesForNetwork(context, network, devices,
                              std::to_wstring(DaysBefore(now, policy.dd_maxDeviceAgeFilterInDays)), n);
    }

    // The merged rows cover only addresses with new sightings, while the upload names all of this
    // machine's addresses. It is added even when none of its rows was selected, and being last it
    // follows the remote devices.
    context.source.macs = localMacs;
    context.source.isLocal = true;
    devices.push_back(context.source);

    for (CdcNetworkRecord& network : working) {
        // Only networks with something to send are passed on, which also spares
        // UpdateLastUploadTime an empty list, which it refuses.
        if (network.entries.empty()) {
            QELLOG_INFO(method, L"Network %s has no devices now.so rejecting it", network.networkId.c_str());
            continue;
        }
        networks.push_back(std::move(network));
    }
    // The devices hold at least this machine by now, so the networks alone tell whether there is
    // anything to upload.
    return !networks.empty();
}

bool TvCDCDiscoveryStore::ReadDiscoveryCache(const std::wstring& networkId, const std::wstring& deviceId,
                                             std::wstring& json, std::wstring& ttl, std::wstring& lastUpdated) {
    if (networkId.empty()) return false;
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcdiscoverycache")) return false;
    CTvDbStatement statement(db);
    // Both ids must match, and an empty device id is looked up like any other. The ttl and the
    // update time are returned as stored, without a check here of whether the answer is still
    // fresh.
    if (!statement.PrepareBound(L"select json,ttl,lastupdatedtime from tb_cdcdiscoverycache where nwId=? and "
                                L"deviceId=?",
                                {networkId, deviceId}) ||
        !statement.Step())
        return false;
    statement.GetText(0, json);
    statement.GetText(1, ttl);
    statement.GetText(2, lastUpdated);
    return true;
}

bool TvCDCDiscoveryStore::WriteDiscoveryCache(const std::wstring& networkId, const std::wstring& deviceId,
                                              const std::wstring& json, const std::wstring& ttl,
                                              const std::wstring& lastUpdated) {
    // Only the device id may be empty; an answer without its text or either of its times is not
    // stored.
    if (networkId.empty() || json.empty() || ttl.empty() || lastUpdated.empty()) return false;
    CTvQELDatabase db;
    if (!OpenFor(db, L"tb_cdcdiscoverycache")) return false;
    // The network id comes last because the update needs it in its condition; the insert lists its
    // columns in the same order so that one parameter list fits both.
    return db.UpdateOrInsert(
        L"update tb_cdcdiscoverycache set deviceid=?,json=? ,ttl=?,lastupdatedtime=?  where nwid=? ",
        L"Insert into tb_cdcdiscoverycache(deviceid,json,ttl,lastupdatedtime,nwid) values(?,?,?,?,?)",
        {deviceId, json, ttl, lastUpdated, networkId});
}

}  // namespace Torvan::TVQEL
