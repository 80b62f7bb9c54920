/*
 * Checks the database files against their creation scripts and rebuilds those found damaged or
 * missing. Validate walks the known file names, asks Inspect for a verdict on each and passes only
 * Damaged ones to FixDB; a Locked file goes through untouched. Inspect tests in turn that the file
 * exists, opens, passes the integrity check and has the tables the schema catalogue expects. FixDB
 * sets the old file aside, then drives one DbModel through Init, Copy and Close in that order,
 * since a rebuilt file is put in place only by Close.
 */
#include "storage/DbRepair.h"

#include "storage/DbIntegrityVerdict.h"
#include "storage/DbModel.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"
#include "base/ITvQELStore.h"
#include "base/JsonUtils.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "storage/TvDatabase.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kFixDB = L"Torvan::TVQEL::DbRepair::FixDB";
constexpr const wchar_t* kIsDBOk = L"Torvan::TVQEL::DbRepair::IsDBOk";
constexpr const wchar_t* kValidate = L"Torvan::TVQEL::DbRepair::Validate";

void AddEvent(Telemetry::SessionWrap* session, const std::wstring& text) {
    if (session) session->AddEvent(L"error", text, {});
}

// Tables whose rows repair never carries over from a damaged file.
const std::vector<std::wstring>& RepairExceptions() {
    // The key store is listed because the core script already inserts its rows and app_id is
    // UNIQUE there, so rows carried over could clash with the fresh ones.
    static const std::vector<std::wstring> tables = {Constants::TB_KEYSTORE, Constants::TB_CDCNETWORKMAP,
                                                     Constants::TB_CDCDISCOVERYCACHE, Constants::TB_CDCDEVICES,
                                                     Constants::TB_MESSAGES};
    return tables;
}

// Gives a lock and any other failure to read the same verdict, Locked, so that Validate does not
// rebuild a file it could not judge. The texts come from the last error held by db, so call this
// right after the failing call, before db is used again.
DbIntegrity LockedFile(Telemetry::SessionWrap* session, const std::wstring& name, const CTvDatabase& db) {
    QELLOG_ERROR(kIsDBOk, L"DbRepair:IsDBOk:%s %s, left as it is: %s", name.c_str(),
                 IsLockResult(db.GetLastResult()) ? L"is locked by another connection" : L"could not be read",
                 db.GetLastErrorText().c_str());
    AddEvent(session, stringutils::Format(L"DbRepair:IsDBOk:Locked file left as it is for %s Error:%d errorMsg:%s",
                                          name.c_str(), db.GetLastResult(), db.GetLastErrorMessage().c_str()));
    return DbIntegrity::Locked;
}

}  // namespace

bool DbRepair::FixDB(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || name.empty()) return false;
    const std::wstring base = stringutils::EnsureTrailingBackslash(folder);
    std::wstring corruptName;
    // The extension is replaced, so core.db gives corecorrupt.db. A name without a dot fails here,
    // before anything on disk is touched.
    if (!GetCorruptFileName(name, corruptName)) return false;

    // Whatever was known of the file no longer holds once it is rebuilt.
    DbIntegrityVerdict::ForgetPath(base + name);
    // Holds bare file names, since the model gets the folder through Init. It stays empty when the
    // file is missing, which leaves the model only the script to build from.
    std::vector<std::wstring> sources;
    if (FileSystem::FileExists(base + name)) {
        if (FileSystem::Copy(base + name, base + corruptName)) {
            sources.push_back(corruptName);
            AddEvent(session, stringutils::Format(L"DbRepair:FixDB:Corruption file creation successfull for %s",
                                                  corruptName.c_str()));
        } else {
            AddEvent(session, stringutils::Format(L"DbRepair:FixDB:Corruption file creation failed for %s",
                                                  corruptName.c_str()));
        }
    } else {
        AddEvent(session, stringutils::Format(L"DbRepair:FixDB:Corruption file does not exist.so recreation for %s",
                                              name.c_str()));
    }

    DbModel model(session);
    model.Init(base, {name});
    model.SetExceptionTables(RepairExceptions());
    // Reads from the copy under the corrupt name, so the original can be replaced. The exception
    // list has to be set before this call to have any effect on it.
    bool result = model.Copy(sources, true);
    // A file the model could not even open has not been re-created, whatever Copy counted.
    result = result && model.IsOpen(name);

    // Comes after Copy, so that rows recovered from the damaged file take precedence and pp.db
    // serves only tables that are still empty. The results of these extra steps do not count
    // towards the return value.
    if (stringutils::EqualsNoCase(name, kCoreDbName)) {
        QELLOG_INFO(kFixDB, L"restoring policy,service discovery passed by daemon");
        model.CopyTables({Constants::TB_POLICY, Constants::TB_SERVICEDISCOVERY, Constants::TB_CUSTOMPOLICY}, kPpDbName,
                         kCoreDbName, true);
        model.SetProperty(L"qel_version", kQelVersionText);
        QELLOG_INFO(kFixDB, L"restoring clientid from qel store passed by daemon");
        if (ITvQELStore* store = ModuleConfigHolder::Instance().Get().m_pStore) {
            std::wstring clientId;
            store->Get(L"clid", clientId);
            model.RestoreClientId(clientId);
        }
    }
    // Called whatever result says: written as result && model.Close(), a failed Copy would skip
    // the commit, and the model's destructor would discard the file being built.
    const bool closed = model.Close();
    return result && closed;
}

