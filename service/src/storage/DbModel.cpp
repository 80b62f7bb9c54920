/*
 * Opens or builds a set of SQLite files, fills them from older files and puts the result in place
 * at the end. Create fills m_open, whose entries each have a transaction already begun, and the
 * copy, query, property and client id methods write through those entries. A new file grows under
 * a temporary name beside the real one and reaches its real path only when Close has committed and
 * renamed it. If Close is never called, the destructor throws the work away. Init has to come
 * before Copy and CopyTables, which take the folder and the names from it.
 */
#include "storage/DbModel.h"

#include "storage/DbSchema.h"
#include "storage/TvKeptDatabase.h"
#include "storage/FileSystem.h"
#include "storage/TvDbRowCache.h"
#include "base/IdentityForm.h"
#include "base/LogText.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <windows.h>

#include <algorithm>
#include <ctime>
#include <set>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kCreate = L"Torvan::TVQEL::DbModel::Create";
constexpr const wchar_t* kCopy = L"Torvan::TVQEL::DbModel::Copy";
constexpr const wchar_t* kCopyTable = L"Torvan::TVQEL::DbModel::CopyTable";
constexpr const wchar_t* kCopyTables = L"Torvan::TVQEL::DbModel::CopyTables";
constexpr const wchar_t* kExecuteQuery = L"Torvan::TVQEL::DbModel::ExecuteQuery";
constexpr const wchar_t* kRestoreClientId = L"Torvan::TVQEL::DbModel::RestoreClientId";
constexpr const wchar_t* kSetProperty = L"Torvan::TVQEL::DbModel::SetProperty";
constexpr const wchar_t* kClose = L"Torvan::TVQEL::DbModel::Close";

constexpr const wchar_t* kBuildSuffix = L".new";
constexpr const wchar_t* kJournalSuffix = L"-journal";

void RemoveIfPresent(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
}

// The property row as the property store writes it: update, insert when no row changed.
bool WriteProperty(CTvDatabase& db, const std::wstring& name, const std::wstring& value) {
    // Both statements take their values in the same order, value, time, name, so one list serves
    // the update and the insert. Changing the placeholders of one means changing the other.
    const std::wstring now = std::to_wstring(static_cast<long long>(std::time(nullptr)));
    return db.UpdateOrInsert(L"update tb_cdcproperties set value=? ,lastupdated=?  where name=? ",
                             L"Insert into tb_cdcproperties(value,lastupdated,name) values(?,?,?)", {value, now, name});
}

}  // namespace

DbModel::DbModel(Telemetry::SessionWrap* session) : m_session(session) {}

// After Close there is nothing left in m_open and this does nothing; on any other way out it rolls
// back and deletes the half-built files.
DbModel::~DbModel() { Discard(); }

void DbModel::AddEvent(const wchar_t* type, const std::wstring& text) {
    if (m_session) m_session->AddEvent(type, text, {});
}

// Opens nothing, only stores what Create will need. On false the earlier folder and names stay in
// force.
bool DbModel::Init(const std::wstring& folder, const std::vector<std::wstring>& names) {
    if (folder.empty() || names.empty()) return false;
    m_folder = stringutils::EnsureTrailingBackslash(folder);
    m_names = names;
    return true;
}

void DbModel::SetExceptionTables(const std::vector<std::wstring>& tables) {
    // A new list replaces the old one. Names are lowered here and again in IsException, so the
    // case of a table name does not matter.
    m_exceptions.clear();
    for (const std::wstring& t : tables) m_exceptions.push_back(ToLower(t));
}

bool DbModel::IsException(const std::wstring& table) const {
    return std::find(m_exceptions.begin(), m_exceptions.end(), ToLower(table)) != m_exceptions.end();
}

DbModel::OpenFile* DbModel::Find(const std::wstring& name) {
    // Walks the entries instead of looking up the key, so that names match without regard to case:
    // "Core.db" finds "core.db". The pointer is valid only until m_open is cleared.
    for (auto& [key, file] : m_open)
        if (stringutils::EqualsNoCase(key, name)) return &file;
    return nullptr;
}

