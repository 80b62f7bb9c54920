#include "storage/TvKeptDatabase.h"

#include "base/StringUtils.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Torvan {
namespace TVQEL {

namespace {

std::mutex g_keptMutex;
std::vector<CTvKeptDatabase*>& Kept() {
    static std::vector<CTvKeptDatabase*> kept;
    return kept;
}

}  // namespace

CTvKeptDatabase::CTvKeptDatabase(std::wstring name) : m_name(std::move(name)) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    Kept().push_back(this);
}

CTvKeptDatabase::~CTvKeptDatabase() {
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        Kept().erase(std::remove(Kept().begin(), Kept().end(), this), Kept().end());
    }
    // A close of its own, under the lock as every close of the file is.
    DbFileLock lock(GetDbFileMutex(m_name));
    m_db.Close();
}

void CTvKeptDatabase::CloseAll(const std::wstring& name) {
    DbFileLock fileLock(GetDbFileMutex(name));
    std::lock_guard<std::mutex> lock(g_keptMutex);
    for (CTvKeptDatabase* kept : Kept())
        if (kept->m_name == name) kept->m_db.Close();
}

bool CTvKeptDatabase::Ready() {
    if (m_db.IsOpen()) {
        bool locked = false;
        if (m_db.ResumeVerdict(locked)) return true;
        m_db.Close();
        // A locked file fails this use; any other file is opened afresh, which checks it in full
        // and repairs it when it is damaged.
        if (locked) return false;
    }
    if (m_db.OpenV2(m_name, false, true, L"", false, true)) return true;
    m_db.Close();
    return false;
}

CTvKeptDatabase::Use::Use(CTvKeptDatabase& kept) : m_kept(kept) {
    m_lock = std::make_unique<DbFileLock>(GetDbFileMutex(kept.m_name));
    m_ready = kept.Ready();
}

CTvKeptDatabase::Use::~Use() {
    // The connection goes before the lock, as a store handle closes before it lets the lock go.
    if (m_failed || !m_ready) m_kept.m_db.Close();
    m_kept.m_db.ReleaseFileLock();
    m_lock.reset();
}

}  // namespace TVQEL
}  // namespace Torvan
