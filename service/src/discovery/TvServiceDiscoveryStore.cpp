/*
 * Keeps discovery answers in database rows keyed by application id, with a row cache in front. A
 * cached row has the order routing parameters, answer text, ttl, ETag, and the code addresses it
 * by these positions, so queries and cache writes must agree on them. Store and ExpireTtl go to
 * every database copy first and touch the cache afterwards. When such a write fails, the cached
 * row is dropped, as the copies may then differ from it.
 */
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

// Asked by GetEtag and ExpireTtl, which use the cache directly; Read goes through ReadThrough
// instead.
bool CacheConsulted() { return !ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled; }

CTvDbRowCache& Cache() { return CTvDbRowCache::ServiceDiscoveryCache(); }

}  // namespace

bool CTvServiceDiscoveryStore::Read(const SDRequest& request, SDInfo& answer) {
    const std::wstring& appId = request.application_id;
    CTvDbRowCache::Row row;
    const bool found = Cache().ReadThrough(kTable, appId, row, [&](CTvDbRowCache::Row& fresh) {
        CTvQELDatabase db;
        if (!Open(db, GetDatabaseForTable(kTable))) return false;
        // The column order fixes row[0] to row[2] below. A row from this query has no ETag, unlike
        // the four-column row that Store caches, which is why sizes are tested wherever position 3
        // is used.
        return db.QueryRow(L"SELECT routing_params,sdjson, ttl FROM tb_servicediscovery WHERE appid=?", {appId},
                           fresh);
    });
    if (!found || row.size() < 3) return false;
    if (!answer.FromJson(row[1])) return false;
    SDAppEntry& first = answer.FirstAppEntry();
    // The column overrules the ttl inside the answer text, because ExpireTtl changes only the
    // column.
    first.ttl = row[2];
    first.routingParams.clear();
    jsonutils::ParseObjectToPairs(row[0], first.routingParams);
    return true;
}

bool CTvServiceDiscoveryStore::GetEtag(const SDRequest& request, std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvServiceDiscoveryStore::GetEtag";
    const std::wstring& appId = request.application_id;
    CTvDbRowCache::Row cached;
    // A three-column row or an empty ETag in the cache proves nothing about the table, so both
    // fall through to the query.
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

// The return value says whether the count is known and `exists` holds the answer, so callers must
// test the return value first.
bool CTvServiceDiscoveryStore::Exists(CTvDatabase& db, const std::wstring& appId, bool& exists) {
    std::vector<std::wstring> row;
    exists = false;
    // A count that could not be read says nothing: an insert then would add a second row.
    if (!db.QueryRow(L"SELECT COUNT(*) FROM tb_servicediscovery WHERE appid=?", {appId}, row) || row.empty())
        return false;
    exists = WStringToInt64(row[0]) > 0;
    return true;
}

bool CTvServiceDiscoveryStore::Store(const SDRequest& request, const stringutils::PairList& routingParams,
                                     const std::wstring& sdjson, const std::wstring& ttl, const std::wstring& etag) {
    const std::wstring& appId = request.application_id;
    std::wstring params;
    if (!jsonutils::PairsToJson(routingParams, params)) params = L"{}";
    // The application id comes last so that one list serves both statements: it is the WHERE value
    // of the UPDATE and the fifth column of the INSERT.
    const std::vector<std::wstring> values{params, sdjson, ttl, etag, appId};
    const bool written = WriteEveryCopy(kTable, [&](CTvQELDatabase& db) {
        bool exists = false;
        // Asked anew for each file, since one copy may have the row while another lacks it; the
        // first is then updated and the second gets an insert.
        if (!Exists(db, appId, exists)) return false;
        return exists ? db.ExecuteBound(
                            L"UPDATE tb_servicediscovery set routing_params=?,sdjson=?, ttl=?, etag=? WHERE appid=?", values)
                      : db.ExecuteBound(
                            L"INSERT INTO tb_servicediscovery(routing_params,sdjson,ttl,etag,appid) VALUES(?,?,?,?,?)",
                            values);
    });
    if (written)
        Cache().Set(kTable, appId, {params, sdjson, ttl, etag});
    else
        Cache().Remove(kTable, appId);
    return written;
}

bool CTvServiceDiscoveryStore::ExpireTtl(const SDRequest& request) {
    const std::wstring& appId = request.application_id;
    bool any = false;
    const bool written = WriteEveryCopy(kTable, [&](CTvQELDatabase& db) {
        bool exists = false;
        if (!Exists(db, appId, exists)) return false;
        // A file without the row has nothing to expire and counts as written. `any` records
        // whether at least one file had it, which decides the result.
        if (!exists) return true;
        any = true;
        return db.ExecuteBound(L"UPDATE tb_servicediscovery set ttl=? WHERE appid=?", {L"0", appId});
    });
    const bool expired = written && any;
    CTvDbRowCache::Row cached;
    // Only the ttl changes; the answer and ETag stay usable. If the cached row had three columns,
    // an empty ETag is added, and GetEtag then turns to the table.
    if (expired && CacheConsulted() && Cache().Get(kTable, appId, cached) && cached.size() >= 3)
        Cache().Set(kTable, appId, {cached[0], cached[1], L"0", cached.size() > 3 ? cached[3] : L""});
    else if (!written)
        Cache().Remove(kTable, appId);
    return expired;
}

}  // namespace Torvan::TVQEL