bool DbModel::IsOpen(const std::wstring& name) const {
    // Find is not const because it hands out a pointer that can be written through; here the
    // pointer is only compared with null.
    return const_cast<DbModel*>(this)->Find(name) != nullptr;
}

bool DbModel::IsClientIdForm(const std::wstring& clientId) { return Torvan::TVQEL::IsClientIdForm(clientId); }

// Prepares each file in turn: an existing one is opened in place, while a missing, damaged or
// to-be-recreated one is built from its script under a temporary name. A file that fails early is
// reported and skipped, and the loop goes on with the next. Those that get as far as an open
// transaction are entered in m_open.
bool DbModel::Create(const std::wstring& folder, const std::vector<std::wstring>& names, bool dropAndRecreate) {
    if (folder.empty() || names.empty()) return false;
    // Files already open are reused as they are, whatever the arguments say, so Copy and
    // CopyTables can follow an earlier Create without losing its uncommitted work.
    if (!m_open.empty()) return true;
    const std::wstring base = stringutils::EnsureTrailingBackslash(folder);
    std::size_t done = 0;
    bool leftUnread = false;
    for (const std::wstring& name : names) {
        // A connection kept open to the file would hold the old file in place of the new one.
        CTvKeptDatabase::CloseAll(name);
        const std::wstring path = base + name;
        const bool existed = FileSystem::FileExists(path);
        std::wstring script;
        if (!GetCreationScriptForFile(name, script)) {
            AddEvent(L"error", stringutils::Format(L"DbModel:Create:Schema retrieval Failed:%s", name.c_str()));
            continue;
        }
        auto db = std::make_shared<CTvDatabase>();
        // A file that stays is opened in place; a new or re-created one is built beside it.
        bool build = !existed || dropAndRecreate;
        bool wasInvalid = false;
        if (!build) {
            if (!db->Open(path, false, false)) {
                AddEvent(L"error", stringutils::Format(L"DbModel:Create:DB Open Failed:%s", path.c_str()));
                continue;
            }
            // SQLite does not read a file's content when it opens it, so a damaged file can pass
            // Open. Listing the tables is the first real read and shows whether the file is
            // usable.
            std::vector<std::wstring> tables;
            if (!db->ListTables(tables)) {
                // Only a file SQLite calls damaged or no database is rebuilt; one that is locked or
                // could not be read is left whole for a later run.
                if (!IsDamageResult(db->GetLastResult())) {
                    QELLOG_ERROR(kCreate, L"file %s could not be read, left as it is: %s", path.c_str(),
                                 db->GetLastErrorText().c_str());
                    AddEvent(L"error", stringutils::Format(L"DbModel:Create:DB Read Failed:%s", path.c_str()));
                    db->Close();
                    leftUnread = true;
                    continue;
                }
                QELLOG_ERROR(kCreate, L"file %s may be invalid", path.c_str());
                db->Close();
                QELLOG_ERROR(kCreate, L"deleting file %s", path.c_str());
                FileSystem::Remove(path);
                build = true;
                wasInvalid = true;
            }
        }
        std::wstring buildPath;
        if (build) {
            // The same folder keeps the final rename on one volume: core.db is built as
            // core.db.new.
            buildPath = path + kBuildSuffix;
            // Leftovers of an interrupted run; a stale journal would be replayed into the new file.
            RemoveIfPresent(buildPath + kJournalSuffix);
            RemoveIfPresent(buildPath);
            if (!db->Open(buildPath, false, false)) {
                AddEvent(L"error", wasInvalid
                                       ? stringutils::Format(L"DbModel:Create:looks invalid file to open:%s", path.c_str())
                                       : stringutils::Format(L"DbModel:Create:DB Open Failed:%s", path.c_str()));
                db->Close();
                RemoveIfPresent(buildPath);
                continue;
            }
        }
        // Stays open until Close or Discard, so the schema, the copied rows and later fix-ups of
        // one file are kept or dropped together.
        if (!db->BeginTransaction()) {
            AddEvent(L"error",
                     stringutils::Format(L"DbModel:Create:Failed to begin transaction for:%s", path.c_str()));
            db->Close();
            if (build) RemoveIfPresent(buildPath);
            continue;
        }
        if (existed && dropAndRecreate)
            AddEvent(L"named",
                     stringutils::Format(L"DbModel:Create:Dropping all tables For recreation:%s", path.c_str()));
        // An empty buildPath marks a file opened in place; Close and Discard rely on it to tell
        // whether there is a temporary file to move or delete.
        OpenFile file{db, path, buildPath, true};
        if (!build) {
            QELLOG_INFO(kCreate, L"should not create schema  on %s", path.c_str());
            ++done;
        } else if (db->Execute(script)) {
            QELLOG_INFO(kCreate, L"created schema successfully on %s", path.c_str());
            ++done;
        } else {
            AddEvent(L"error", stringutils::Format(L"DbModel:Create:Schema Creation Failed:%s", path.c_str()));
            // The entry still goes into m_open, so that Close deletes its temporary file and
            // reports failure. It also makes Create return false: with three entries and one
            // failed script, done is 2 and the size is 3.
            file.usable = false;
        }
        db->SetUserVersion(kSchemaUserVersion);
        m_open[name] = std::move(file);
    }
    // A file that could not be read fails the create, as one whose script failed does.
    return !leftUnread && done == m_open.size();
}