DbIntegrity DbRepair::Inspect(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || name.empty()) return DbIntegrity::Damaged;
    const std::wstring path = stringutils::EnsureTrailingBackslash(folder) + name;
    if (!FileSystem::FileExists(path)) {
        AddEvent(session, stringutils::Format(L"DbRepair:IsDBOk:File does not exist :%s", name.c_str()));
        return DbIntegrity::Damaged;
    }
    FileSystem::MakeFileWritable(path);
    CTvDatabase db;
    // Read-write, because a process killed in a write leaves a hot journal that only a writable
    // connection may roll back; read-only, SQLite refuses the file and the check would call it
    // damaged and have it rebuilt from its half-written pages.
    if (!db.Open(path, false, false)) {
        AddEvent(session, stringutils::Format(L"DbRepair:IsDBOk:Unable to open file:%s error:%d errorMsg:%s ",
                                              name.c_str(), db.GetLastResult(), db.GetLastErrorMessage().c_str()));
        return DbIntegrity::Damaged;
    }
    const DbIntegrity integrity = db.CheckIntegrity(false);
    if (integrity == DbIntegrity::Locked) return LockedFile(session, name, db);
    if (integrity == DbIntegrity::Damaged) {
        AddEvent(session, stringutils::Format(L"DbRepair:IsDBOk:Corruption Detected for %s Error:%d errorMsg:%s",
                                              name.c_str(), db.GetLastResult(), db.GetLastErrorMessage().c_str()));
        return DbIntegrity::Damaged;
    }
    std::vector<std::wstring> actual, expected;
    // A lock taken between the check and the listing cuts the list short; that is no missing table.
    if (!db.ListTables(actual) && !IsDamageResult(db.GetLastResult())) return LockedFile(session, name, db);
    GetTablesForDatabase(name, expected);
    // Each table of the script has to be present, while further tables in the file are ignored.
    // The comparison disregards case because the catalogue holds lower-case names: tb_appData in
    // the pp.db script is expected as tb_appdata.
    const bool ok = std::all_of(expected.begin(), expected.end(), [&](const std::wstring& table) {
        return std::any_of(actual.begin(), actual.end(),
                           [&](const std::wstring& present) { return stringutils::EqualsNoCase(present, table); });
    });
    QELLOG_INFO(kIsDBOk, L"comparison of config tables vs actual tables is %d for %s", ok ? 1 : 0, name.c_str());
    if (!ok) {
        std::wstring actualJson, expectedJson;
        jsonutils::StringsToJsonArray(actual, actualJson);
        jsonutils::StringsToJsonArray(expected, expectedJson);
        QELLOG_INFO(kIsDBOk, L"actualtables:%s", actualJson.c_str());
        QELLOG_INFO(kIsDBOk, L"expectedTables:%s", expectedJson.c_str());
        AddEvent(session, stringutils::Format(
                              L"DbRepair:IsDBOk:config table list vs actual table list are different for %s",
                              name.c_str()));
    }
    db.Close();
    return ok ? DbIntegrity::Sound : DbIntegrity::Damaged;
}

// Locked gives false here just as Damaged does, so false alone is no reason to rebuild the file;
// Inspect tells the two apart.
bool DbRepair::IsDBOk(Telemetry::SessionWrap* session, const std::wstring& folder, const std::wstring& name) {
    return Inspect(session, folder, name) == DbIntegrity::Sound;
}

bool DbRepair::Validate(Telemetry::SessionWrap* session, const std::wstring& folder) {
    std::vector<std::wstring> names;
    GetDatabaseFileNames(names);
    // Once false it stays false, so a core.db that cannot be healed decides the result even if
    // pp.db is sound. The loop still goes on, so that the later files are checked and healed too.
    bool required = true;
    for (const std::wstring& name : names) {
        const DbIntegrity integrity = Inspect(session, folder, name);
        // A file another connection holds locked is left alone for this start: its stores fail
        // with a clear error until the lock goes, and their next checked open checks it.
        bool sound = integrity != DbIntegrity::Damaged;
        if (!sound) {
            QELLOG_ERROR(kValidate, L"DbRepair:Validate:DB Not Ok for %s", name.c_str());
            sound = FixDB(session, folder, name);
            AddEvent(session, stringutils::Format(sound ? L"DbRepair:Validate:DB Heal Success for %s"
                                                        : L"DbRepair:Validate:DB Heal Failure for %s",
                                                  name.c_str()));
        }
        // The service can run without its report file, not without the other two.
        if (!sound && !stringutils::EqualsNoCase(name, kReportDbName)) required = false;
    }
    return required;
}

}  // namespace TVQEL
}  // namespace Torvan
