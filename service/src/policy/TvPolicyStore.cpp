/*
 * Answers policy lookups from the shared row cache or tb_policy and works out whether the text
 * found is still fresh; changes go through WriteEveryCopy. A cached row holds policy, time and,
 * when Store made it, the etag, but no request parameters, so GetParams goes to the database.
 * Store refreshes the cached row after a write, while SetParams and the time correction in GetRaw
 * drop it. New code that changes a row has to do one or the other, or GetRaw goes on answering
 * from the old one.
 */
#include "policy/TvPolicyStore.h"

#include "Logging/SaturatingMath.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicyDefault.h"
#include "storage/DbSchema.h"
#include "storage/TvDbRowCache.h"
#include "storage/TvQELDatabase.h"


namespace Torvan::TVQEL {

namespace {

// The columns are used by position: GetRaw takes 0 as the policy and 1 as the time, SetParams
// takes 0 as the policy to keep. Store caches its rows in the same order, with the etag added as
// 2.
constexpr const wchar_t* kSelectRow = L"SELECT config, LastRetrievalTime FROM tb_policy WHERE appid = ?";

bool Open(CTvQELDatabase& db, const std::wstring& name) { return db.OpenV2(name, false, true, L"", false, true); }

// Governs lookups only: the Set and Remove calls in this class run whatever the setting says.
bool CacheReadsEnabled() { return !ModuleConfigHolder::Instance().Get().m_databaseCacheDisabled; }

std::wstring Now() { return std::to_wstring(static_cast<long long>(TvClock::Now())); }

}  // namespace

bool CTvPolicyStore::GetRaw(const std::wstring& appId, std::wstring& policy, std::wstring& time, bool& expired) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::GetRaw";
    expired = false;
    CTvDbRowCache::Row row;
    if (!CacheReadsEnabled() || !CTvDbRowCache::PolicyCache().Get(Constants::TB_POLICY, appId, row)) {
        row.clear();
        CTvQELDatabase db;
        if (!Open(db, GetDatabaseForTable(Constants::TB_POLICY)) || !db.QueryRow(kSelectRow, {appId}, row)) return false;
        // This row has two columns only, so GetEtag does not take its answer from it.
        CTvDbRowCache::PolicyCache().Set(Constants::TB_POLICY, appId, row);
    }
    if (row.empty()) return false;
    policy = row[0];
    const std::int64_t storedTime = row.size() > 1 ? WStringToInt64(row[1]) : -1;

    CTvPolicySerializer stored;
    // Preset so that a policy whose loading sets no expiry can be recognised below by the negative
    // value. A stored 0 is not replaced: the limit is then the retrieval time itself and the
    // policy has already run out.
    stored.generalSettings.policy_expiry = -1;
    if (!stored.Load(policy)) {
        QELLOG_ERROR(kMethod, L"Policy in database for app %s could not be loaded", appId.c_str());
        return false;
    }
    const std::int64_t now = TvClock::Now();
    QELLOG_INFO(kMethod, L"Now:%s lastretrivaltime:%s", std::to_wstring(now).c_str(),
                std::to_wstring(storedTime).c_str());
    // Freshness runs from the retrieval. One stamped while the clock was ahead counts as now and
    // is kept as now, so that the policy runs out one expiry after this read.
    const std::int64_t retrieved = TvClock::PastMoment(storedTime, now);
    if (retrieved != storedTime) {
        QELLOG_WARN(kMethod, L"retrieval time %s of the policy for app %s is in the future, using now",
                    row[1].c_str(), appId.c_str());
        const std::wstring retrievedText = std::to_wstring(retrieved);
        // The old time in the condition limits the correction to the row as it was read: a policy
        // stored meanwhile with its own time is left alone.
        WriteEveryCopy(Constants::TB_POLICY, [&](CTvQELDatabase& db) {
            return db.ExecuteBound(L"UPDATE tb_policy SET LastRetrievalTime = ? WHERE appid = ? AND LastRetrievalTime = ?",
                                   {retrievedText, appId, row[1]});
        });
        // Without this the cached row would keep the future time, each read would take it as a new
        // now, and the policy would not run out until the clock caught up.
        CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, appId);
    }
    std::int64_t expiry = stored.generalSettings.policy_expiry;
    // The application's default expiry stands in for a missing one. A default policy keeps its
    // negative value instead and counts as expired at once: retrieved at 1000 with -1, its limit
    // is 999.
    if (expiry < 0 && !TvPolicyDefault::IsDefaultPolicy(stored)) {
        CTvPolicySerializer defaults;
        TvPolicyDefault::FillDefaultPolicy(appId, defaults);
        expiry = defaults.generalSettings.policy_expiry;
        QELLOG_INFO(kMethod, L"Filling default policy expiry %d seconds as it is zero for appid=%s",
                    static_cast<int>(expiry), appId.c_str());
    }
    // Retrieved at 1000 with an expiry of 600, a policy is fresh up to 1599 and expired at 1600.
    // The saturating sum holds a huge expiry at the top of the range, where a plain one would
    // overflow.
    if (now < Ostrel::SaturatingAdd(retrieved, expiry)) {
        time = std::to_wstring(retrieved);
        return true;
    }
    QELLOG_INFO(kMethod, L"Policy for app %s has expired", appId.c_str());
    expired = true;
    return false;
}