// Sources are read in the given order, and for a table found in several of them the first that
// delivers rows wins. Nothing is committed here; the caller still has to call Close.
bool DbModel::Copy(const std::vector<std::wstring>& sources, bool dropAndRecreate) {
    if (!Create(m_folder, m_names, dropAndRecreate)) return false;
    if (sources.empty()) {
        QELLOG_ERROR(kCopy, L"exiting as there is nothing to copy");
        return true;
    }
    // Lower-case names of the tables that already received rows. A table that was empty in the
    // first source is not entered, so a second source can still fill it; once rows have arrived,
    // later sources are passed over and nothing is inserted twice.
    std::set<std::wstring> copied;
    // Counts the sources that were opened, and also the empty names and those equal to an open
    // file, which are skipped. Only sources that cannot be opened are left out.
    int handled = 0;
    for (const std::wstring& source : sources) {
        if (source.empty()) {
            QELLOG_ERROR(kCopy, L"empty db name in srcdb");
            ++handled;
            continue;
        }
        // Reading a file that is itself a destination would insert its rows into itself.
        if (Find(source)) {
            QELLOG_ERROR(kCopy, L"oldb as well as new db name is same %s", source.c_str());
            ++handled;
            continue;
        }
        const std::wstring path = m_folder + source;
        CTvDatabase src;
        if (!src.Open(path, false, true)) {
            AddEvent(L"error", stringutils::Format(L"DbModel:Copy:unable to open srcdb:%s", path.c_str()));
            continue;
        }
        ++handled;
        std::vector<std::wstring> tables;
        if (!src.ListTables(tables) || tables.empty())
            AddEvent(L"error", stringutils::Format(L"DbModel:Copy:Empty srcdb:%s", path.c_str()));
        int copiedCount = 0, exceptions = 0, total = 0;
        for (const std::wstring& table : tables) {
            ++total;
            const std::wstring lower = ToLower(table);
            if (IsException(table)) {
                QELLOG_INFO(kCopy, L"table %s in exception list", table.c_str());
                ++exceptions;
                continue;
            }
            if (copied.count(lower)) {
                QELLOG_INFO(kCopy, L"table %s already copied from different db ", table.c_str());
                ++copiedCount;
                continue;
            }
            std::vector<std::wstring> destinations;
            if (!GetDatabasesForTable(table, destinations)) {
                QELLOG_ERROR(kCopy, L"could not find dest db for table %s", table.c_str());
                // A table without a destination file is counted with the exceptions, so the
                // summary event's exceptionCount can be higher than the number of listed tables
                // met.
                ++exceptions;
                continue;
            }
            bool anyCopy = false;
            for (const std::wstring& destination : destinations) {
                OpenFile* file = Find(destination);
                // The schema may name a file that this model did not open; it is passed over and
                // the remaining destinations are still served.
                if (!file) continue;
                int rows = 0;
                if (CopyTable(table, src, *file->db, rows)) {
                    QELLOG_INFO(kCopy, L"table %s copied from src %s dest %s  rows:%d  ", table.c_str(),
                                source.c_str(), destination.c_str(), rows);
                    if (rows > 0) copied.insert(lower);
                    anyCopy = true;
                }
            }
            if (anyCopy) ++copiedCount;
        }
        src.Close();
        AddEvent(L"named", stringutils::Format(L"DbModel:Copy:Tables copied-count:%d exceptionCount:%d total-count:%d from %s",
                                               copiedCount, exceptions, total, source.c_str()));
    }
    AddEvent(L"named", stringutils::Format(L"DbModel:Copy:Total DBs copied Count:%d ", handled));
    // One handled source is enough: with two sources of which one cannot be opened, the result is
    // true. It is false only when none could be handled.
    return handled > 0;
}

