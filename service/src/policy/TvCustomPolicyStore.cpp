/*
 * Reads and writes the stored custom policies with plain SQL, opening a database for every call
 * and keeping no state between calls. The getters check the pair, open the one database used for
 * reading and query a single row. SetParams and Store go through WriteEverywhere, which repeats
 * the same write in each database that holds the table. The two writers meet in the same row:
 * SetParams records request parameters and ages the policy, Store records what the service
 * answered. GetPolicy later decides from the stored ttl whether that answer may still be used.
 */
#include "policy/TvCustomPolicyStore.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "base/TvClock.h"
#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"
#include "storage/TvQELDatabase.h"

#include <qel/BuildConfig.h>

#include <functional>

namespace Torvan::TVQEL {

namespace {

// GetPolicy and the read inside SetParams share this text and pick columns by position: 0 is
// config, 1 is respAdditionalInfo, 2 is ttl. A change of the column order has to be carried into
// both.
constexpr const wchar_t* kSelectPolicy =
    L"SELECT config, respAdditionalInfo, ttl FROM tb_custompolicy WHERE appid = ? AND category = ?";

bool Open(CTvQELDatabase& db, const std::wstring& name) { return db.OpenV2(name, false, true, L"", false, true); }

bool OpenRead(CTvQELDatabase& db) { return Open(db, GetDatabaseForTable(Constants::TB_CUSTOMPOLICY)); }

// Logs what is missing; true when both are given.
bool CheckPair(const wchar_t* method, const std::wstring& appId, const std::wstring& category, const wchar_t* noApp,
               const wchar_t* noCategory) {
    // The application is tested first, so when both parts are empty only the message about the
    // application is logged.
    if (appId.empty()) {
        QELLOG_ERROR(method, noApp);
        return false;
    }
    if (category.empty()) {
        QELLOG_ERROR(method, noCategory);
        return false;
    }
    return true;
}

// The UPDATE of every listed database, and its INSERT where the update changed nothing; true
// only when every database took the values. `prepare` sees each file's stored row first and
// fails the write when it cannot read it.
bool WriteEverywhere(const wchar_t* update, const wchar_t* insert,
                     const std::vector<std::wstring>& values,
                     const std::function<bool(CTvDatabase&, std::vector<std::wstring>&)>& prepare = nullptr) {
    // `update` and `insert` are run with the same value list, so both statements must name their
    // placeholders in the same order.
    return WriteEveryCopy(Constants::TB_CUSTOMPOLICY, [&](CTvQELDatabase& db) {
        // A fresh copy for each database: what `prepare` puts in for one file's row must not reach
        // the next file, whose stored row may differ.
        std::vector<std::wstring> rowValues = values;
        if (prepare && !prepare(db, rowValues)) return false;
        return db.UpdateOrInsert(update, insert, rowValues);
    });
}

}  // namespace

bool CTvCustomPolicyStore::GetApps(Pairs& pairs) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::GetApps";
    // Cleared before the open, so a caller gets an empty list, not its old entries, when the
    // database cannot be read.
    pairs.clear();
    CTvQELDatabase db;
    if (!OpenRead(db)) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.Prepare(L"SELECT appid, category FROM tb_custompolicy")) return false;
    while (statement.Step()) {
        std::wstring appId, category;
        statement.GetText(0, appId);
        statement.GetText(1, category);
        QELLOG_INFO(kMethod, L"adding app %s, category %s", appId.c_str(), category.c_str());
        pairs.emplace_back(std::move(appId), std::move(category));
    }
    // An empty table gives false just as a failed open does; the result alone does not tell the
    // two apart.
    return !pairs.empty();
}

bool CTvCustomPolicyStore::GetEtag(const std::wstring& appId, const std::wstring& category, std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::GetEtag";
    if (!CheckPair(kMethod, appId, category, L"AppID passed to policy store is empty",
                   L"Category passed to policy store is empty"))
        return false;
    CTvQELDatabase db;
    if (!OpenRead(db)) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    CTvDbStatement statement(db);
    if (!statement.PrepareBound(L"SELECT etag FROM tb_custompolicy WHERE appid = ? AND category = ?", {appId, category}))
        return false;
    // Tracks the row, not the text: a row whose etag was blanked by SetParams still gives true
    // with an empty etag. Without a row the caller's `etag` stays as it was.
    bool found = false;
    while (statement.Step()) {
        statement.GetText(0, etag);
        QELLOG_INFO(kMethod, L"For appid=%s and category=%s, etag=%s", appId.c_str(), category.c_str(), etag.c_str());
        found = true;
    }
    return found;
}

bool CTvCustomPolicyStore::GetParams(const std::wstring& appId, const std::wstring& category,
                                     CategoryPolicyParams& params) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::GetParams";
    if (!CheckPair(kMethod, appId, category, L"AppID or policy passed to policy store is empty",
                   L"Category or policy passed to policy store is empty"))
        return false;
    CTvQELDatabase db;
    if (!OpenRead(db)) {
        QELLOG_ERROR(kMethod, L"db open failed");
        return false;
    }
    std::vector<std::wstring> row;
    // A missing row and a failed query both end here with `params` untouched.
    if (!db.QueryRow(L"SELECT params FROM tb_custompolicy WHERE appid = ? AND category = ?", {appId, category}, row) ||
        row.empty())
        return false;
    QELLOG_INFO(kMethod, L"For appid=%s and category=%s, params=%s", appId.c_str(), category.c_str(), row[0].c_str());
    return params.LoadWithCategory(row[0]);
}

