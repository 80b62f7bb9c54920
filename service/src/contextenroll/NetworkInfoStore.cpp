/*
 * Keeps the known networks in tb_networkinfo with a process-wide copy in memory. GetAll answers
 * from the copy once it has been loaded, unless the cache is switched off, and Store writes the
 * table first and then the copy. GetRecent reads the table each time.
 */
#include "contextenroll/NetworkInfoStore.h"

#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"
#include "util/NetworkText.h"

#include <atomic>
#include <mutex>

namespace Torvan::TVQEL {

namespace {

// ReadRow takes the columns by position, so a change of their order here must be made there as
// well.
constexpr const wchar_t kColumns[] =
    L"SELECT networkid,gatewaymac,routermac,ssid,type,lastEnrollmentTime,lastSeenTime from tb_networkinfo";

struct NetworkInfoCache {
    std::mutex mutex;
    std::map<std::wstring, ActiveNetwork> networks;
    std::atomic<bool> loaded{false};
};

NetworkInfoCache& Cache() {
    static NetworkInfoCache cache;
    return cache;
}

bool Open(CTvQELDatabase& db) {
    return db.OpenV2(GetDatabaseForTable(Constants::TB_NETWORKINFO), false, true, L"", false, true);
}

// Column 0 is the network id; the record does not keep it.
ActiveNetwork ReadRow(CTvDbStatement& statement, std::wstring& networkId) {
    ActiveNetwork network;
    std::wstring type;
    statement.GetText(0, networkId);
    statement.GetText(1, network.m_gatewayMac);
    statement.GetText(2, network.m_routerMac);
    statement.GetText(3, network.m_ssid);
    statement.GetText(4, type);
    statement.GetText(5, network.m_lastEnrollmentTime);
    statement.GetText(6, network.m_lastSeenTime);
    network.m_connectionType = NetworkTypeFromString(type);
    return network;
}

}  // namespace

// Inverts NetworkTypeToString by trying types 1 to 7, so the two cannot drift apart within that
// range. Any other text gives 0, which UpdateNetwork refuses.
std::int32_t NetworkTypeFromString(const std::wstring& text) {
    for (std::int32_t type = 1; type <= 7; ++type)
        if (text == NetworkTypeToString(type)) return type;
    return 0;
}

std::map<std::wstring, ActiveNetwork> NetworkInfoStore::GetAll() {
    NetworkInfoCache& cache = Cache();
    // The map is copied under the lock, so the caller can go through it while another thread
    // stores a network.
    if (!ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled && cache.loaded.load()) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        return cache.networks;
    }
    std::map<std::wstring, ActiveNetwork> networks;
    CTvQELDatabase db;
    // A failed open or prepare gives an empty map and leaves loaded unset, so the next call tries
    // the table again.
    if (!Open(db)) return networks;
    CTvDbStatement statement(db);
    if (!statement.Prepare(kColumns)) return networks;
    while (statement.Step()) {
        std::wstring id;
        ActiveNetwork network = ReadRow(statement, id);
        networks[id] = std::move(network);
    }
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.networks = networks;
    }
    // Set after the map is in place: a thread that sees the flag must find the loaded networks,
    // not an empty map.
    cache.loaded = true;
    return networks;
}

// False also means that the table has no rows, not just a failed read or a count below 1.
bool NetworkInfoStore::GetRecent(std::int32_t count, std::vector<ActiveNetwork>& out) {
    out.clear();
    if (count < 1) return false;
    CTvQELDatabase db;
    if (!Open(db)) return false;
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(std::wstring(kColumns) + L" order by lastSeenTime DESC limit ?",
                                {std::to_wstring(count)}))
        return false;
    while (statement.Step()) {
        std::wstring id;
        out.push_back(ReadRow(statement, id));
    }
    return !out.empty();
}

bool NetworkInfoStore::Store(ActiveNetwork network) {
    // Both times are required, so the caller fills them in before storing, as UpdateNetwork does
    // on both of its paths.
    if (network.m_lastEnrollmentTime.empty() || network.m_lastSeenTime.empty()) return false;
    const std::wstring id = network.GetNetworkId();
    CTvQELDatabase db;
    if (!Open(db)) return false;
    // For a known id the two times change and the other columns keep their values; a new id gets a
    // full row.
    if (!db.UpdateOrInsert(L"UPDATE tb_networkinfo SET lastEnrollmentTime=? , lastSeenTime=? WHERE networkid=?",
                           {network.m_lastEnrollmentTime, network.m_lastSeenTime, id},
                           L"INSERT INTO tb_networkinfo(networkid,gatewaymac,routermac,ssid,type,lastEnrollmentTime,"
                           L"lastSeenTime) VALUES(?, ?, ?, ?, ?, ?, ?)",
                           {id, network.m_gatewayMac, network.m_routerMac, network.m_ssid,
                            NetworkTypeToString(network.m_connectionType), network.m_lastEnrollmentTime,
                            network.m_lastSeenTime}))
        return false;
    NetworkInfoCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Reached after the table has taken the row, so a refused write leaves the copy as it was. The
    // loaded flag is not set here, since one stored network does not make the copy complete.
    cache.networks[id] = std::move(network);
    return true;
}

}  // namespace Torvan::TVQEL
