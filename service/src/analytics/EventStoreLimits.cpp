#include "analytics/EventStoreLimits.h"

#include "analytics/EventRows.h"
#include "qel/BuildConfig.h"
#include "storage/TvQELDatabase.h"

#include <string>
#include <utility>
#include <vector>

namespace Torvan::TVQEL::Analytics {

namespace {

// The rows evicted from one table, -1 when a statement failed.
std::int64_t EvictFromTable(CTvDatabase& db, const std::wstring& table, const EventStoreLimits& limits,
                            std::int64_t nowLocal, bool byAge) {
    const std::wstring quoted = QuoteIdentifier(table);
    std::int64_t evicted = 0;
    if (byAge) {
        // Rows whose text is no JSON, or that carry no creation time, are left to the count limit.
        int changes = 0;
        if (!db.ExecuteBound(L"DELETE FROM " + quoted +
                                 L" WHERE CAST(CASE WHEN json_valid(data) THEN json_extract(data,"
                                 L"'$.event.qel_evtcr_time') END AS INTEGER) BETWEEN 1 AND CAST(? AS INTEGER)",
                             {std::to_wstring(nowLocal - limits.maxAgeSeconds)}, &changes))
            return -1;
        evicted += changes;
    }
    std::vector<std::pair<std::wstring, std::int64_t>> over;
    {
        CTvDbStatement statement(db);
        if (!statement.PrepareBound(L"SELECT appid, COUNT(*) FROM " + quoted +
                                        L" GROUP BY appid HAVING COUNT(*) > CAST(? AS INTEGER)",
                                    {std::to_wstring(limits.eventsPerApp)}))
            return -1;
        while (statement.Step()) {
            std::wstring appId;
            std::int64_t count = 0;
            statement.GetText(0, appId);
            statement.GetInt64(1, count);
            over.emplace_back(appId, count - limits.eventsPerApp);
        }
        if (!statement.ReachedEnd()) return -1;
    }
    // Row ids grow with every insert, so the lowest are the oldest.
    for (const auto& [appId, excess] : over) {
        int changes = 0;
        if (!db.ExecuteBound(L"DELETE FROM " + quoted + L" WHERE rowid IN (SELECT rowid FROM " + quoted +
                                 L" WHERE appid IS ? ORDER BY rowid LIMIT CAST(? AS INTEGER))",
                             {appId, std::to_wstring(excess)}, &changes))
            return -1;
        evicted += changes;
    }
    return evicted;
}

}  // namespace

EventStoreLimits DefaultEventStoreLimits() {
    return {BuildConfig::kAnalyticsAppEventLimit, BuildConfig::kAnalyticsEventMaxAgeDays * 86400};
}

bool EvictBeyondLimits(const EventStoreLimits& limits, std::int64_t nowLocal, bool byAge, EvictedEvents& evicted) {
    evicted = EvictedEvents();
    CTvQELDatabase db;
    // Without the corruption check, as the drain writes just before it on the same thread.
    if (!OpenReportDb(db, L"tb_events", false)) return false;
    CTvDbTransaction transaction(db);
    EvictedEvents pass;
    if (!transaction.IsActive() || !EvictBeyondLimits(db, limits, nowLocal, byAge, pass) || !transaction.Commit())
        return false;
    evicted = pass;
    return true;
}

bool EvictBeyondLimits(CTvDatabase& db, const EventStoreLimits& limits, std::int64_t nowLocal, bool byAge,
                       EvictedEvents& evicted) {
    evicted = EvictedEvents();
    if (!db.Execute(L"SAVEPOINT \"evict\";")) return false;
    const std::int64_t staged = EvictFromTable(db, L"tb_staging", limits, nowLocal, byAge);
    const std::int64_t stored = staged < 0 ? -1 : EvictFromTable(db, L"tb_events", limits, nowLocal, byAge);
    if (stored >= 0 && db.Execute(L"RELEASE \"evict\";")) {
        evicted = {staged, stored};
        return true;
    }
    // Both fail harmlessly when the failure ended the whole transaction already.
    db.Execute(L"ROLLBACK TO \"evict\";");
    db.Execute(L"RELEASE \"evict\";");
    return false;
}

}  // namespace Torvan::TVQEL::Analytics
