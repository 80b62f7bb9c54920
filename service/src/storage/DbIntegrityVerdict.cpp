#include "storage/DbIntegrityVerdict.h"

#include "base/StringUtils.h"

#include <sqlite3.h>

#include <windows.h>
#include <winternl.h>

#include <cwctype>
#include <map>
#include <mutex>

namespace Torvan {
namespace TVQEL {

namespace {

constexpr sqlite3_int64 kChangeCounterOffset = 24;

struct Verdicts {
    std::mutex mutex;
    std::map<std::wstring, DbFileStamp> sound;
};

Verdicts& Table() {
    static Verdicts verdicts;
    return verdicts;
}

// File names on Windows compare without case; the key is the full path SQLite opened.
std::wstring KeyOfPath(std::wstring path) {
    for (wchar_t& c : path) c = static_cast<wchar_t>(std::towlower(c));
    return path;
}

std::wstring KeyOf(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    if (!name || !*name) return {};
    return KeyOfPath(stringutils::FromUtf8(name));
}

}  // namespace

namespace DbIntegrityVerdict {

bool ReadStamp(sqlite3* db, DbFileStamp& stamp) {
    if (!db) return false;
    HANDLE file = nullptr;
    sqlite3_file* sqliteFile = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_WIN32_GET_HANDLE, &file) != SQLITE_OK || !file ||
        file == INVALID_HANDLE_VALUE)
        return false;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &sqliteFile) != SQLITE_OK || !sqliteFile ||
        !sqliteFile->pMethods)
        return false;
    // Three queries that each cost one look at the open file. The volume is left out on purpose:
    // the path the verdict is kept under already names it, and asking for its serial number costs
    // more than the rest of an open (Wine reads it from the disk every time).
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK status{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        !NT_SUCCESS(NtQueryInformationFile(file, &status, &internal, sizeof internal, FileInternalInformation)))
        return false;
    unsigned char counter[4] = {};
    // A file shorter than its header (a new, empty file) reads as zeros, which is what SQLite sees.
    const int rc = sqliteFile->pMethods->xRead(sqliteFile, counter, sizeof(counter), kChangeCounterOffset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
    stamp.fileIndex = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    stamp.lastWriteTime = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
    stamp.changeCounter = (static_cast<std::uint32_t>(counter[0]) << 24) | (static_cast<std::uint32_t>(counter[1]) << 16) |
                          (static_cast<std::uint32_t>(counter[2]) << 8) | counter[3];
    return true;
}

void Remember(sqlite3* db, const DbFileStamp& stamp) {
    const std::wstring key = KeyOf(db);
    if (key.empty()) return;
    Verdicts& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.sound[key] = stamp;
}

bool Holds(sqlite3* db, const DbFileStamp& stamp) {
    const std::wstring key = KeyOf(db);
    if (key.empty()) return false;
    Verdicts& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.sound.find(key);
    return it != table.sound.end() && it->second == stamp;
}

void Forget(sqlite3* db) {
    const std::wstring key = KeyOf(db);
    if (key.empty()) return;
    Verdicts& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.sound.erase(key);
}

void ForgetPath(const std::wstring& path) {
    wchar_t full[MAX_PATH * 2] = {};
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    const std::wstring key = KeyOfPath(n > 0 && n < std::size(full) ? std::wstring(full, n) : path);
    Verdicts& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.sound.erase(key);
}

bool IsDamageCode(int resultCode) {
    const int primary = resultCode & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace DbIntegrityVerdict

}  // namespace TVQEL
}  // namespace Torvan
