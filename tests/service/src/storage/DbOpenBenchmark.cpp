// Benchmark (not a test): one store write and one store read through the handle, with the
// integrity check on and off, on core.db files of 100 and 100,000 rows.
#include "storage/DbModel.h"
#include "storage/DbSchema.h"
#include "base/ModuleConfig.h"
#include "storage/TvQELDatabase.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace Torvan::TVQEL;

namespace {

double NowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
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

bool Write(bool check, int i) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, check)) return false;
    int changes = 0;
    const std::wstring name = L"bench" + std::to_wstring(i % 10);
    db.ExecuteBound(L"UPDATE tb_cdcproperties SET value=?, lastupdated=? WHERE name=?", {L"x", L"1", name}, &changes);
    return changes > 0 ||
           db.ExecuteBound(L"INSERT INTO tb_cdcproperties(value,lastupdated,name) VALUES(?,?,?)", {L"x", L"1", name});
}

bool Read(bool check, int i) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, check)) return false;
    std::vector<std::wstring> row;
    return db.QueryRow(L"SELECT value FROM tb_cdcproperties WHERE name=?", {L"name" + std::to_wstring(i * 37)}, row);
}

}  // namespace

int wmain() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    static ModuleConfig config;
    ModuleConfigHolder::Instance().Set(&config, true);
    for (int rows : {100, 100000}) {
        const std::wstring folder = std::wstring(temp) + L"qel-bench-" + std::to_wstring(rows);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Fill(folder, rows);
        config.m_dataFolder = folder;
        const auto size = std::filesystem::file_size(folder + L"\\core.db");
        for (bool check : {true, false}) {
            const int n = rows > 1000 ? 20 : 200;
            double t0 = NowMs();
            for (int i = 0; i < n; ++i) Write(check, i);
            const double write = (NowMs() - t0) / n;
            t0 = NowMs();
            for (int i = 0; i < n; ++i) Read(check, i);
            const double read = (NowMs() - t0) / n;
            std::printf("rows %6d  file %8llu bytes  integrity check %-3s  write %8.2f ms  read %8.2f ms\n", rows,
                        static_cast<unsigned long long>(size), check ? "on" : "off", write, read);
        }
        std::filesystem::remove_all(folder);
    }
    return 0;
}