// Copies the columns that both tables have, row by row and as text. Columns found only in the
// source are dropped, and those found only in the destination are left to their defaults. Existing
// destination rows stay, as the rows are added with plain inserts.
bool DbModel::CopyTable(const std::wstring& table, CTvDatabase& source, CTvDatabase& destination, int& rows) {
    rows = 0;
    std::vector<ColumnInfo> sourceColumns, destinationColumns;
    if (!source.GetTableColumns(table, sourceColumns)) {
        QELLOG_ERROR(kCopyTable, L"srcFields are empty for table %s", table.c_str());
        return false;
    }
    // The result is not needed: if the table is missing here the list stays empty, no column is
    // shared and the copy ends below.
    destination.GetTableColumns(table, destinationColumns);
    std::vector<std::wstring> shared;
    for (const ColumnInfo& column : sourceColumns) {
        for (const ColumnInfo& other : destinationColumns) {
            // The comparison is exact, case included.
            if (column.name == other.name) {
                shared.push_back(column.name);
                break;
            }
        }
    }
    if (shared.empty()) {
        AddEvent(L"error", stringutils::Format(L"DbModel:Merge:No field to merge for table:%s", table.c_str()));
        return false;
    }
    // Every name here was read from a file on disk, so each one is quoted.
    std::wstring names, placeholders;
    // Columns a and b give the lists a,b and ?,? with each name quoted. One loop builds both, so
    // the n-th placeholder belongs to the n-th selected column.
    for (std::size_t i = 0; i < shared.size(); ++i) {
        if (i) {
            names += L",";
            placeholders += L",";
        }
        names += QuoteIdentifier(shared[i]);
        placeholders += L"?";
    }
    const std::wstring quotedTable = QuoteIdentifier(table);
    const std::wstring select = L"SELECT " + names + L" FROM " + quotedTable;
    const std::wstring insert = L"INSERT INTO " + quotedTable + L" (" + names + L") VALUES(" + placeholders + L")";
    CTvDbStatement stmt(source);
    if (!stmt.Prepare(select)) {
        AddEvent(L"error", stringutils::Format(L"DbModel:Merge:Error in select %s for table:%s", select.c_str(),
                                               table.c_str()));
        return false;
    }
    while (stmt.Step()) {
        std::vector<std::wstring> values(shared.size());
        for (std::size_t i = 0; i < shared.size(); ++i) stmt.GetText(static_cast<int>(i), values[i]);
        // A row the destination refuses, for example because of a duplicate key, is left out of
        // the count and the copy goes on. So true with zero rows is possible, which is why Copy
        // looks at rows before it marks a table as done.
        if (destination.ExecuteBound(insert, values)) ++rows;
    }
    return true;
}

