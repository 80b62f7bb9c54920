// The database handle every store opens: it resolves the data folder, holds its file's
// process-wide lock for its whole life, creates a missing file from its script and re-creates a
// damaged one, keeping what can still be read from it.
#pragma once

#include "storage/TvDatabase.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Torvan {
namespace TVQEL {

// The recursive mutex of one database file name, created on first use and kept for the process.
std::shared_ptr<std::recursive_mutex> GetDbFileMutex(const std::wstring& name);

// Holds a file's mutex from construction (waiting while another thread holds it) to destruction.
class DbFileLock {
public:
    explicit DbFileLock(std::shared_ptr<std::recursive_mutex> mutex);
    ~DbFileLock();
    DbFileLock(const DbFileLock&) = delete;
    DbFileLock& operator=(const DbFileLock&) = delete;

    // Releases the mutex when held and frees the holder.
    static void Delete(DbFileLock* lock);

private:
    std::shared_ptr<std::recursive_mutex> m_mutex;
    bool m_ownsLock = false;
};

class CTvQELDatabase : public CTvDatabase {
public:
    CTvQELDatabase();
    ~CTvQELDatabase();

    // Stores call OpenV2(GetDatabaseForTable(table), false, true, L"", false, true). An empty
    // folder means the data folder of the active module configuration.
    bool OpenV2(const std::wstring& name, bool readOnly, bool repairOnCorruption, const std::wstring& folder,
                bool legacyFlag, bool checkIntegrity);
    // Lets the file's lock go while the connection stays open, for a connection kept between
    // uses (CTvKeptDatabase) whose owner holds the lock itself through each use; the next OpenV2
    // takes it again.
    void ReleaseFileLock() { m_lock.reset(); }

private:
    std::unique_ptr<DbFileLock> m_lock;
};

// A write of a table kept in more than one file (a copy beside the file it is read from): each copy
// first and the file read from last, stopping at the first file that cannot be opened or refuses
// the write. True only when every file took it, so the file read from never holds what a copy
// lacks, and a refused write is retried whole by the next run.
bool WriteEveryCopy(const std::wstring& table, const std::function<bool(CTvQELDatabase& db)>& write);

}  // namespace TVQEL
}  // namespace Torvan
