/*
 * Turns events into table rows and prepares row ids for use in SQL. An EventRowInserter compiles
 * its statement once, checks each event, serialises it if the caller did not, and binds six texts
 * in the column order of the insert constants. DecimalRowIds and Markers belong together: the
 * cleaned list fixes how many markers the IN clause needs.
 */
#include "analytics/EventRows.h"

#include "etwlogging/TvQELLogger.h"
#include "storage/DbSchema.h"

#include <set>

namespace Torvan::TVQEL::Analytics {

bool OpenReportDb(CTvQELDatabase& db, const std::wstring& table, bool checkIntegrity) {
    return db.OpenV2(GetDatabaseForTable(table), false, true, L"", false, checkIntegrity);
}

bool ReadAppIds(const std::wstring& table, const std::wstring& sql, std::vector<std::wstring>& appIds) {
    CTvQELDatabase db;
    if (!OpenReportDb(db, table, true)) return false;
    CTvDbStatement statement(db);
    if (!statement.Prepare(sql)) return false;
    bool any = false;
    while (statement.Step()) {
        std::wstring appId;
        statement.GetText(0, appId);
        if (appId.empty()) continue;
        // Appended as read, so duplicates stay unless the query removes them.
        appIds.push_back(appId);
        any = true;
    }
    return any;
}

bool IsStorableEvent(const EventRecord& event) {
    return event.m_format != EventRecord::kFormatNone && !event.GetApplicationId().empty() &&
           !event.GetEventType().empty();
}

EventRowInserter::EventRowInserter(CTvDatabase& db, const std::wstring& sql) : m_statement(db) {
    m_prepared = m_statement.Prepare(sql);
    // A statement that does not compile counts as failed at once, so callers can check Failed()
    // before the first insert.
    m_failed = !m_prepared;
}

bool EventRowInserter::Insert(const EventRecord& event, const std::wstring* json) {
    if (!m_prepared) return false;
    if (!IsStorableEvent(event)) return false;
    std::wstring sourceId = event.GetSourceId();
    // This binds the four-letter text NULL, not an SQL null.
    if (sourceId.empty()) sourceId = L"NULL";
    std::wstring made;
    if (!json || json->empty()) {
        if (!event.ToJson(made)) return false;
        json = &made;
    }
    if (m_statement.RunBound({event.GetApplicationId(), event.GetEventType(), sourceId, *json, event.m_data,
                              std::to_wstring(event.m_format)}))
        return true;
    // Stays set for the inserter's lifetime. A refused event returns earlier without setting it,
    // so a caller can skip that event and go on.
    m_failed = true;
    return false;
}

bool InsertEventRow(CTvDatabase& db, const std::wstring& sql, const EventRecord& event) {
    EventRowInserter inserter(db, sql);
    return inserter.Insert(event);
}

std::vector<std::wstring> DecimalRowIds(const std::vector<std::wstring>& ids) {
    std::vector<std::wstring> out;
    std::set<std::wstring> seen;
    for (const std::wstring& id : ids) {
        // The largest 64-bit row id, 9223372036854775807, has 19 digits. For example, {"7", "x",
        // "7", "12"} becomes {"7", "12"}, in the order given.
        const bool decimal = !id.empty() && id.size() <= 19 &&
                             id.find_first_not_of(L"0123456789") == std::wstring::npos;
        if (!decimal) {
            QELLOG_ERROR(L"Torvan::TVQEL::Analytics::DecimalRowIds", L"ignoring row id that is not a number: %s",
                         id.substr(0, 40).c_str());
            continue;
        }
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

std::wstring Markers(std::size_t count) {
    std::wstring text;
    // A count of 3 gives "?,?,?", and 0 gives an empty text.
    for (std::size_t i = 0; i < count; ++i) text += i ? L",?" : L"?";
    return text;
}

}  // namespace Torvan::TVQEL::Analytics