// Copies named tables between two files of the folder, for instance to bring back tables lost from
// one of them. The destination must be one of the model's open files; the source may be any file.
// A table that is missing, empty in the source or not allowed by onlyIntoEmpty is skipped, and the
// result stays true.
bool DbModel::CopyTables(const std::vector<std::wstring>& tables, const std::wstring& sourceName,
                         const std::wstring& destinationName, bool onlyIntoEmpty) {
    // Never recreates: existing files are opened in place, so the rows already there are seen by
    // the emptiness checks below.
    if (!Create(m_folder, m_names, false)) return false;
    if (sourceName.empty() || destinationName.empty()) {
        QELLOG_ERROR(kCopyTables, L"src || dest db may be empty %s", sourceName.c_str());
        return false;
    }
    if (stringutils::EqualsNoCase(sourceName, destinationName)) {
        QELLOG_ERROR(kCopyTables, L"src and dest db are same %s", sourceName.c_str());
        return false;
    }
    CTvDatabase ownSource;
    CTvDatabase* source = nullptr;
    // A source that is open already is read through its own connection, which also sees rows not
    // yet committed. Another connection would not see them.
    if (OpenFile* file = Find(sourceName)) {
        source = file->db.get();
    } else {
        const std::wstring path = m_folder + sourceName;
        if (!ownSource.Open(path, false, true)) {
            QELLOG_ERROR(kCopyTables, L"unable to open srcdb %s", path.c_str());
            return false;
        }
        source = &ownSource;
    }
    OpenFile* destination = Find(destinationName);
    if (!destination) {
        AddEvent(L"error",
                 stringutils::Format(L"DbModel:CopyTables:destdb handle not present:%s", destinationName.c_str()));
        return false;
    }
    for (const std::wstring& table : tables) {
        bool destinationEmpty = false, sourceEmpty = false;
        // A failed check is taken to mean that the table is not there, and the table is passed
        // over.
        if (!destination->db->IsTableEmpty(table, destinationEmpty)) {
            QELLOG_ERROR(kCopyTables, L"table%s not present in dest %s", table.c_str(), destinationName.c_str());
            continue;
        }
        if (onlyIntoEmpty && !destinationEmpty) {
            AddEvent(L"error", stringutils::Format(L"DbModel:CopyTables:dest table NOT empty.So Dont copy table:%s to %s",
                                                   table.c_str(), destinationName.c_str()));
            continue;
        }
        if (!source->IsTableEmpty(table, sourceEmpty)) {
            QELLOG_ERROR(kCopyTables, L"table %s not present in src %s", table.c_str(), sourceName.c_str());
            continue;
        }
        if (sourceEmpty) {
            QELLOG_ERROR(kCopyTables, L"table %s empty in src %s", table.c_str(), sourceName.c_str());
            continue;
        }
        QELLOG_INFO(kCopyTables, L"copying table %s from src %s to dest %s", table.c_str(), sourceName.c_str(),
                    destinationName.c_str());
        int rows = 0;
        if (CopyTable(table, *source, *destination->db, rows))
            AddEvent(L"named", stringutils::Format(L"DbModel:CopyTables:Restored table %s rows:%d From srcdb:%s to destdb:%s",
                                                   table.c_str(), rows, sourceName.c_str(), destinationName.c_str()));
    }
    return true;
}

// Runs the statement in each open file that holds the table, inside that file's transaction. The
// table name only chooses the files and is not checked against the statement. True does not tell
// whether the statement succeeded.
bool DbModel::ExecuteQuery(const std::wstring& table, const std::wstring& sql) {
    if (m_open.empty() || table.empty() || sql.empty()) return false;
    std::vector<std::wstring> files;
    GetDatabasesForTable(table, files);
    for (const std::wstring& name : files) {
        OpenFile* file = Find(name);
        if (!file) continue;
        QELLOG_INFO(kExecuteQuery, L"Executing query %s  in table %s db %s", sql.c_str(), table.c_str(), name.c_str());
        file->db->Execute(sql);
    }
    return true;
}

