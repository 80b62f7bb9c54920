// The database handle every store opens: it resolves the data folder, holds its file's
// process-wide lock for its whole life, creates a missing file from its script and re-creates a
// damaged one, keeping what can still be read from it.
#pragma once

#include "storage/TvDatabase.h"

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

private:
    std::unique_ptr<DbFileLock> m_lock;
};

}  // namespace TVQEL
}  // namespace Torvan
