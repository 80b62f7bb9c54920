#include "discovery/TvServiceDiscoveryStore.h"

#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kTable = Constants::TB_SERVICEDISCOVERY;

bool Open(CTvQELDatabase& db, const std::wstring& file) { return db.OpenV2(file, false, true, L"", false, true); }

bool CacheConsulted() { return !ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled; }

CTvDbRowCache& Cache() { return CTvDbRowCache::ServiceDiscoveryCache(); }

std::vector<std::wstring> FilesOfTable() {
    std::vector<std::wstring> files;
    GetDatabasesForTable(kTable, files);
    return files;
}

}  // namespace

bool CTvServiceDiscoveryStore::Read(const SDRequest& request, SDInfo& answer) {
    const std::wstring& appId = request.application_id;
    CTvDbRowCache::Row row;
    const bool found = Cache().ReadThrough(kTable, appId, row, [&](CTvDbRowCache::Row& fresh) {
        CTvQELDatabase db;
        if (!Open(db, GetDatabaseForTable(kTable))) return false;
        return db.QueryRow(L"SELECT routing_params,sdjson, ttl FROM tb_servicediscovery WHERE appid=?", {appId},
                           fresh);
    });
    if (!found || row.size() < 3) return false;
    if (!answer.FromJson(row[1])) return false;
    SDAppEntry& first = answer.FirstAppEntry();
    first.ttl = row[2];
    first.routingParams.clear();
    jsonutils::ParseObjectToPairs(row[0], first.routingParams);
    return true;
}

bool CTvServiceDiscoveryStore::GetEtag(const SDRequest& request, std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvServiceDiscoveryStore::GetEtag";
    const std::wstring& appId = request.application_id;
    CTvDbRowCache::Row cached;
    if (CacheConsulted() && Cache().Get(kTable, appId, cached) && cached.size() > 3 && !cached[3].empty()) {
        etag = cached[3];
        return true;
    }
    CTvQELDatabase db;
    if (!Open(db, GetDatabaseForTable(kTable))) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT etag FROM tb_servicediscovery WHERE appid=?", {appId})) return false;
    bool any = false;
    while (statement.Step()) {
        std::wstring value;
        statement.GetText(0, value);
        etag = value;
        QELLOG_INFO(kMethod, L"For appid=%s etag=%s", appId.c_str(), etag.c_str());
        any = true;
    }
    return any;
}

bool CTvServiceDiscoveryStore::Exists(CTvDatabase& db, const std::wstring& appId) {
    std::vector<std::wstring> row;
    if (!db.QueryRow(L"SELECT COUNT(*) FROM tb_servicediscovery WHERE appid=?", {appId}, row) || row.empty())
        return false;
    return WStringToInt64(row[0]) > 0;
}

bool CTvServiceDiscoveryStore::Store(const SDRequest& request, const stringutils::PairList& routingParams,
                                     const std::wstring& sdjson, const std::wstring& ttl, const std::wstring& etag) {
    const std::wstring& appId = request.application_id;
    std::wstring params;
    if (!jsonutils::PairsToJson(routingParams, params)) params = L"{}";
    const std::vector<std::wstring> values{params, sdjson, ttl, etag, appId};
    bool written = false;
    for (const std::wstring& file : FilesOfTable()) {
        CTvQELDatabase db;
        if (!Open(db, file)) continue;
        const bool ok =
            Exists(db, appId)
                ? db.ExecuteBound(L"UPDATE tb_servicediscovery set routing_params=?,sdjson=?, ttl=?, etag=? WHERE appid=?",
                                  values)
                : db.ExecuteBound(
                      L"INSERT INTO tb_servicediscovery(routing_params,sdjson,ttl,etag,appid) VALUES(?,?,?,?,?)", values);
        written = written || ok;
    }
    if (written) Cache().Set(kTable, appId, {params, sdjson, ttl, etag});
    return written;
}

bool CTvServiceDiscoveryStore::ExpireTtl(const SDRequest& request) {
    const std::wstring& appId = request.application_id;
    bool expired = false;
    for (const std::wstring& file : FilesOfTable()) {
        CTvQELDatabase db;
        if (!Open(db, file) || !Exists(db, appId)) continue;
        const bool ok = db.ExecuteBound(L"UPDATE tb_servicediscovery set ttl=? WHERE appid=?", {L"0", appId});
        expired = expired || ok;
    }
    CTvDbRowCache::Row cached;
    if (expired && CacheConsulted() && Cache().Get(kTable, appId, cached) && cached.size() >= 3)
        Cache().Set(kTable, appId, {cached[0], cached[1], L"0", cached.size() > 3 ? cached[3] : L""});
    return expired;
}

}  // namespace Torvan::TVQEL
