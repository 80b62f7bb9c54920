/*
 * Moves the databases out of the way by copy and delete, then rebuilds them through DbModel.
 * Restore picks its sources, lets DbModel create fresh files and copy the rows, applies the
 * fix-ups and finally calls Close. That order matters: the updates need the copied rows, and Close
 * ends the transactions they run in. The names from GetBackupFileName are the only link between
 * the two methods, so both must be given the same folder.
 */
#include "storage/DBSetup.h"

#include "storage/DbModel.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"
#include "base/ITvQELStore.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <ctime>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kBackup = L"Torvan::TVQEL::DBSetup::Backup";
constexpr const wchar_t* kRestore = L"Torvan::TVQEL::DBSetup::Restore";

void AddEvent(Telemetry::SessionWrap* session, const std::wstring& text) {
    if (session) session->AddEvent(L"named", text, {});
}

}  // namespace

bool DBSetup::Backup(const std::wstring& folder) {
    const std::wstring base = stringutils::EnsureTrailingBackslash(folder);
    std::vector<std::wstring> names;
    GetDatabaseFileNames(names);
    names.push_back(kLegacyDbName);
    for (const std::wstring& name : names) {
        std::wstring backupName;
        if (!GetBackupFileName(name, backupName)) continue;
        if (!FileSystem::FileExists(base + name)) {
            QELLOG_INFO(kBackup, L"File does not exist: %s", name.c_str());
            continue;
        }
        if (!FileSystem::Copy(base + name, base + backupName)) {
            QELLOG_ERROR(kBackup, L"could not copy File %s to %s; keeping it", name.c_str(), backupName.c_str());
            continue;
        }
        QELLOG_INFO(kBackup, L"copied File %s to %s", name.c_str(), backupName.c_str());
        FileSystem::Remove(base + name);
        QELLOG_INFO(kBackup, L"removed File %s ", name.c_str());
    }
    // A missing file or a failed copy does not change the result; only the log shows it.
    return true;
}

bool DBSetup::Restore(Telemetry::SessionWrap* session, const std::wstring& folder) {
    const std::wstring base = stringutils::EnsureTrailingBackslash(folder);
    std::vector<std::wstring> names;
    GetDatabaseFileNames(names);

    std::vector<std::wstring> sources;
    std::wstring legacyBackup;
    GetBackupFileName(kLegacyDbName, legacyBackup);
    // A legacy backup wins outright: the per-file backups are then not looked at.
    if (FileSystem::FileExists(base + legacyBackup)) {
        AddEvent(session, stringutils::Format(L"DBSetup:Restore:major upgrade from  %s ", legacyBackup.c_str()));
        sources.push_back(legacyBackup);
    } else {
        for (const std::wstring& name : names) {
            std::wstring backupName;
            GetBackupFileName(name, backupName);
            if (FileSystem::FileExists(base + backupName)) {
                AddEvent(session, stringutils::Format(L"DBSetup:Restore:minor upgrade from  %s ", backupName.c_str()));
                sources.push_back(backupName);
            } else {
                QELLOG_INFO(kRestore, L"File does not exist: %s", backupName.c_str());
            }
        }
    }
    // No backup at all means a first set-up: Copy then only creates the files and still succeeds.
    const bool upgraded = !sources.empty();

    DbModel model(session);
    model.Init(base, names);
    // Must be set before Copy, which checks each source table against this list and leaves the
    // rows of a listed one behind.
    model.SetExceptionTables({Constants::TB_KEYSTORE, Constants::TB_CDCNETWORKMAP, Constants::TB_CDCDISCOVERYCACHE,
                              Constants::TB_CDCDEVICES, Constants::TB_MESSAGES});
    const bool result = model.Copy(sources, true);

    const std::wstring version = kQelVersionText;
    model.SetProperty(L"qel_version", version);
    // An upgrade at second 1700000000 stores the version text, a bar and 1700000000 under
    // dbupgrade_time.
    model.SetProperty(upgraded ? L"dbupgrade_time" : L"dbsetup_time",
                      version + L"|" + std::to_wstring(static_cast<long long>(std::time(nullptr))));

    QELLOG_INFO(kRestore, L"updating policy,sd ttl to zero");
    model.ExecuteQuery(Constants::TB_POLICY, L"UPDATE tb_policy SET LastRetrievalTime=0");
    model.ExecuteQuery(Constants::TB_SERVICEDISCOVERY, L"UPDATE tb_servicediscovery SET ttl=0");
    model.ExecuteQuery(Constants::TB_EVENTS, L"UPDATE tb_events SET eventformat=0 where eventformat is NULL");
    model.ExecuteQuery(Constants::TB_EVENTS, L"UPDATE tb_events SET eventstatus=0 ");
    // The first argument only selects the files, so this delete runs in those that hold TB_EVENTS.
    model.ExecuteQuery(Constants::TB_EVENTS, L"DELETE from tb_iosasync");
    model.ExecuteQuery(Constants::TB_EVENTUPLOAD,
                       L"UPDATE tb_eventupload SET appid=LOWER(appid) , eventType=LOWER(eventType)");

    QELLOG_INFO(kRestore, L"restoring clientid from qel store passed by daemon");
    if (ITvQELStore* store = ModuleConfigHolder::Instance().Get().m_pStore) {
        std::wstring clientId;
        store->Get(L"clid", clientId);
        // Comes after Copy because it writes only when no device row was carried over.
        model.RestoreClientId(clientId);
    }
    const bool closed = model.Close();

    // The backups go only once the new files are complete and in place.
    if (result && closed) {
        for (const std::wstring& source : sources) FileSystem::Remove(base + source);
    }
    // On false the backups are still there for another Restore, which builds the files from their
    // scripts again.
    return result && closed;
}

}  // namespace TVQEL
}  // namespace Torvan
