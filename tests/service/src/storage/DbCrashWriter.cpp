// Test helper: writes records through the store path in a loop and reports each one whose write
// returned success on stdout, until it is killed.
#include "storage/DbSchema.h"
#include "base/ModuleConfig.h"
#include "storage/TvQELDatabase.h"

#include <windows.h>

#include <string>

using namespace Torvan::TVQEL;

namespace {

void Report(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// One property row as its store writes it: update, insert when no row changed, in one
// transaction so the record is all there or not at all.
bool WriteProperty(const std::wstring& name, const std::wstring& value) {
    CTvQELDatabase db;
    if (!db.OpenV2(GetDatabaseForTable(L"tb_cdcproperties"), false, true, L"", false, true)) return false;
    CTvDbTransaction tx(db);
    if (!tx.IsActive()) return false;
    int changes = 0;
    if (!db.ExecuteBound(L"UPDATE tb_cdcproperties SET value=?, lastupdated=? WHERE name=?", {value, L"0", name},
                         &changes))
        return false;
    if (changes == 0 &&
        !db.ExecuteBound(L"INSERT INTO tb_cdcproperties(value,lastupdated,name) VALUES(?,?,?)", {value, L"0", name}))
        return false;
    return tx.Commit();
}

bool WriteEvent(const std::wstring& id) {
    CTvQELDatabase db;
    return db.OpenV2(GetDatabaseForTable(L"tb_events"), false, true, L"", false, true) &&
           db.ExecuteBound(L"INSERT INTO tb_events(appId,eventType,data) VALUES(?,?,?)",
                           {id, L"crash", std::wstring(500, L'e')});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    static ModuleConfig config;
    config.m_dataFolder = argv[1];
    ModuleConfigHolder::Instance().Set(&config, true);
    long long index = _wtoi64(argv[2]);
    Report("ready");
    for (;; ++index) {
        const std::wstring id = std::to_wstring(index);
        if (WriteProperty(L"k" + id, L"v" + id)) Report("core " + std::to_string(index));
        if (WriteEvent(L"e" + id)) Report("report " + std::to_string(index));
    }
}