bool CTvPolicyStore::GetEtag(const std::wstring& appId, std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::GetEtag";
    if (appId.empty()) {
        QELLOG_ERROR(kMethod, L"AppID passed to policy store is empty");
        return false;
    }
    CTvDbRowCache::Row row;
    // Only a cached row written by Store has the third column. With two columns, or an empty etag,
    // the database is asked instead.
    if (CacheReadsEnabled() && CTvDbRowCache::PolicyCache().Get(Constants::TB_POLICY, appId, row) && row.size() >= 3 &&
        !row[2].empty()) {
        etag = row[2];
        return true;
    }
    CTvQELDatabase db;
    if (!Open(db, GetDatabaseForTable(Constants::TB_POLICY))) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT etag FROM tb_policy WHERE appid = ?", {appId})) return true;
    while (statement.Step()) {
        statement.GetText(0, etag);
        QELLOG_TRACK(kMethod, L"For appid=%s etag=%s", appId.c_str(), etag.c_str());
    }
    return true;
}

bool CTvPolicyStore::GetParams(const std::wstring& appId, PolicyParams& params) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::GetParams";
    if (appId.empty()) {
        QELLOG_ERROR(kMethod, L"AppID or policy passed to policy store is empty");
        return false;
    }
    CTvQELDatabase db;
    if (!Open(db, GetDatabaseForTable(Constants::TB_POLICY))) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    std::vector<std::wstring> row;
    if (!db.QueryRow(L"SELECT params FROM tb_policy WHERE appid = ?", {appId}, row) || row.empty()) return false;
    QELLOG_INFO(kMethod, L"For appid=%s params=%s", appId.c_str(), row[0].c_str());
    return params.Load(row[0]);
}

bool CTvPolicyStore::GetApps(std::vector<std::wstring>& appIds) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::GetApps";
    appIds.clear();
    CTvQELDatabase db;
    if (!Open(db, GetDatabaseForTable(Constants::TB_POLICY))) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"SELECT appid FROM tb_policy")) return false;
    while (statement.Step()) {
        std::wstring appId;
        statement.GetText(0, appId);
        QELLOG_INFO(kMethod, L"adding app %s", appId.c_str());
        appIds.push_back(std::move(appId));
    }
    return !appIds.empty();
}

bool CTvPolicyStore::Store(const std::wstring& appId, const std::wstring& policy, const std::wstring& time,
                           const std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::Store";
    if (appId.empty()) {
        QELLOG_ERROR(kMethod, L"AppID passed to policy store is empty");
        return false;
    }
    // One list serves both statements, so their placeholders have to keep the same order, with the
    // application id last because the UPDATE needs it in its condition. The params column is in
    // neither, which is how an update preserves it.
    const std::vector<std::wstring> values{policy, time, etag, appId};
    const bool written = WriteEveryCopy(Constants::TB_POLICY, [&](CTvQELDatabase& db) {
        return db.UpdateOrInsert(L"UPDATE tb_policy set config = ?, LastRetrievalTime = ?, etag = ? where appid = ? ",
                                 L"INSERT INTO tb_policy(config, LastRetrievalTime, etag, appid) VALUES(?,?,?,?)", values);
    });
    // Cached only after the write; when no database took the policy, the entry stays as it was.
    if (written) CTvDbRowCache::PolicyCache().Set(Constants::TB_POLICY, appId, {policy, time, etag});
    return written;
}

bool CTvPolicyStore::SetParams(const std::wstring& appId, PolicyParams params, const std::wstring& policy,
                               std::wstring& error) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvPolicyStore::SetParams";
    if (appId.empty() || policy.empty()) {
        if (appId.empty()) {
            error = L"appid ";
            QELLOG_ERROR(kMethod, L"AppID passed to policy store is empty");
        }
        if (policy.empty()) {
            error += L"Policy ";
            QELLOG_ERROR(kMethod, L"Policy passed to policy store is empty");
        }
        error += L":Empty";
        return false;
    }
    const std::wstring paramsText = params.ToJsonText();
    // Runs for each database in turn, so a kept policy is the one from that same file, and `error`
    // gathers a comma-ended text from each that refuses.
    const bool written = WriteEveryCopy(Constants::TB_POLICY, [&](CTvQELDatabase& db) {
        // A policy kept as it is must be read first: a read that failed is no missing row.
        CTvDbStatement read(db);
        const bool exists = read.PrepareBound(kSelectRow, {appId}) && read.Step();
        if (!exists && !read.ReachedEnd()) {
            if (read.LastResult() != 0) db.SetError(read.LastResult());
            error += db.GetLastErrorText() + L",";
            return false;
        }
        std::wstring config = policy;
        std::wstring time = Now();
        if (exists) {
            QELLOG_INFO(kMethod, L"already policy exists for appid:%s", appId.c_str());
            if (params.keepOldPolicy) {
                read.GetText(0, config);
                // Time 0 makes GetRaw see the kept policy as long expired: with an expiry of 600
                // its limit is 600. Its text stays available as the stale copy.
                time = L"0";
                QELLOG_INFO(kMethod, L"picking existing policy from db  as keepoldpolicy is true for appid:%s",
                            appId.c_str());
            }
        }
        read.Finalize();
        // The etag is emptied along with the change of parameters: the former one belonged to a
        // policy fetched with the old ones.
        if (db.UpdateOrInsert(L"update tb_policy set params=? , config = ?, LastRetrievalTime = ?, etag = ? where appid = ?",
                              L"INSERT INTO tb_policy(params,config,LastRetrievalTime,etag,appid) VALUES(?,?,?,?,?)",
                              {paramsText, config, time, L"", appId}))
            return true;
        error += db.GetLastErrorText() + L",";
        return false;
    });
    // The row cache may hold what one file took before another refused: the next read goes to the file.
    CTvDbRowCache::PolicyCache().Remove(Constants::TB_POLICY, appId);
    return written;
}

}  // namespace Torvan::TVQEL