bool DbModel::RestoreClientId(const std::wstring& clientId) {
    if (clientId.empty()) {
        QELLOG_ERROR(kRestoreClientId, L"clientid passed is empty");
        return false;
    }
    // Checked before anything is written, and logged only in masked form.
    if (!IsClientIdForm(clientId)) {
        QELLOG_ERROR(kRestoreClientId, L"Invalid clientid passed for restore %s", MaskedId(clientId).c_str());
        return false;
    }
    OpenFile* core = Find(kCoreDbName);
    if (!core) return false;
    bool empty = false;
    if (!core->db->IsTableEmpty(Constants::TB_DEVICEINFO, empty)) return false;
    // An identity already in the table has priority over the stored one, and finding it counts as
    // success. The row goes in only when the table is empty, so calling this twice adds no second
    // row.
    if (!empty) {
        QELLOG_INFO(kRestoreClientId, L"Clientid already present in tb_deviceinfo.so not replacing it");
        return true;
    }
    AddEvent(L"named", stringutils::Format(L"DbModel:Restored ClientId From qel store:%s", MaskedId(clientId).c_str()));
    return core->db->ExecuteBound(
        L"INSERT INTO tb_deviceinfo(deviceid,tempid,ttl,lastEnrollmentTime,enrollstatus) VALUES(?,?,?,?,?)",
        {clientId, L"00000000-0000-0000-0000-000000000000", L"0", L"0", L"enrolled"});
}

bool DbModel::SetProperty(const std::wstring& name, const std::wstring& value) {
    if (m_open.empty() || name.empty()) return false;
    OpenFile* core = Find(kCoreDbName);
    // Properties live in the core file alone; without it there is nowhere to write them.
    if (!core) return false;
    QELLOG_INFO(kSetProperty, L"Writing property %s value %s", name.c_str(), value.c_str());
    return WriteProperty(*core->db, name, value);
}

// Finishes each file on its own: commit, close the connection, then move a built file over the
// real one. A failure makes the result false but does not stop the remaining files, so some may be
// in place when it returns false.
bool DbModel::Close() {
    bool ok = true;
    for (auto& [name, file] : m_open) {
        const bool committed = file.db->CommitTransaction();
        if (!committed)
            QELLOG_ERROR(kClose, L"commit failed for %s: %s", file.path.c_str(), file.db->GetLastErrorText().c_str());
        // Has to come before the move, because Windows does not rename a file that SQLite still
        // holds open.
        file.db->Close();
        // A file opened in place is finished by its commit; there is nothing to move.
        if (file.buildPath.empty()) {
            ok = ok && committed;
            continue;
        }
        // Only the temporary file is deleted, so whatever stands at the real path stays untouched.
        if (!committed || !file.usable) {
            RemoveIfPresent(file.buildPath);
            ok = false;
            continue;
        }
        // A journal left by the file being replaced belongs to its old content.
        RemoveIfPresent(file.path + kJournalSuffix);
        // Replaces the old file by a rename and returns only once the move has reached the disk,
        // so callers such as DBSetup::Restore may delete their sources afterwards.
        if (!MoveFileExW(file.buildPath.c_str(), file.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            QELLOG_ERROR(kClose, L"could not put %s in place, error %u", file.path.c_str(), GetLastError());
            RemoveIfPresent(file.buildPath);
            ok = false;
        }
    }
    // Leaves nothing for the destructor to discard and lets a later Create open files afresh.
    m_open.clear();
    // A maintenance run may have written the device identity (a restored client id, tables copied
    // back): a missing row remembered before it no longer holds.
    CTvDbRowCache::DeviceInfoCache().ForgetAbsence(Constants::TB_DEVICEINFO, kDeviceInfoRowKey);
    return ok;
}

// The counterpart of Close: files opened in place fall back to their last committed state, and
// built ones vanish together with their journals. The real path of a built file is not touched.
void DbModel::Discard() {
    for (auto& [name, file] : m_open) {
        file.db->Close();  // an open transaction is rolled back by the close
        if (!file.buildPath.empty()) {
            RemoveIfPresent(file.buildPath + kJournalSuffix);
            RemoveIfPresent(file.buildPath);
        }
    }
    m_open.clear();
}

}  // namespace TVQEL
}  // namespace Torvan
