#include "storage/TvQELDatabase.h"

#include "storage/DbRepair.h"
#include "storage/DbSchema.h"
#include "storage/FileSystem.h"
#include "base/ModuleConfig.h"
#include "base/QELConstants.h"
#include "telemetrysession/SessionWrap.h"
#include "base/StringUtils.h"
#include "etwlogging/TvQELLogger.h"

#include <algorithm>
#include <map>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr const wchar_t* kOpenV2 = L"Torvan::TVQEL::CTvQELDatabase::OpenV2";

std::mutex g_registryMutex;
std::map<std::wstring, std::shared_ptr<std::recursive_mutex>>& FileMutexes() {
    static std::map<std::wstring, std::shared_ptr<std::recursive_mutex>> mutexes;
    return mutexes;
}

}  // namespace

std::shared_ptr<std::recursive_mutex> GetDbFileMutex(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto& slot = FileMutexes()[name];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    return slot;
}

DbFileLock::DbFileLock(std::shared_ptr<std::recursive_mutex> mutex) : m_mutex(std::move(mutex)) {
    if (m_mutex) {
        m_mutex->lock();
        m_ownsLock = true;
    }
}

DbFileLock::~DbFileLock() {
    if (m_ownsLock) m_mutex->unlock();
}

void DbFileLock::Delete(DbFileLock* lock) { delete lock; }

CTvQELDatabase::CTvQELDatabase() = default;

CTvQELDatabase::~CTvQELDatabase() {
    // The connection goes before the lock, so the next holder finds the file closed.
    Close();
    m_lock.reset();
}

bool CTvQELDatabase::OpenV2(const std::wstring& name, bool readOnly, bool repairOnCorruption,
                            const std::wstring& folder, bool legacyFlag, bool checkIntegrity) {
    if (name.empty()) {
        QELLOG_ERROR(kOpenV2, L"dbname cannot be empty");
        return false;
    }
    if (!m_lock) m_lock = std::make_unique<DbFileLock>(GetDbFileMutex(name));

    // The data folder is set once when the configuration is built, before any store runs.
    const std::wstring dataFolder = folder.empty() ? ModuleConfigHolder::Instance().Get().m_dataFolder : folder;
    if (dataFolder.empty()) {
        // Without a configured folder the name alone would resolve against whatever the current
        // folder happens to be.
        QELLOG_ERROR(kOpenV2, L"no data folder configured for %s", name.c_str());
        return false;
    }
    const std::wstring path = stringutils::EnsureTrailingBackslash(dataFolder) + name;

    // Only a missing file is created here: one whose read-only mark could not be cleared stays as
    // it is, and its open or its first write reports the refusal.
    if (!FileSystem::FileExists(path)) {
        QELLOG_ERROR(kOpenV2, L"Creating the file as it does not exist %s", path.c_str());
        DbRepair::FixDB(nullptr, dataFolder, name);
    } else if (!readOnly) {
        FileSystem::MakeFileWritable(path);
    }

    if (!Open(path, legacyFlag, readOnly)) {
        const bool forward = !stringutils::EqualsNoCase(name, kReportDbName);
        CTvQELLogger::Instance().Log(true, forward, kLogError, kOpenV2, QEL_WFILE, __LINE__, L"", L"", L"", L"", L"",
                                     L"Error opening database : %s, Error: %d message:%s", name.c_str(),
                                     GetLastResult(), GetLastErrorMessage().c_str());
        Close();
        return false;
    }

    // The full check runs the first time this process opens the file; after that only when the file
    // changed other than through this process's own commits, or a statement found it damaged.
    const DbIntegrity integrity =
        checkIntegrity && repairOnCorruption ? CheckIntegrity(true) : DbIntegrity::Sound;
    if (integrity == DbIntegrity::Locked) {
        // A lock says nothing of the file's soundness: it is left as it is, and the operation
        // fails now and finds it checked when it is tried again.
        QELLOG_ERROR(kOpenV2, L"Integrity check of %s could not run, the file is locked by another connection: %s",
                     name.c_str(), GetLastErrorText().c_str());
        Close();
        return false;
    }
    if (integrity == DbIntegrity::Damaged) {
        QELLOG_ERROR(kOpenV2, L"DB Corruption...attempting to re-create.");
        Close();
        bool repaired = false;
        {
            Telemetry::SessionWrap session;
            session.SetOrigin(Constants::CoreAppId, L"core", L"qeldb", kOpenV2);
            session.AddEvent(L"error",
                             stringutils::Format(L"CTvQELDatabase:Corruption Detected for %s Error:%d errorMsg:%s",
                                                 name.c_str(), GetLastResult(), GetLastErrorMessage().c_str()),
                             {});
            repaired = DbRepair::FixDB(&session, dataFolder, name);
        }
        if (!repaired || !Open(path, legacyFlag, readOnly)) return false;
    }
    CarryVerdictThroughWrites();
    return true;
}

bool WriteEveryCopy(const std::wstring& table, const std::function<bool(CTvQELDatabase& db)>& write) {
    std::vector<std::wstring> files;
    if (!GetDatabasesForTable(table, files)) return false;
    const std::wstring readFrom = GetDatabaseForTable(table);
    std::stable_partition(files.begin(), files.end(),
                          [&](const std::wstring& file) { return !stringutils::EqualsNoCase(file, readFrom); });
    for (const std::wstring& file : files) {
        // The open and the write log their own refusals.
        CTvQELDatabase db;
        if (!db.OpenV2(file, false, true, L"", false, true) || !write(db)) return false;
    }
    return true;
}

}  // namespace TVQEL
}  // namespace Torvan
