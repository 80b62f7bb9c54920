/*
 * Reads and writes the last run times of scheduled tasks in tb_tasks. Each function opens the
 * database for itself and shares no state with the others, so they need no order of calls, and a
 * failed open comes back as false.
 */
#include "scheduler/TvTaskStore.h"

#include "base/QELConstants.h"
#include "base/StringUtils.h"
#include "storage/DbSchema.h"
#include "storage/TvDatabase.h"
#include "storage/TvQELDatabase.h"

namespace Torvan::TVQEL::TaskStore {

namespace {

bool Open(CTvQELDatabase& database) {
    return database.OpenV2(GetDatabaseForTable(Constants::TB_TASKS), false, true, L"", false, true);
}

}  // namespace

bool Load(std::map<std::wstring, std::int64_t>& times) {
    times.clear();
    CTvQELDatabase database;
    if (!Open(database)) return false;
    CTvDbStatement statement(database);
    if (!statement.Prepare(L"SELECT name,lastExecution FROM tb_tasks")) return false;
    std::map<std::wstring, std::int64_t> loaded;
    while (statement.Step()) {
        std::wstring name, time;
        statement.GetText(0, name);
        statement.GetText(1, time);
        loaded[name] = WStringToInt64(time);
    }
    // The caller's map was cleared at the start and is filled only here, so both earlier returns
    // leave it empty.
    times = std::move(loaded);
    return true;
}

bool Store(const std::wstring& name, std::int64_t time) {
    CTvQELDatabase database;
    if (!Open(database)) return false;
    const std::wstring text = std::to_wstring(time);
    // Both statements take the time first and the name second, which lets one value list serve
    // both; keep that order in each.
    return database.UpdateOrInsert(L"UPDATE tb_tasks SET lastExecution=? WHERE name=?",
                                   L"INSERT INTO tb_tasks(lastExecution,name) VALUES(?,?)", {text, name});
}

bool Delete(const std::wstring& name) {
    CTvQELDatabase database;
    if (!Open(database)) return false;
    return database.ExecuteBound(L"DELETE FROM tb_tasks WHERE name=?", {name});
}

}  // namespace Torvan::TVQEL::TaskStore
