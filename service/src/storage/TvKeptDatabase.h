// A store connection that one thread keeps open between its uses of a file, for a writer that
// would otherwise open the file for every small transaction. Each use holds the file's
// process-wide lock as a store handle does for its life; between uses the connection holds no
// lock of any kind, so every other store goes on as before. A rebuild of the file closes the
// connections kept to it (a connection left open would keep the old file in place), and after a
// failed use the owner closes it: either way the next use opens the file again, with its checks.
#pragma once

#include "storage/TvQELDatabase.h"

#include <memory>
#include <string>

namespace Torvan {
namespace TVQEL {

class CTvKeptDatabase {
public:
    // `name` is the file's name in the data folder, as OpenV2 takes it.
    explicit CTvKeptDatabase(std::wstring name);
    ~CTvKeptDatabase();
    CTvKeptDatabase(const CTvKeptDatabase&) = delete;
    CTvKeptDatabase& operator=(const CTvKeptDatabase&) = delete;

    // One use on the owner's thread, from construction to destruction: the file's lock is taken
    // (waiting while another thread holds it), the file opened when no connection is kept, and
    // the kept one checked as a checked open checks it (cheap while the file is as this process
    // left it). Failed() ends the connection with the use.
    class Use {
    public:
        explicit Use(CTvKeptDatabase& kept);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // False when the file could not be opened or checked; nothing is open then.
        explicit operator bool() const { return m_ready; }
        CTvDatabase& Db() { return m_kept.m_db; }
        void Failed() { m_failed = true; }

    private:
        CTvKeptDatabase& m_kept;
        std::unique_ptr<DbFileLock> m_lock;
        bool m_ready = false;
        bool m_failed = false;
    };

    // Closes every connection kept to a file of this name; the next use of each opens it again.
    // Taken under the file's lock, so no use is running.
    static void CloseAll(const std::wstring& name);

private:
    bool Ready();

    const std::wstring m_name;
    CTvQELDatabase m_db;
};

}  // namespace TVQEL
}  // namespace Torvan
