// What this process knows of each database file's soundness: the file as it stood after its last
// successful full integrity check, or after this process's own commits since. An open that asks
// for the check may skip it while the file still matches; anything else that changed the file
// (another process, a restore, a copy over it) shows in the stamp and brings the full check back.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace Torvan {
namespace TVQEL {

// What shows that a file has not changed behind the process's back (its volume is named by the
// path the stamp is kept under).
struct DbFileStamp {
    std::uint64_t fileIndex = 0;
    std::uint64_t size = 0;
    std::uint64_t lastWriteTime = 0;
    std::uint32_t changeCounter = 0;  // SQLite's file change counter, header bytes 24-27

    bool operator==(const DbFileStamp&) const = default;
};

namespace DbIntegrityVerdict {

// The stamp of the connection's main file. The caller holds a read transaction on the connection,
// so the header and the file's times are read under the file's lock, where no writer can commit.
bool ReadStamp(sqlite3* db, DbFileStamp& stamp);

// A sound verdict for the connection's main file in this state.
void Remember(sqlite3* db, const DbFileStamp& stamp);
// Whether a sound verdict is held for the file exactly in this state.
bool Holds(sqlite3* db, const DbFileStamp& stamp);
// The next open of the file runs the full check.
void Forget(sqlite3* db);
void ForgetPath(const std::wstring& path);

// Whether an SQLite result (primary or extended) says the file is damaged or no database.
bool IsDamageCode(int resultCode);

}  // namespace DbIntegrityVerdict

}  // namespace TVQEL
}  // namespace Torvan
