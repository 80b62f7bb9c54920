// The row form that the two analytics event tables of report.db share: opening the file, one
// event as the six bound texts of an insert, and row-id lists bound into IN clauses.
#pragma once

#include "base/EventRecord.h"
#include "storage/TvQELDatabase.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL::Analytics {

bool OpenReportDb(CTvQELDatabase& db, const std::wstring& table, bool checkIntegrity);
// Appends the non-empty application ids that `sql` (one column) reads from `table`'s file; true
// when at least one was found.
bool ReadAppIds(const std::wstring& table, const std::wstring& sql, std::vector<std::wstring>& appIds);
// False (nothing written) for a format-0 event, an empty app id or event type, or a record that
// does not serialise.
bool InsertEventRow(CTvDatabase& db, const std::wstring& sql, const EventRecord& event);
// The decimal row ids of the list, each once; anything else is refused with an Error line.
std::vector<std::wstring> DecimalRowIds(const std::vector<std::wstring>& ids);
// "?,?,...,?" with one marker per id.
std::wstring Markers(std::size_t count);

}  // namespace Torvan::TVQEL::Analytics