// A false result has two meanings that `expired` separates: no usable row, or a row that is too
// old but whose config and info were still handed out. `expired` is only ever set to true here, so
// the caller must pass it in as false. `ttl` is filled for a fresh row alone.
bool CTvCustomPolicyStore::GetPolicy(const std::wstring& appId, const std::wstring& category, std::wstring& config,
                                     std::wstring& info, std::wstring& ttl, bool& expired) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::GetPolicy";
    if (!CheckPair(kMethod, appId, category, L"AppID passed to policy store is empty",
                   L"Category passed to policy store is empty"))
        return false;
    CTvQELDatabase db;
    std::vector<std::wstring> row;
    if (!OpenRead(db) || !db.QueryRow(kSelectPolicy, {appId, category}, row) || row.size() < 3) return false;
    config = row[0];
    info = row[1];
    const std::int64_t expiry = WStringToInt64(row[2]);
    const std::int64_t now = TvClock::Now();
    QELLOG_INFO(kMethod, L"Now:%s lastretrivaltime:%s", std::to_wstring(now).c_str(), std::to_wstring(expiry).c_str());
    // The configured maximum lifetime goes into the test beside the stored expiry and the current
    // time, so the row's ttl is not the only limit.
    if (TvClock::ExpiryHolds(expiry, now, BuildConfig::kCachedAnswerMaxLifetimeSeconds)) {
        ttl = std::to_wstring(expiry);
        return true;
    }
    QELLOG_INFO(kMethod, L"Policy for app %s has expired", appId.c_str());
    expired = true;
    return false;
}

bool CTvCustomPolicyStore::SetParams(const std::wstring& appId, const std::wstring& category,
                                     CategoryPolicyParams params, const std::wstring& config) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::SetParams";
    if (!CheckPair(kMethod, appId, category, L"AppID is empty", L"Category or policy passed to policy store is empty"))
        return false;
    const std::wstring paramsText = params.ToJsonText();
    const bool keepOld = params.params.keepOldPolicy;
    return WriteEverywhere(
        L"update tb_custompolicy set params=? , config = ?, ttl = ?, etag = ?, respAdditionalInfo = ? where appid = ? "
        L"AND category = ?",
        L"INSERT INTO tb_custompolicy(params,config,ttl,etag,respAdditionalInfo,appid, category) VALUES(?,?,?,?,?,?,?)",
        {paramsText, config, std::to_wstring(static_cast<long long>(TvClock::Now())), L"", L"", appId, category},
        [&](CTvDatabase& db, std::vector<std::wstring>& values) {
            // A policy kept as it is must be read first: a read that failed is no missing row.
            CTvDbStatement read(db);
            if (!read.PrepareBound(kSelectPolicy, {appId, category})) return false;
            // No row means either that the end was reached, where the new values go in as they
            // are, or that the read failed, where false stops the write for this database.
            if (!read.Step()) return read.ReachedEnd();
            QELLOG_INFO(kMethod, L"already policy exists for appid:%s & category:%s", appId.c_str(), category.c_str());
            // Without keepOldPolicy the existing row simply takes the new config, the current time
            // as ttl and empty etag and information.
            if (!keepOld) return true;
            read.GetText(0, values[1]);
            // The kept policy gets ttl 0 in place of the current time, so it counts as expired
            // while its text stays available. Entry 3 is left empty, so no etag of the old answer
            // survives the change of parameters.
            values[2] = L"0";
            read.GetText(1, values[4]);
            QELLOG_INFO(kMethod, L"picking existing policy from db  as keepoldpolicy is true for appid:%s", appId.c_str());
            return true;
        });
}

bool CTvCustomPolicyStore::Store(const std::wstring& appId, const std::wstring& category, const std::wstring& config,
                                 const std::wstring& ttl, const std::wstring& info, const std::wstring& etag) {
    constexpr const wchar_t* kMethod = L"Torvan::TVQEL::CTvCustomPolicyStore::Store";
    if (!CheckPair(kMethod, appId, category, L"AppID passed to policy store is empty",
                   L"Category passed to policy store is empty"))
        return false;
    // The params column is not named: an update keeps what SetParams stored there, and a row
    // inserted here starts without parameters.
    return WriteEverywhere(
        L"UPDATE tb_custompolicy set config = ?, ttl = ?, etag = ?, respAdditionalInfo = ? where appid = ? AND category = ?",
        L"INSERT INTO tb_custompolicy(config, ttl, etag, respAdditionalInfo, appid, category) VALUES(?,?,?,?,?,?)",
        {config, ttl, etag, info, appId, category});
}

}  // namespace Torvan::TVQEL
