// Benchmark (not a test): one store write and one store read through the handle with the integrity
// check requested, as every store makes them, on core.db files of 100, 10,000 and 100,000 rows,
// each beside its bare baseline in the same run: open + the same UPDATE (INSERT when no row
// changed) + close with plain SQLite on the same file, and the same SELECT on a connection kept open (and, to show what the open itself costs,
// plain open + SELECT + close); and the checked open that follows a write through a handle opened
// without the check, beside a checked open whose verdict holds. Prints medians.
#include "storage/DbModel.h"
#include "storage/DbSchema.h"
#include "base/ModuleConfig.h"
#include "storage/TvQELDatabase.h"

#include <sqlite3.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace Torvan::TVQEL;

namespace {

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

template <class F>
double MedianMs(int count, F call) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const double start = NowMs();
        call(i);
        samples.push_back(NowMs() - start);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void Fill(const std::wstring& folder, int rows) {
    DbModel model;
    model.Init(folder, {kCoreDbName});
    model.Copy({}, true);
    model.Close();
    CTvDatabase db;
    db.Open(folder + L"\\core.db", false, false);
    db.BeginTransaction();
    for (int i = 0; i < rows; ++i)
        db.ExecuteBound(L"INSERT INTO tb_cdcproperties(name,value,lastupdated) VALUES(?,?,?)",
                        {L"name" + std::to_wstring(i), std::wstring(80, L'v'), L"1700000000"});
    db.CommitTransaction();
}

// The store pattern: open by table, update, insert when no row changed, close.
bool StoreWrite(int i) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, true)) return false;
    int changes = 0;
    const std::wstring name = L"bench" + std::to_wstring(i % 10);
    db.ExecuteBound(L"UPDATE tb_cdcproperties SET value=?, lastupdated=? WHERE name=?", {L"x", L"1", name}, &changes);
    return changes > 0 ||
           db.ExecuteBound(L"INSERT INTO tb_cdcproperties(value,lastupdated,name) VALUES(?,?,?)", {L"x", L"1", name});
}

bool OpenChecked() {
    CTvQELDatabase db;
    return db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, true);
}

// Times only the checked open (and its close); `before` runs first, untimed, each round.
template <class F>
double MedianCheckedOpenMs(int count, F before) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        before(i);
        const double start = NowMs();
        OpenChecked();
        samples.push_back(NowMs() - start);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void UncheckedWrite(int i) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, false)) return;
    db.ExecuteBound(L"UPDATE tb_cdcproperties SET value=?, lastupdated=? WHERE name=?",
                    {std::to_wstring(i), L"1", L"name0"});
}

bool StoreRead(int i, int rows) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, true)) return false;
    std::vector<std::wstring> row;
    return db.QueryRow(L"SELECT value FROM tb_cdcproperties WHERE name=?", {L"name" + std::to_wstring((i * 37) % rows)},
                       row);
}

// The same statements as the store write, with plain SQLite: open, update, insert when no row changed, close.
void BareWrite(const std::string& path, int i) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    const std::string name = "bare" + std::to_string(i % 10);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "UPDATE tb_cdcproperties SET value='x', lastupdated='1' WHERE name=?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (sqlite3_changes(db) == 0) {
        sqlite3_prepare_v2(db, "INSERT INTO tb_cdcproperties(value,lastupdated,name) VALUES('x','1',?)", -1, &stmt,
                           nullptr);
        sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

void BareRead(sqlite3* db, int i, int rows) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM tb_cdcproperties WHERE name=?", -1, &stmt, nullptr);
    const std::string name = "name" + std::to_string((i * 37) % rows);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

void BareOpenRead(const std::string& path, int i, int rows) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    BareRead(db, i, rows);
    sqlite3_close(db);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int count = argc > 1 ? _wtoi(argv[1]) : 100;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    static ModuleConfig config;
    ModuleConfigHolder::Instance().Set(&config, true);
    std::printf("%7s %10s | %9s %9s %6s | %9s %9s %6s | %15s | %17s %12s %6s\n", "rows", "file", "write", "bare",
                "ratio", "read", "bare", "ratio", "open+read+close", "open after unchk", "verdict held", "ratio");
    for (int rows : {100, 10000, 100000}) {
        const std::wstring folder = std::wstring(temp) + L"qel-bench-" + std::to_wstring(rows);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Fill(folder, rows);
        config.m_dataFolder = folder;
        const std::string path = std::filesystem::path(folder + L"\\core.db").string();
        const auto size = std::filesystem::file_size(folder + L"\\core.db");
        StoreRead(0, rows);  // the process's first open of the file checks it in full

        const double write = MedianMs(count, [](int i) { StoreWrite(i); });
        const double bareWrite = MedianMs(count, [&](int i) { BareWrite(path, i); });
        const double read = MedianMs(count, [rows](int i) { StoreRead(i, rows); });
        sqlite3* kept = nullptr;
        sqlite3_open_v2(path.c_str(), &kept, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        BareRead(kept, 0, rows);
        const double bareRead = MedianMs(count, [&](int i) { BareRead(kept, i, rows); });
        sqlite3_close(kept);
        const double bareOpenRead = MedianMs(count, [&](int i) { BareOpenRead(path, i, rows); });
        const double afterUnchecked = MedianCheckedOpenMs(count, [](int i) { UncheckedWrite(i); });
        const double verdictHeld = MedianCheckedOpenMs(count, [](int) {});
        std::printf("%7d %10llu | %7.2fms %7.2fms %6.2f | %7.2fms %7.2fms %6.2f | %13.2fms | %15.3fms %10.3fms %6.2f\n",
                    rows, static_cast<unsigned long long>(size), write, bareWrite, write / bareWrite, read, bareRead,
                    read / bareRead, bareOpenRead, afterUnchecked, verdictHeld, afterUnchecked / verdictHeld);
        std::filesystem::remove_all(folder);
    }
    return 0;
}
