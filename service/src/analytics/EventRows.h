// The row form that the two analytics event tables of report.db share: opening the file, one
// event as the six bound texts of an insert, and row-id lists bound into IN clauses.
#pragma once

#include "base/EventRecord.h"
#include "storage/TvQELDatabase.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

// The inserts of the two event tables (the same six texts, the version a literal).
inline constexpr const wchar_t* kStagingInsert =
    L"INSERT INTO tb_staging(appid, eventType, sourceId, data,rawdata,eventformat,version) VALUES(?,?,?,?,?,?,1)";
inline constexpr const wchar_t* kEventsInsert =
    L"INSERT INTO tb_events(appid, eventType, sourceId, data,rawdata,eventformat,version,eventstatus) "
    L"VALUES(?,?,?,?,?,?,1,0)";

bool OpenReportDb(CTvQELDatabase& db, const std::wstring& table, bool checkIntegrity);
// Appends the non-empty application ids that `sql` (one column) reads from `table`'s file; true
// when at least one was found.
bool ReadAppIds(const std::wstring& table, const std::wstring& sql, std::vector<std::wstring>& appIds);
// Whether the event may become a row at all: a format, an app id and an event type.
bool IsStorableEvent(const EventRecord& event);

// One insert statement of an event table, compiled once and run for each event of a transaction.
class EventRowInserter {
public:
    EventRowInserter(CTvDatabase& db, const std::wstring& sql);
    // False (nothing written) for an event that is not storable or does not serialise, and when
    // the statement fails; Failed() tells the two apart.
    // `json` is the event's text when the caller made it already.
    bool Insert(const EventRecord& event, const std::wstring* json = nullptr);
    bool Failed() const { return m_failed; }

private:
    CTvDbStatement m_statement;
    bool m_prepared = false;
    bool m_failed = false;
};

// One event inserted with its own statement.
bool InsertEventRow(CTvDatabase& db, const std::wstring& sql, const EventRecord& event);
// The decimal row ids of the list, each once; anything else is refused with an Error line.
std::vector<std::wstring> DecimalRowIds(const std::vector<std::wstring>& ids);
// "?,?,...,?" with one marker per id.
std::wstring Markers(std::size_t count);

}  // namespace Torvan::TVQEL::Analytics
