// The three database files of the service, their creation scripts and the catalogue that tells a
// store which file holds its table, so that stores only ever name tables.
#pragma once

#include <string>
#include <vector>

namespace Torvan {
namespace TVQEL {

enum DatabaseType { kCoreDb = 0, kPpDb = 1, kReportDb = 2 };

inline constexpr const wchar_t* kCoreDbName = L"core.db";
inline constexpr const wchar_t* kPpDbName = L"pp.db";
inline constexpr const wchar_t* kReportDbName = L"report.db";
// The single database file of earlier versions; only backup and restore handle it.
inline constexpr const wchar_t* kLegacyDbName = L"qel.db";
// user_version of every file created from its script.
inline constexpr int kSchemaUserVersion = 30;

// Appends "core.db", "pp.db", "report.db" in this order.
bool GetDatabaseFileNames(std::vector<std::wstring>& names);
// 0, 1 or 2 for the three names (any letter case).
bool GetDatabaseType(const std::wstring& fileName, int& type);
bool GetCreationScript(int type, std::wstring& script);
bool GetCreationScriptForFile(const std::wstring& fileName, std::wstring& script);
// Appends the lower-cased tables that the file's script creates.
bool GetTablesForDatabase(const std::wstring& fileName, std::vector<std::wstring>& tables);
// The files whose scripts create the table, sorted; true when there is at least one.
bool GetDatabasesForTable(const std::wstring& table, std::vector<std::wstring>& files);
// The file a store opens for its table; "core.db" for a table no script creates.
std::wstring GetDatabaseForTable(const std::wstring& table);
// stem + "prev.db" and stem + "corrupt.db"; false for a name without ".".
bool GetBackupFileName(const std::wstring& fileName, std::wstring& backupName);
bool GetCorruptFileName(const std::wstring& fileName, std::wstring& corruptName);

}  // namespace TVQEL
}  // namespace Torvan
